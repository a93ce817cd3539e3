// Pin windows on the test desktop: the build-hidden-then-show hand-shake, the window manager hints read back
// with xprop, hiding and showing all pins, pass-through with real clicks, and the commands acting on real
// windows (sizes, positions, the clipboard, saved files).
#include "pin/pin_commands.h"
#include "pin/pin_index.h"
#include "pin/pins.h"

#include "actions/action_targets.h"
#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "image/encode.h"
#include "settings/state.h"
#include "snip/snip_protocol.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A command whose answer needs our main loop (a clipboard read): run on a thread while the loop turns.
std::string run_pumping(const std::string& cmd) {
    auto result = std::async(std::launch::async, [cmd] { return run(cmd); });
    pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 20s);
    return result.get();
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                              std::uint8_t b) {
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4)
        bgra[i] = b, bgra[i + 1] = g, bgra[i + 2] = r, bgra[i + 3] = 255;
    return *encode_png_rgba(bgra, w, h);
}

class Pins : public AppFixture {
  protected:
    void SetUp() override {
        fresh_xdg_dirs("pins");
        // The window manager leaves the last active window named after it is gone, and the next test process
        // gets the same window ids: a pin would seem focused without ever being so.
        run("xprop -root -remove _NET_ACTIVE_WINDOW");
        AppFixture::SetUp();
        ASSERT_TRUE(register_pin_feature(*app));
        app->host().register_image_scheme(
            "snip",
            [a = app.get()](const std::string& path, const std::string&) { return snip_protocol(*a, path); });
    }
    void TearDown() override {
        tasks_quiet();
        AppFixture::TearDown();
    }
    void tasks_quiet() { pump_for(50ms); }

    PinState& state() { return app->states().pin; }

    // pin_image blocks on the main thread's work: run it aside and keep the loop turning.
    Result<void> pin(std::vector<std::uint8_t> bytes, std::optional<Rect> box) {
        auto done = std::async(std::launch::async, [&] { return pin_image(*app, std::move(bytes), box); });
        pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s);
        return done.get();
    }
    void text_card(std::string text, std::optional<std::string> html) {
        auto done = std::async(std::launch::async, [&] { pin_text_card(*app, text, html); });
        pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 30s);
        done.get();
    }

    std::pair<bool, std::string> call_from(const std::string& label, const std::string& command,
                                           Json args = Json::object()) {
        auto reply = std::make_shared<std::pair<bool, std::string>>(false, "<no answer>");
        auto answered = std::make_shared<std::atomic<bool>>(false);
        Invoke inv{command, label, std::move(args), Responder([reply, answered](bool ok, std::string text) {
                       *reply = {ok, std::move(text)};
                       answered->store(true);
                   })};
        if (!app->commands().dispatch(std::move(inv)))
            return {false, "not registered"};
        pump_until([&] { return answered->load(); }, 30s);
        return *reply;
    }

    GtkWindow* gtk(const std::string& label) {
        HostWindow* w = app->host().find(label);
        return w ? w->gtk_window() : nullptr;
    }
    bool visible(const std::string& label) {
        GtkWindow* w = gtk(label);
        return w && gtk_widget_get_mapped(GTK_WIDGET(w));
    }
    std::optional<PinWindow> record(const std::string& label) {
        return state().windows.with([&](std::vector<PinWindow>& l) -> std::optional<PinWindow> {
            for (auto& w : l)
                if (w.label == label)
                    return w;
            return std::nullopt;
        });
    }
    GdkRectangle frame(const std::string& label) {
        GdkRectangle r{};
        if (GtkWindow* w = gtk(label))
            if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w)))
                gdk_window_get_frame_extents(g, &r);
        return r;
    }
    std::string xprop(const std::string& label, const char* property) {
        char cmd[256];
        std::snprintf(cmd, sizeof cmd, "xprop -id 0x%lx %s",
                      GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk(label)))), property);
        return run(cmd);
    }
    bool pin_active(const std::string& label) {
        char xid[32];
        std::snprintf(xid, sizeof xid, "0x%lx",
                      GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk(label)))));
        return has(run("xprop -root _NET_ACTIVE_WINDOW"), xid);
    }
    // The input rectangles of the window manager's frame around the window.
    int frame_input_rects(const std::string& label) {
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        Window client = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk(label))));
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(d, client, &root, &parent, &kids, &n);
        if (kids)
            XFree(kids);
        int count = 0, order = 0;
        XRectangle* r = XShapeGetRectangles(d, parent, ShapeInput, &count, &order);
        if (r)
            XFree(r);
        return count;
    }
    // Waits until the window shows, checking on every turn that it never shows before it was made ready.
    // A pin's page in a cold web process on a loaded machine can take well over 20 s to show.
    bool shows_only_when_ready(const std::string& label, std::chrono::milliseconds limit = 60s) {
        bool early = false;
        bool shown = pump_until(
            [&] {
                auto r = record(label);
                if (visible(label) && (!r || !r->ready))
                    early = true;
                return visible(label);
            },
            limit);
        EXPECT_FALSE(early) << label << " was shown before it was ready";
        return shown;
    }
};

TEST_F(Pins, AnImagePinOpensHiddenAtTheBoxAndShowsOnReadyWithPanelHints) {
    // A window of ours has the focus, as the user's work would: the window manager puts a new window next in
    // its focus order, so without it another test's window closing on the shared desktop hands the focus
    // to the pin.
    HostWindow* holder = host_window("holder", 700, 500, 200, 100);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(pump_until([&] { // again while another test's window takes the focus meanwhile
        if (!gtk_window_is_active(holder->gtk_window()))
            activate_window(holder->gtk_window());
        return gtk_window_is_active(holder->gtk_window());
    }, 30s));
    const auto bytes = png(300, 200, 200, 30, 30);
    ASSERT_TRUE(pin(bytes, Rect{140, 160, 150, 100}));
    auto rec = record("pin-1");
    ASSERT_TRUE(rec);
    EXPECT_DOUBLE_EQ(rec->base_w, 150);
    EXPECT_DOUBLE_EQ(rec->base_h, 100);
    EXPECT_DOUBLE_EQ(rec->zoom, 1);
    ASSERT_NE(gtk("pin-1"), nullptr);
    EXPECT_TRUE(
        has(webkit_web_view_get_uri(app->host().find("pin-1")->web_view()), "index.html?view=pin&n=1"));
    EXPECT_EQ(std::string(gtk_window_get_title(gtk("pin-1"))), app->context().product_name);

    // The page's report (or the fallback) shows it; never before.
    auto [ok, text] = call_from("pin-1", "pin_ready");
    EXPECT_TRUE(ok) << text;
    ASSERT_TRUE(shows_only_when_ready("pin-1"));
    // The whole frame: the move and the resize reach GDK in separate configure events.
    EXPECT_TRUE(pump_until([&] {
        const GdkRectangle f = frame("pin-1");
        return f.x == 140 && f.y == 160 && f.width == 150;
    }, 30s)) << frame("pin-1").x << "," << frame("pin-1").y << " " << frame("pin-1").width;

    std::string type = xprop("pin-1", "_NET_WM_WINDOW_TYPE");
    EXPECT_TRUE(has(type, "_NET_WM_WINDOW_TYPE_UTILITY")) << type;
    std::string st = xprop("pin-1", "_NET_WM_STATE");
    for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_TRUE(has(st, s)) << st;
    // Sticky: every workspace is desktop 0xFFFFFFFF (openbox keeps no sticky state of its own).
    EXPECT_TRUE(has(xprop("pin-1", "_NET_WM_DESKTOP"), "4294967295"));
    std::string motif = xprop("pin-1", "_MOTIF_WM_HINTS");
    EXPECT_TRUE(has(motif, "0x2, 0x0, 0x0")) << motif; // decorations flag set, no decorations
    std::string extents = xprop("pin-1", "_NET_FRAME_EXTENTS");
    EXPECT_TRUE(has(extents, "0, 0, 0, 0")) << extents;
    // Not focused when mapped: the server's input focus itself (the window manager's _NET_ACTIVE_WINDOW may
    // still name a window of an ended test process, whose ids the next process gets again).
    const Window pin_xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk("pin-1"))));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), &focus, &revert);
    EXPECT_NE(focus, pin_xid) << "the pin took the focus when it was mapped";
    EXPECT_FALSE(gtk_window_is_active(gtk("pin-1")));
    char xid[32];
    std::snprintf(xid, sizeof xid, "0x%lx", pin_xid);
    // A click focuses it.
    ASSERT_TRUE(wait_shown(gtk("pin-1"), app->host().find("pin-1")->web_view()));
    click_at(200, 200);
    EXPECT_TRUE(pump_until([&] { return has(run("xprop -root _NET_ACTIVE_WINDOW"), xid); }, 30s));

    // The index holds the item, the file the bytes unchanged.
    auto items = state().index.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].w, 300u);
    EXPECT_DOUBLE_EQ(items[0].scale, 2.0);
    std::ifstream in(*pin_image_path(pins_dir(), items[0].id), std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(Pins, ThisSpaceKeepsThePinOffOtherWorkspaces) {
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.pin.this_space = true; }));
    ASSERT_TRUE(pin(png(40, 40, 1, 2, 3), Rect{300, 300, 40, 40}));
    call_from("pin-1", "pin_ready");
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    EXPECT_FALSE(has(xprop("pin-1", "_NET_WM_DESKTOP"), "4294967295"));
}

TEST_F(Pins, AnUndecodableImageStoresNothingAndOpensNoWindow) {
    auto r = pin({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, std::nullopt);
    EXPECT_FALSE(r);
    EXPECT_TRUE(state().index.items().empty());
    EXPECT_FALSE(fs::exists(pins_dir() / "index.json"));
    EXPECT_EQ(gtk("pin-1"), nullptr);
}

TEST_F(Pins, TheFallbackShowsAPinWhosePageNeverReports) {
    ASSERT_TRUE(pin(png(40, 40, 1, 2, 3), Rect{300, 300, 40, 40}));
    // No pin_ready from the test; the page may send its own, the fallback comes at the latest after 3 s.
    ASSERT_TRUE(shows_only_when_ready("pin-1", 15s));
}

TEST_F(Pins, ToggleHidesAndShowsOnlyReadyPinsAndANewPinBringsThemBack) {
    // Nothing shown and not hidden: nothing changes.
    toggle_pins_visible(*app);
    EXPECT_FALSE(state().hidden.load());

    ASSERT_TRUE(pin(png(40, 40, 1, 2, 3), Rect{100, 100, 40, 40}));
    call_from("pin-1", "pin_ready");
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));

    toggle_pins_visible(*app);
    EXPECT_TRUE(state().hidden.load());
    EXPECT_TRUE(pump_until([&] { return !visible("pin-1"); }));
    toggle_pins_visible(*app);
    EXPECT_FALSE(state().hidden.load());
    EXPECT_TRUE(pump_until([&] { return visible("pin-1"); }));

    // Hidden, then a new pin: all come back, the flag clears.
    toggle_pins_visible(*app);
    ASSERT_TRUE(pump_until([&] { return !visible("pin-1"); }));
    ASSERT_TRUE(pin(png(40, 40, 1, 2, 3), Rect{200, 100, 40, 40}));
    EXPECT_FALSE(state().hidden.load());
    EXPECT_TRUE(pump_until([&] { return visible("pin-1"); }));

    // Close all while hidden: every window gone, flag false, the library keeps both.
    call_from("pin-2", "pin_ready");
    toggle_pins_visible(*app);
    EXPECT_TRUE(state().hidden.load());
    auto [ok, text] = call_from("pin-1", "pin_close_all");
    EXPECT_TRUE(ok) << text;
    EXPECT_FALSE(state().hidden.load());
    EXPECT_TRUE(pump_until([&] { return !gtk("pin-1") && !gtk("pin-2"); }));
    EXPECT_EQ(state().index.items().size(), 2u);
}

TEST_F(Pins, ClickThroughLetsARealClickReachTheWindowBelowUntilClearedFromOutside) {
    // A plain window below the pin that counts the presses it gets.
    GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(below), FALSE);
    gtk_window_move(GTK_WINDOW(below), 400, 400);
    gtk_window_set_default_size(GTK_WINDOW(below), 300, 300);
    gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
    static int presses = 0;
    presses = 0;
    g_signal_connect(below, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         ++presses;
                         return TRUE;
                     }),
                     nullptr);
    gtk_widget_show_all(below);
    ASSERT_TRUE(wait_shown(GTK_WINDOW(below)));

    ASSERT_TRUE(pin(png(100, 100, 9, 9, 9), Rect{450, 450, 100, 100}));
    call_from("pin-1", "pin_ready");
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    // On the screen, not only shown by GTK: the window manager maps it a moment later.
    ASSERT_TRUE(wait_shown(gtk("pin-1"), app->host().find("pin-1")->web_view()));

    click_at(500, 500);
    // The click went to the pin when the pin took the focus.
    EXPECT_TRUE(pump_until([&] { return pin_active("pin-1"); }, 30s));
    EXPECT_EQ(presses, 0) << "the pin should take the click";

    EXPECT_TRUE(call_from("pin-1", "pin_through", {{"on", true}}).first);
    EXPECT_TRUE(any_pin_through(state()));
    // The window manager copies the client's input shape to its frame: wait for that, not for a time.
    ASSERT_TRUE(pump_until([&] { return frame_input_rects("pin-1") == 0; }, 30s));
    click_at(500, 500);
    EXPECT_TRUE(pump_until([&] { return presses == 1; }, 30s)) << presses;

    clear_pins_through(*app);
    EXPECT_FALSE(any_pin_through(state()));
    ASSERT_TRUE(pump_until([&] { return frame_input_rects("pin-1") > 0; }, 30s));
    // Focus elsewhere first, so that the pin's taking the focus shows where the click went.
    gtk_window_present(GTK_WINDOW(below));
    ASSERT_TRUE(pump_until([&] { return !pin_active("pin-1"); }, 30s));
    click_at(500, 500);
    EXPECT_TRUE(pump_until([&] { return pin_active("pin-1"); }, 30s));
    EXPECT_EQ(presses, 1) << "the pin should take clicks again";
    gtk_widget_destroy(below);
}

TEST_F(Pins, CommandsFromAWindowThatIsNotAPinChangeNothing) {
    ASSERT_TRUE(pin(png(100, 50, 9, 9, 9), Rect{300, 300, 50, 25}));
    HostWindow* other = host_window("not-a-pin", 600, 600, 200, 100);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(call_from("not-a-pin", "pin_zoom", {{"zoom", 3}}).second, "1");
    EXPECT_EQ(call_from("not-a-pin", "pin_current").second, "null");
    EXPECT_EQ(call_from("not-a-pin", "pin_copy"), std::pair(false, std::string("\"gone\"")));
    EXPECT_EQ(call_from("not-a-pin", "pin_annotate"), std::pair(false, std::string("\"gone\"")));
    EXPECT_EQ(call_from("not-a-pin", "pin_save", {{"saveAs", false}, {"stamp", "x"}}),
              std::pair(false, std::string("\"gone\"")));
    EXPECT_TRUE(call_from("not-a-pin", "pin_move", {{"x", 10}, {"y", 10}}).first);
    EXPECT_TRUE(call_from("not-a-pin", "pin_through", {{"on", true}}).first);
    EXPECT_TRUE(call_from("not-a-pin", "pin_close").first);
    pump_for(300ms);
    EXPECT_NE(gtk("not-a-pin"), nullptr);
    EXPECT_EQ(frame("not-a-pin").x, 600);
    EXPECT_FALSE(any_pin_through(state()));
}

TEST_F(Pins, ZoomAndReadyResizeTheRealWindowWithinTheirLimits) {
    ASSERT_TRUE(pin(png(200, 100, 9, 9, 9), Rect{300, 300, 100, 50})); // base 100 x 50
    call_from("pin-1", "pin_ready");
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    struct Case {
        double zoom;
        std::string reply;
        int w, h;
    } cases[] = {{20, "8.0", 800, 400}, {0.1, "0.1", 24, 24}, {-3, "0.1", 24, 24}, {2, "2.0", 200, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        auto [ok, text] = call_from("pin-1", "pin_zoom", {{"zoom", c.zoom}});
        EXPECT_TRUE(ok);
        EXPECT_EQ(Json::parse(text).get<double>(), Json::parse(c.reply).get<double>());
        EXPECT_TRUE(
            pump_until([&] { return frame("pin-1").width == c.w && frame("pin-1").height == c.h; }, 30s))
            << frame("pin-1").width << "x" << frame("pin-1").height;
    }
    // A text card's report: clamped, zoom back to 1, top-left kept.
    const GdkRectangle before = frame("pin-1");
    call_from("pin-1", "pin_ready", {{"w", 2000}, {"h", 10}});
    EXPECT_TRUE(pump_until([&] { return frame("pin-1").width == 900 && frame("pin-1").height == 40; }, 30s));
    EXPECT_EQ(frame("pin-1").x, before.x);
    EXPECT_EQ(frame("pin-1").y, before.y);
    EXPECT_DOUBLE_EQ(record("pin-1")->zoom, 1);
    // Only w: no resize.
    call_from("pin-1", "pin_ready", {{"w", 300}});
    pump_for(300ms);
    EXPECT_EQ(frame("pin-1").width, 900);
    // A move far off the 16-bit range lands on its edge instead of wrapping.
    call_from("pin-1", "pin_move", {{"x", 5e9}, {"y", 120}});
    EXPECT_TRUE(pump_until([&] { return frame("pin-1").y == 120; }, 30s));
    EXPECT_GT(frame("pin-1").x, 0);
}

TEST_F(Pins, CurrentReportsManyAboveTwentyAndNullOnceTheEntryIsCut) {
    ASSERT_TRUE(pin(png(10, 10, 9, 9, 9), Rect{300, 300, 10, 10}));
    auto payload = Json::parse(call_from("pin-1", "pin_current").second);
    EXPECT_EQ(payload["count"], 1);
    EXPECT_EQ(payload["many"], false);
    EXPECT_EQ(payload["item"]["kind"], "image");
    state().windows.with([](std::vector<PinWindow>& l) {
        for (int i = 0; i < 19; ++i)
            l.push_back(PinWindow{"pin-x" + std::to_string(i), "0"});
    });
    EXPECT_EQ(Json::parse(call_from("pin-1", "pin_current").second)["many"], false);
    state().windows.with([](std::vector<PinWindow>& l) { l.push_back(PinWindow{"pin-y", "0"}); });
    payload = Json::parse(call_from("pin-1", "pin_current").second);
    EXPECT_EQ(payload["count"], 21);
    EXPECT_EQ(payload["many"], true);
    // The entry cut off by the limit: null and "gone".
    state().index.change([](std::vector<PinItem>& l) { l.clear(); });
    EXPECT_EQ(call_from("pin-1", "pin_current").second, "null");
    EXPECT_EQ(call_from("pin-1", "pin_copy").second, "\"gone\"");
}

TEST_F(Pins, CopyPutsEachKindOnTheClipboard) {
    ASSERT_TRUE(pin(png(4, 3, 250, 0, 0), Rect{300, 300, 4, 3}));
    ASSERT_TRUE(call_from("pin-1", "pin_copy").first);
    std::string targets = run_pumping("xclip -selection clipboard -o -t TARGETS");
    EXPECT_TRUE(has(targets, "image/png")) << targets;
    std::string png_out = run_pumping("xclip -selection clipboard -o -t image/png | head -c 4");
    EXPECT_EQ(png_out.substr(1, 3), "PNG");

    text_card("plain words", std::nullopt);
    ASSERT_TRUE(call_from("pin-2", "pin_copy").first);
    EXPECT_EQ(run_pumping("xclip -selection clipboard -o -t UTF8_STRING"), "plain words");

    text_card("rich words", "<b>rich</b> words");
    ASSERT_TRUE(call_from("pin-3", "pin_copy").first);
    EXPECT_EQ(run_pumping("xclip -selection clipboard -o -t text/html"), "<b>rich</b> words");
    EXPECT_EQ(run_pumping("xclip -selection clipboard -o -t UTF8_STRING"), "rich words");

    PinItem empty{"", "text", 0, 0, 1, 1, std::nullopt, std::nullopt};
    auto done = std::async(std::launch::async, [&] { return copy_pin_content(*app, empty); });
    pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; });
    ASSERT_TRUE(done.get());
    EXPECT_EQ(run_pumping("xclip -selection clipboard -o -t UTF8_STRING"), "");
}

TEST_F(Pins, SavingATextCardNamesItByPrefixAndCleanStampAndNumbersRepeats) {
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "saved";
    ASSERT_TRUE(app->settings()->update([&](Settings& s) {
        s.shot.save_dir = folder.string();
        s.shot.prefix = "Note ";
    }));
    text_card("card text", std::nullopt);
    for (int i = 0; i < 2; ++i) {
        auto [ok, text] =
            call_from("pin-1", "pin_save", {{"saveAs", false}, {"stamp", "2026-12-16 14.05.09/:"}});
        EXPECT_TRUE(ok) << text;
    }
    std::ifstream a(folder / "Note 2026-12-16 14.05.09.txt"), b(folder / "Note 2026-12-16 14.05.09 (2).txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "card text");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "card text");
    // An image pin whose file was deleted: the system's text.
    ASSERT_TRUE(pin(png(4, 3, 250, 0, 0), Rect{300, 300, 4, 3}));
    for (const auto& e : fs::directory_iterator(pins_dir()))
        if (e.path().extension() == ".png")
            fs::remove(e.path());
    auto [ok, text] = call_from("pin-2", "pin_save", {{"saveAs", false}, {"stamp", "x"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(text, "No such file")) << text;
}

TEST_F(Pins, OcrAndAnnotateHandTheirWorkToTheOwners) {
    std::optional<OcrHandOff> ocr;
    std::optional<LookupFailure> lookup;
    std::atomic<bool> capture{false};
    ActionTargets& t = app->action_targets();
    t.show_ocr_result = [&](Application&, OcrHandOff h) { ocr = std::move(h); };
    t.show_lookup_panel = [&](Application&, LookupFailure f) { lookup = std::move(f); };
    t.start_capture_session = [&](Application&, SnipPurpose p, SnipStart s) {
        capture = p == SnipPurpose::Shot && s == SnipStart::Image;
    };
    text_card("card words", std::nullopt);
    EXPECT_EQ(call_from("pin-1", "pin_annotate").second, "\"text\"");
    EXPECT_TRUE(call_from("pin-1", "pin_ocr", {{"translate", true}}).first);
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->text, "card words");
    EXPECT_EQ(lookup->source, "pin");
    EXPECT_EQ(lookup->action, 0);

    ASSERT_TRUE(pin(png(40, 20, 9, 9, 9), Rect{300, 300, 40, 20}));
    call_from("pin-2", "pin_ready");
    ASSERT_TRUE(pump_until([&] { return visible("pin-2") && frame("pin-2").x == 300; }));
    EXPECT_TRUE(call_from("pin-2", "pin_ocr", {{"translate", false}}).first);
    ASSERT_TRUE(ocr);
    EXPECT_TRUE(ocr->ocr);
    EXPECT_EQ(ocr->width, 40u);
    EXPECT_DOUBLE_EQ(ocr->x, 300);

    EXPECT_TRUE(call_from("pin-2", "pin_annotate").first);
    EXPECT_TRUE(pump_until([&] { return capture.load() && !gtk("pin-2"); }));
    auto slot = app->states().snip.annotate_image.with([](auto& s) { return s; });
    ASSERT_TRUE(slot);
    EXPECT_DOUBLE_EQ(slot->second.x, 300);
    EXPECT_EQ(state().index.items().size(), 2u); // the pin stays in the library
}

// The real page in the real web view: the image drawn where the pin sits, wheel clicks zooming around the
// pointer, a drag moving the window by the pointer's delta, Escape closing the focused pin.
TEST_F(Pins, ThePageDrawsTheImageAndZoomsMovesAndClosesWithRealInput) {
    ASSERT_TRUE(pin(png(300, 200, 220, 40, 30), Rect{200, 200, 150, 100}));
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    WebKitWebView* view = app->host().find("pin-1")->web_view();
    ASSERT_TRUE(wait_page(view, "document.querySelector('img.image') !== null && "
                                "document.querySelector('img.image').naturalWidth === 300"));
    // The pixels where the pin sits are the image's.
    auto pixel_is_image = [](int x, int y) {
        e2e::Screen s = grab_screen();
        const std::uint8_t* p = &s.rgba[(std::size_t(y) * s.width + x) * 4];
        return std::abs(p[0] - 220) < 8 && std::abs(p[1] - 40) < 8 && std::abs(p[2] - 30) < 8;
    };
    EXPECT_TRUE(pump_until([&] { return pixel_is_image(275, 250); }, 30s));

    // Wheel up over the right-bottom part: the window grows, the point under the pointer stays put.
    xdotool({"mousemove", "320", "280"});
    const GdkRectangle before = frame("pin-1");
    xdotool({"click", "4"});
    ASSERT_TRUE(pump_until([&] { return frame("pin-1").width > before.width; }, 30s));
    const GdkRectangle after = frame("pin-1");
    const double u_before = (320.0 - before.x) / before.width, u_after = (320.0 - after.x) / after.width;
    EXPECT_NEAR(u_before, u_after, 0.03);
    EXPECT_LT(after.x, before.x);

    // A drag by (30, 20) moves the window by that much.
    pump_until([&] { return record("pin-1")->zoom > 1; }, 30s);
    const GdkRectangle start = frame("pin-1");
    xdotool({"mousemove", "260", "240", "mousedown", "1"});
    for (int i = 1; i <= 6; ++i)
        xdotool({"mousemove", std::to_string(260 + 5 * i), std::to_string(240 + 20 * i / 6)});
    EXPECT_TRUE(
        pump_until([&] { return frame("pin-1").x == start.x + 30 && frame("pin-1").y == start.y + 20; }, 30s))
        << frame("pin-1").x - start.x << "," << frame("pin-1").y - start.y;
    xdotool({"mouseup", "1"});

    // Focused by the click, Escape reaches the page and closes the pin.
    ASSERT_TRUE(pump_until([&] { return pin_active("pin-1"); }, 30s));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return gtk("pin-1") == nullptr; }, 30s));
    EXPECT_FALSE(record("pin-1"));
}

// Zoomed far past the screen, an image pin's window stops at the work area and the page draws the image at
// its zoomed size inside it: the pixels on screen are the image's part under the pan, a drag pans (the
// window stays), and Shift+wheel pans too.
TEST_F(Pins, AnImageZoomedPastTheScreenStaysInsideTheWorkAreaAndPans) {
    // Left half red, right half blue, 1920 x 1080 at one pixel a point.
    std::vector<std::uint8_t> bgra(std::size_t(1920) * 1080 * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        const bool left = (i / 4) % 1920 < 960;
        bgra[i] = left ? 0 : 255, bgra[i + 1] = 0, bgra[i + 2] = left ? 255 : 0, bgra[i + 3] = 255;
    }
    ASSERT_TRUE(pin(*encode_png_rgba(bgra, 1920, 1080), Rect{0, 0, 1920, 1080}));
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    WebKitWebView* view = app->host().find("pin-1")->web_view();
    ASSERT_TRUE(wait_page(view, "document.querySelector('img.image') && document.querySelector('img.image').complete"));
    ASSERT_TRUE(wait_shown(gtk("pin-1"), view));

    // The wheel up over the pin, a click at a time, until the zoom's top, 8.
    xdotool({"mousemove", "400", "300"});
    for (int i = 0; i < 80 && record("pin-1")->zoom < 7.999; ++i) {
        const double was = record("pin-1")->zoom;
        xdotool({"click", "4"});
        ASSERT_TRUE(pump_until([&] { return record("pin-1")->zoom > was; }, 20s)) << "a wheel click did not zoom: " << was;
    }
    ASSERT_DOUBLE_EQ(record("pin-1")->zoom, 8);
    EXPECT_TRUE(pump_until([&] {
        const GdkRectangle f = frame("pin-1");
        return f.width > 1000 && f.x >= 0 && f.y >= 0 && f.x + f.width <= 1920 && f.y + f.height <= 1080;
    }, 10s)) << frame("pin-1").x << "," << frame("pin-1").y << " " << frame("pin-1").width << "x" << frame("pin-1").height;
    // The page zooms inside the window: the window-sized view of the image at 8 x 1920 points wide.
    ASSERT_TRUE(wait_page(view, "document.querySelector('.image-box.panned') && document.querySelector('canvas.zoomed')"));
    auto pan = [&] {
        Json p = eval_async(view, "return document.querySelector('.image-box').dataset.pan || '';");
        const std::string t = p.is_string() ? p.get<std::string>() : "";
        const auto comma = t.find(',');
        return comma == std::string::npos ? std::pair(-1, -1) : std::pair(std::stoi(t.substr(0, comma)), std::stoi(t.substr(comma + 1)));
    };
    // The pixel at a screen point is the image's there: red left of the image's middle, blue right of it.
    auto colour_matches = [&](int sx, int sy) {
        const GdkRectangle f = frame("pin-1");
        const auto [px, py] = pan();
        const bool left = (px + (sx - f.x)) / 8 < 960;
        e2e::Screen s = grab_screen();
        const std::uint8_t* p = &s.rgba[(std::size_t(sy) * s.width + sx) * 4];
        return left ? (p[0] > 200 && p[2] < 50) : (p[2] > 200 && p[0] < 50);
    };
    const GdkRectangle fixed = frame("pin-1");
    const int cx = fixed.x + fixed.width / 2, cy = fixed.y + fixed.height / 2;
    EXPECT_TRUE(pump_until([&] { return colour_matches(cx, cy) && colour_matches(cx - 300, cy); }, 10s));

    // A drag by (-120, -60) pans by (120, 60); the window stays.
    const auto before = pan();
    xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "mousedown", "1"});
    for (int i = 1; i <= 6; ++i)
        xdotool({"mousemove", std::to_string(cx - 20 * i), std::to_string(cy - 10 * i)});
    EXPECT_TRUE(pump_until([&] { return pan() == std::pair(before.first + 120, before.second + 60); }, 10s))
        << pan().first << "," << pan().second;
    xdotool({"mouseup", "1"});
    EXPECT_EQ(frame("pin-1").x, fixed.x);
    EXPECT_EQ(frame("pin-1").y, fixed.y);
    EXPECT_TRUE(pump_until([&] { return colour_matches(cx, cy); }, 10s));

    // Shift+wheel pans (the toolkit turns it sideways), and zooms no more.
    const auto dragged = pan();
    xdotool({"keydown", "shift", "click", "5", "keyup", "shift"});
    EXPECT_TRUE(pump_until([&] { return pan() != dragged; }, 10s)) << pan().first << "," << pan().second;
    EXPECT_DOUBLE_EQ(record("pin-1")->zoom, 8);
}

// The cleaner runs on the real web view's DOM: the table of kept and dropped parts, with the kept style
// declarations applied through CSSOM under the pages' content policy (no inline style attribute is parsed).
TEST_F(Pins, ATextCardIsCleanedInTheRealViewMeasuredOnceAndSizedToItsCard) {
    const std::string html =
        "<p style=\"margin: 40px; max-width: 50%; color: rgb(1, 2, 3)\" onclick=\"x()\" id=\"i\" "
        "class=\"c\">para</p>"
        "<script>window.__ran = 1</script><svg><text>svg</text></svg><math><mi>m</mi></math>"
        "<a href=\"https://x.test/\">link</a><img src=\"https://x.test/a.png\"><img "
        "src=\"file:///etc/hosts\">"
        "<form><input value=\"in\"></form><iframe src=\"https://x.test/\"></iframe>";
    text_card("fallback text", html);
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    WebKitWebView* view = app->host().find("pin-1")->web_view();
    ASSERT_TRUE(wait_page(view, "document.querySelector('.rich p') !== null"));
    Json got = eval_async(view, R"(
        const rich = document.querySelector('.rich');
        const p = rich.querySelector('p');
        const imgs = [...rich.querySelectorAll('img')].map(i => i.getAttribute('src'));
        return {
          text: rich.textContent,
          ran: window.__ran === 1,
          dropped: ['script', 'svg', 'math', 'form', 'input', 'iframe'].filter(t => rich.querySelector(t)),
          href: rich.querySelector('a').hasAttribute('href'),
          imgs,
          color: getComputedStyle(p).color,
          margin: getComputedStyle(p).marginLeft,
          maxWidth: p.style.maxWidth,
          attrs: [...p.attributes].map(a => a.name).filter(n => n !== 'style'),
        };)");
    EXPECT_EQ(got["text"], "paralink");
    EXPECT_EQ(got["ran"], false);
    EXPECT_EQ(got["dropped"], Json::array());
    EXPECT_EQ(got["href"], false);
    EXPECT_EQ(got["imgs"], (Json{"https://x.test/a.png", nullptr}));
    EXPECT_EQ(got["color"], "rgb(1, 2, 3)");
    EXPECT_EQ(got["margin"], "0px");
    EXPECT_EQ(got["maxWidth"], "50%");
    EXPECT_EQ(got["attrs"], Json::array());

    // Measured once and reported: the window takes the card's size (not the first 360 x 160).
    Json card = eval_async(view, R"(
        const r = document.querySelector('.card').getBoundingClientRect();
        return {w: Math.ceil(r.width), h: Math.ceil(r.height), fit: document.querySelector('.pin').classList.contains('fit')};)");
    EXPECT_EQ(card["fit"], true);
    auto rec = record("pin-1");
    ASSERT_TRUE(rec);
    EXPECT_DOUBLE_EQ(rec->zoom, 1);
    EXPECT_TRUE(pump_until([&] { return frame("pin-1").width == int(rec->base_w); }, 30s));
    EXPECT_NE(std::pair(rec->base_w, rec->base_h), std::pair(360.0, 160.0));
}

// What the native context menu shows: one row per entry (separators as "-"), with the accelerator as GTK
// draws it, whether it can be chosen and its check mark.
struct MenuRow {
    std::string accel;
    bool enabled = true;
    int checked = -1; // -1: not a check item
    bool separator = false;
    std::size_t submenu = 0;
};

std::optional<std::vector<MenuRow>> shown_menu() {
    std::optional<std::vector<MenuRow>> rows;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child))
            continue;
        rows.emplace();
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i; i = i->next) {
            MenuRow row;
            GtkWidget* item = GTK_WIDGET(i->data);
            row.separator = GTK_IS_SEPARATOR_MENU_ITEM(item);
            row.enabled = gtk_widget_get_sensitive(item);
            if (GTK_IS_CHECK_MENU_ITEM(item))
                row.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
            if (GtkWidget* sub =
                    GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr) {
                GList* kids = gtk_container_get_children(GTK_CONTAINER(sub));
                row.submenu = g_list_length(kids);
                g_list_free(kids);
            }
            GtkWidget* label = GTK_IS_BIN(item) ? gtk_bin_get_child(GTK_BIN(item)) : nullptr;
            if (label && GTK_IS_ACCEL_LABEL(label)) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
                if (key) {
                    gchar* text = gtk_accelerator_get_label(key, mods);
                    row.accel = text;
                    g_free(text);
                }
            }
            rows->push_back(row);
        }
        g_list_free(items);
        gtk_menu_popdown(GTK_MENU(child));
    }
    g_list_free(tops);
    return rows;
}

// Chooses row `index` of the shown context menu, as a click on it would.
bool choose_in_menu(std::size_t index) {
    bool chosen = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !chosen; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child))
            continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        if (GList* at = g_list_nth(items, guint(index))) {
            gtk_menu_item_activate(GTK_MENU_ITEM(at->data));
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
            chosen = true;
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return chosen;
}

TEST_F(Pins, ClickThroughChosenInTheMenuIsClearedFromOutsideAndThePageHearsIt) {
    ASSERT_TRUE(pin(png(200, 100, 9, 9, 9), Rect{300, 300, 100, 50}));
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    ASSERT_TRUE(
        wait_page(app->host().find("pin-1")->web_view(), "document.querySelector('img.image') !== null"));
    ASSERT_TRUE(pump_until([&] { return app->host().find("pin-1")->listens("pin:through"); }));
    ASSERT_TRUE(wait_shown(gtk("pin-1"), app->host().find("pin-1")->web_view()));
    xdotool({"mousemove", "340", "320"});
    xdotool({"click", "3"});
    ASSERT_TRUE(pump_until([&] { return choose_in_menu(10); }, 30s));
    ASSERT_TRUE(pump_until([&] { return any_pin_through(state()); }, 30s));
    ASSERT_TRUE(pump_until([&] { return frame_input_rects("pin-1") == 0; }, 30s));

    // From outside (the tray or the library): the pin takes clicks again and the page's check clears.
    clear_pins_through(*app);
    ASSERT_TRUE(pump_until([&] { return frame_input_rects("pin-1") > 0; }, 30s));
    xdotool({"click", "3"});
    std::optional<std::vector<MenuRow>> rows;
    ASSERT_TRUE(pump_until([&] { return (rows = shown_menu()).has_value(); }, 30s));
    EXPECT_EQ((*rows)[10].checked, 0);
}

TEST_F(Pins, TheNativeContextMenuHasItsEntriesInOrderWithStatesAndChecks) {
    ASSERT_TRUE(pin(png(200, 100, 9, 9, 9), Rect{300, 300, 100, 50}));
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    WebKitWebView* view = app->host().find("pin-1")->web_view();
    ASSERT_TRUE(wait_page(view, "document.querySelector('img.image') !== null"));
    struct Case {
        double delta_y; // one synthetic wheel step: zoom x exp(-delta_y x 0.0025)
        bool actual_size_enabled;
    } cases[] = {{-std::log(1.0005) / 0.0025, false}, {-std::log(1.002 / 1.0005) / 0.0025, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta_y);
        eval_async(view, "document.querySelector('.pin').dispatchEvent(new WheelEvent('wheel', {deltaY: " +
                             std::to_string(c.delta_y) + ", bubbles: true, cancelable: true})); return 1;");
        xdotool({"mousemove", "340", "320"});
        xdotool({"click", "3"});
        std::optional<std::vector<MenuRow>> rows;
        ASSERT_TRUE(pump_until([&] { return (rows = shown_menu()).has_value(); }, 30s));
        ASSERT_EQ(rows->size(), 15u);
        const std::vector<int> separators{3, 7, 11};
        for (std::size_t i = 0; i < rows->size(); ++i)
            EXPECT_EQ((*rows)[i].separator,
                      std::find(separators.begin(), separators.end(), int(i)) != separators.end())
                << i;
        EXPECT_EQ((*rows)[0].accel, "Ctrl+C");
        EXPECT_EQ((*rows)[2].accel, "Ctrl+S");
        EXPECT_TRUE((*rows)[4].enabled); // recognise: an image pin
        EXPECT_TRUE((*rows)[6].enabled); // annotate: an image pin
        EXPECT_EQ((*rows)[8].enabled, c.actual_size_enabled);
        EXPECT_EQ((*rows)[9].submenu, 5u); // opacity steps
        EXPECT_EQ((*rows)[10].checked, 0); // click-through off
        pump_for(200ms);
    }
}

// A compositing manager for the one test that needs transparency, started and stopped by its process id.
class Compositor {
  public:
    Compositor() {
        char prog[] = "xcompmgr";
        char* argv[] = {prog, nullptr};
        if (posix_spawnp(&m_pid, "xcompmgr", nullptr, nullptr, argv, environ) != 0)
            m_pid = 0;
    }
    ~Compositor() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() {
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        return m_pid > 0 && XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
    }

  private:
    pid_t m_pid = 0;
};

TEST_F(Pins, UnderACompositorTheCornersAreTransparentAndAltWheelFadesThePin) {
    Compositor compositor;
    ASSERT_TRUE(pump_until([&] { return compositor.running(); }, 30s));
    ASSERT_TRUE(pin(png(200, 100, 250, 20, 20), Rect{600, 600, 200, 100}));
    ASSERT_TRUE(pump_until([&] { return visible("pin-1"); }));
    WebKitWebView* view = app->host().find("pin-1")->web_view();
    ASSERT_TRUE(wait_page(view, "document.querySelector('img.image') !== null"));
    auto red_at = [](int x, int y) {
        e2e::Screen s = grab_screen();
        return int(s.rgba[(std::size_t(y) * s.width + x) * 4]);
    };
    // The centre is the image; the corner pixel lies outside the 8 px radius and shows the desktop (grey).
    ASSERT_TRUE(pump_until([&] { return red_at(700, 650) > 240; }, 30s));
    EXPECT_EQ(red_at(600, 600), red_at(500, 500));
    EXPECT_EQ(red_at(601, 601), red_at(500, 500));
    // Ten Alt+wheel steps down: 50 % visible.
    eval_async(
        view,
        "for (let i = 0; i < 10; i++) document.querySelector('.pin').dispatchEvent("
        "new WheelEvent('wheel', {deltaY: 10, altKey: true, bubbles: true, cancelable: true})); return 1;");
    // The fade is the page's (CSS opacity 0.5); WebKit's software rendering under Xvfb does not show it in
    // the window's alpha, so the page's own value is what is checked here.
    EXPECT_EQ(eval_async(view, "return getComputedStyle(document.querySelector('.pin')).opacity"), "0.5");
}

// A Save As of pin-1's card, started as its page starts one. `chooser` is its dialog once that shows `folder`;
// `answered` turns true with the reply.
struct SaveAs {
    std::shared_ptr<std::pair<bool, std::string>> reply = std::make_shared<std::pair<bool, std::string>>();
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
    GtkFileChooser* chooser = nullptr;
};

void start_save_as(Application& app, const char* stamp, const fs::path& folder, SaveAs& out) {
    app.commands().dispatch(Invoke{"pin_save", "pin-1", Json{{"saveAs", true}, {"stamp", stamp}},
                                   Responder([reply = out.reply, answered = out.answered](bool ok, std::string text) {
                                       *reply = {ok, std::move(text)};
                                       answered->store(true);
                                   })});
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }, 20s)) << "no save dialog";
    out.chooser = open_chooser();
    ASSERT_TRUE(pump_until([&] { return chooser_folder(out.chooser) == folder.string(); }, 20s))
        << chooser_folder(out.chooser);
}

// Saves under `name` over the file there, accepting the replace question, and waits for the reply.
void replace_through_dialog(SaveAs& save, const std::string& name) {
    gtk_file_chooser_set_current_name(save.chooser, name.c_str());
    g_timeout_add(50, confirm_replace, nullptr);
    gtk_dialog_response(GTK_DIALOG(save.chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return save.answered->load(); }, 20s));
}

TEST_F(Pins, SaveAsOfATextCardOpensInTheSaveFolderAndCancelWritesNothing) {
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "saved-as";
    fs::create_directories(folder);
    ASSERT_TRUE(app->settings()->update([&](Settings& s) {
        s.shot.save_dir = folder.string();
        s.shot.prefix = "Card ";
    }));
    text_card("the card", std::nullopt);
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        SaveAs save;
        ASSERT_NO_FATAL_FAILURE(start_save_as(*app, "s1", folder, save));
        gchar* name = gtk_file_chooser_get_current_name(save.chooser);
        EXPECT_EQ(std::string(name ? name : ""), "Card s1.txt");
        g_free(name);
        gtk_dialog_response(GTK_DIALOG(save.chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(pump_until([&] { return save.answered->load(); }, 20s));
        EXPECT_EQ(*save.reply, std::pair(true, std::string("null")));
        if (!accept)
            EXPECT_TRUE(fs::is_empty(folder));
    }
    std::ifstream in(folder / "Card s1.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the card");
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.insert(e.path().filename().string());
    return names;
}

// A private file replaced through the dialog stays private: the text takes the old file's permission bits.
TEST_F(Pins, SaveAsOfATextCardKeepsThePermissionsOfTheFileItReplaces) {
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "private";
    fs::create_directories(folder);
    const fs::path existing = folder / "notes.txt";
    std::ofstream(existing) << "old notes";
    fs::permissions(existing, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.shot.save_dir = folder.string(); }));
    text_card("new notes", std::nullopt);
    SaveAs save;
    ASSERT_NO_FATAL_FAILURE(start_save_as(*app, "s1", folder, save));
    ASSERT_NO_FATAL_FAILURE(replace_through_dialog(save, "notes.txt"));
    EXPECT_EQ(*save.reply, std::pair(true, std::string("null")));
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new notes");
    EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A pin made while the data folder is full: its file cannot be written, yet for as long as the program runs the
// pin keeps its picture (the capture that made it is gone): it still copies and saves it, and its page still
// gets it. Mounting needs root: without it the test says so and stops.
TEST_F(Pins, APinMadeOnAFullDataDiskKeepsItsPictureForCopyAndSave) {
    const fs::path dir = pins_dir();
    fs::create_directories(dir);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + dir.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine cannot mount a small file system";
    struct Unmount {
        fs::path dir;
        ~Unmount() { (void)std::system(("umount -l '" + dir.string() + "' 2>/dev/null").c_str()); }
    } unmount{dir};
    {
        std::ofstream filler(dir / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
        }
    }
    const fs::path saved = fs::path(std::getenv("XDG_DATA_HOME")) / "saved";
    ASSERT_TRUE(app->settings()->update([&](Settings& s) {
        s.shot.save_dir = saved.string();
        s.shot.prefix = "Pin ";
    }));
    // Noise does not compress: the PNG is larger than what is left on the disk.
    std::vector<std::uint8_t> rgba(std::size_t(200) * 200 * 4);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        rgba[i] = (i % 4 == 3) ? 255 : std::uint8_t(seed >> 24);
    }
    const std::vector<std::uint8_t> bytes = *encode_png_rgba(rgba, 200, 200);
    ASSERT_GT(bytes.size(), 64u * 1024);
    ASSERT_TRUE(pin(bytes, Rect{300, 300, 200, 200}));
    ASSERT_TRUE(pump_until([&] { return !state().index.items().empty(); }, 30s));
    const std::string id = state().index.items()[0].id;
    EXPECT_FALSE(fs::exists(*pin_image_path(dir, id))) << "the disk took the file after all";

    auto [copied, why] = call_from("pin-1", "pin_copy");
    EXPECT_TRUE(copied) << why;
    const std::string head = run_pumping("xclip -selection clipboard -o -t image/png | head -c 4");
    EXPECT_EQ(head, "\x89PNG");

    auto [ok, text] = call_from("pin-1", "pin_save", {{"saveAs", false}, {"stamp", "s1"}});
    EXPECT_TRUE(ok) << text;
    std::ifstream in(saved / "Pin s1.png", std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);

    // What the pin's page loads (again after a reload) through the image scheme.
    const SchemeResponse served = snip_protocol(*app, "pin/" + id);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.shared ? *served.shared : served.bytes, bytes) << "the page gets the picture";
}

// A text card saved on a full disk: the save fails with the system's reason, no empty or partial file is
// left under the new name, and a file chosen for replacement keeps what it held. Mounting needs root: without
// it the test says so and stops.
TEST_F(Pins, ATextCardSaveOnAFullDiskLeavesNoPartFileAndKeepsTheFileItWouldReplace) {
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "full";
    fs::create_directories(folder);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + folder.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine cannot mount a small file system";
    struct Unmount {
        fs::path dir;
        ~Unmount() { (void)std::system(("umount -l '" + dir.string() + "' 2>/dev/null").c_str()); }
    } unmount{folder};
    const std::string precious = "what the user wrote before";
    std::ofstream(folder / "Card old.txt") << precious;
    {
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
        }
    }
    ASSERT_TRUE(app->settings()->update([&](Settings& s) {
        s.shot.save_dir = folder.string();
        s.shot.prefix = "Card ";
    }));
    text_card(std::string(200 * 1024, 'w'), std::nullopt);
    const std::set<std::string> before = names_in(folder);

    auto [ok, text] = call_from("pin-1", "pin_save", {{"saveAs", false}, {"stamp", "s1"}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(text, "No space left on device")) << text;
    EXPECT_EQ(names_in(folder), before) << "no file is left under the new name";

    SaveAs save;
    ASSERT_NO_FATAL_FAILURE(start_save_as(*app, "s2", folder, save));
    ASSERT_NO_FATAL_FAILURE(replace_through_dialog(save, "Card old.txt"));
    EXPECT_FALSE(save.reply->first);
    EXPECT_TRUE(has(save.reply->second, "No space left on device")) << save.reply->second;
    std::ifstream in(folder / "Card old.txt");
    const std::string kept(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(kept == precious) << "the replaced file holds " << kept.size() << " bytes: " << kept.substr(0, 40);
    EXPECT_EQ(names_in(folder), before) << "no temporary file is left";
}

} // namespace

// A pin made while the spare page waits takes that page over: its own label and address, its size and place,
// the panel hints, hidden until its page reports and then drawn; a text card takes the next spare and sizes
// itself; and the spare goes with the kept web process once no pin has come for a while.
TEST_F(Pins, APinTakesOverTheWaitingSparePageAndTheSpareGoesWhenIdle) {
    auto spare_waiting = [&] {
        HostWindow* s = app->host().find(kSparePinLabel);
        return s && s->listens("pin:take");
    };
    ASSERT_TRUE(pin(png(40, 40, 1, 2, 3), Rect{100, 100, 40, 40}));
    ASSERT_TRUE(shows_only_when_ready("pin-1"));
    ASSERT_TRUE(pump_until(spare_waiting, 60s));
    EXPECT_FALSE(visible(kSparePinLabel));
    WebKitWebView* spare = app->host().find(kSparePinLabel)->web_view();

    ASSERT_TRUE(pin(png(300, 200, 220, 40, 30), Rect{400, 300, 150, 100}));
    ASSERT_NE(app->host().find("pin-2"), nullptr);
    EXPECT_EQ(app->host().find("pin-2")->web_view(), spare);
    ASSERT_TRUE(shows_only_when_ready("pin-2"));
    // The move and the resize reach GDK in separate configure events.
    EXPECT_TRUE(pump_until(
        [&] {
            const GdkRectangle f = frame("pin-2");
            return f.x == 400 && f.y == 300 && f.width == 150 && f.height == 100;
        },
        30s))
        << frame("pin-2").x << "," << frame("pin-2").y << " " << frame("pin-2").width << "x"
        << frame("pin-2").height;
    EXPECT_TRUE(pump_until(
        [&] {
            e2e::Screen s = grab_screen();
            const std::uint8_t* p = &s.rgba[(std::size_t(350) * s.width + 475) * 4];
            return std::abs(p[0] - 220) < 8 && std::abs(p[1] - 40) < 8 && std::abs(p[2] - 30) < 8;
        },
        30s));
    EXPECT_TRUE(pump_until(
        [&] { return std::string(webkit_web_view_get_uri(spare)).ends_with("index.html?view=pin&n=2"); }, 30s))
        << webkit_web_view_get_uri(spare);
    EXPECT_TRUE(has(xprop("pin-2", "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_UTILITY"));
    EXPECT_TRUE(has(xprop("pin-2", "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));

    // The next spare; a text card takes it and is sized to its card.
    ASSERT_TRUE(pump_until(spare_waiting, 60s));
    WebKitWebView* next = app->host().find(kSparePinLabel)->web_view();
    EXPECT_NE(next, spare);
    text_card("A card\nof two lines", std::nullopt);
    ASSERT_NE(app->host().find("pin-3"), nullptr);
    EXPECT_EQ(app->host().find("pin-3")->web_view(), next);
    ASSERT_TRUE(shows_only_when_ready("pin-3"));
    auto card = record("pin-3");
    ASSERT_TRUE(card);
    EXPECT_GT(card->base_h, 40);
    EXPECT_LT(card->base_h, 160) << "the card's own height, not the spare's";

    // Everything closed: the spare waits on for a burst of pins, then goes when the kept web process does.
    ASSERT_TRUE(pump_until(spare_waiting, 60s));
    auto [ok, text] = call_from("pin-1", "pin_close_all");
    EXPECT_TRUE(ok) << text;
    pump_for(2s);
    EXPECT_TRUE(app->host().find(kSparePinLabel));
    EXPECT_TRUE(pump_until([&] { return !app->host().find(kSparePinLabel); }, 90s));
    EXPECT_TRUE(app->host().labels().empty());
}

// The kept web process and the spare go 30 s after the last pin closed, not 30 s after an earlier close: a pin
// made and closed in between puts the release off. A close starts the next spare at once.
TEST_F(Pins, APinClosedLaterPutsOffTheReleaseOfTheSparePage) {
    ASSERT_TRUE(pin(png(40, 40, 1, 2, 3), Rect{100, 100, 40, 40}));
    ASSERT_TRUE(shows_only_when_ready("pin-1"));
    ASSERT_TRUE(pump_until([&] { return app->host().find(kSparePinLabel) != nullptr; }, 60s));
    call_from("pin-1", "pin_close");
    const auto first_close = std::chrono::steady_clock::now();
    pump_for(15s);

    ASSERT_TRUE(pin(png(40, 40, 4, 5, 6), Rect{100, 100, 40, 40}));
    ASSERT_TRUE(shows_only_when_ready("pin-2"));
    call_from("pin-2", "pin_close");
    const auto second_close = std::chrono::steady_clock::now();
    // pin-2 took the spare; its close starts the next one at once, not a second after pin-2 was drawn.
    EXPECT_TRUE(pump_until([&] { return app->host().find(kSparePinLabel) != nullptr; }, 500ms));
    // Past the first close's 30 s, short of the second's: a spare is still there.
    pump_for(std::chrono::duration_cast<std::chrono::milliseconds>(first_close + 35s - std::chrono::steady_clock::now()));
    if (std::chrono::steady_clock::now() < second_close + 28s)
        EXPECT_NE(app->host().find(kSparePinLabel), nullptr);
    EXPECT_TRUE(pump_until([&] { return !app->host().find(kSparePinLabel); }, 90s));
}
