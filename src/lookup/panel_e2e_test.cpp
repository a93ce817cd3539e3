// The look-up panel on the test desktop: the real "panel" window and its page (with a listener installed by
// script), the pointer moved with xdotool, presses through XTest, Escape through the real key grab, the
// recent look-ups in their real store file and the tray menu clicked over D-Bus.
#include "actions/action_targets.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel.h"
#include "lookup/panel_layout.h"
#include "lookup/recent.h"
#include "settings/store_test_support.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"
#include "windows/testing/split_screen.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// True when another client may grab Escape, i.e. the program does not hold it.
bool escape_free() {
    // Static because the error handler is a plain C function pointer, so its lambda can capture
    // nothing.
    static bool refused = false;
    // A connection of its own makes this a different X client from the program; a client's own
    // grabs never conflict with each other. Without a display the answer is false, the same as for
    // a held key.
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    refused = false;
    // X reports a key already grabbed by another client as BadAccess. The handler is process-wide,
    // so the earlier one is put back below.
    XErrorHandler before = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess)
            refused = true;
        return 0;
    });
    XGrabKey(d, XKeysymToKeycode(d, XK_Escape), 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    // XGrabKey only queues its request. The round trip brings its error in while this handler is
    // still installed; without it the refusal would come too late to be seen.
    XSync(d, False);
    XSetErrorHandler(before);
    // Closing the connection also drops a grab that succeeded, so the probe does not keep Escape
    // from the program.
    XCloseDisplay(d);
    return !refused;
}

// Where the window shows on the X screen and its inner height, in pixels; none while it is not viewable.
struct Shown {
    // These are X pixels, not points: at scale 2 a panel 220 points high reads as 440.
    int x = 0, y = 0, height = 0;
    bool operator==(const Shown&) const = default;
};
std::optional<Shown> shown(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A widget that was never realized has no GDK window yet.
    if (!gdk)
        return std::nullopt;
    Display* d = GDK_WINDOW_XDISPLAY(gdk);
    XWindowAttributes a;
    // Viewable means that the window and its ancestors are all mapped, which is stricter than
    // GTK's own visible flag.
    if (!XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a) || a.map_state != IsViewable)
        return std::nullopt;
    int x = 0, y = 0;
    Window child;
    // The window's own x and y are relative to its parent, which may be a window manager's frame;
    // translating its origin to the root gives the place on the screen.
    XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Shown{x, y, a.height};
}

std::string describe(const std::optional<Shown>& s) {
    return s ? std::to_string(s->x) + "," + std::to_string(s->y) + " h" + std::to_string(s->height)
             : "hidden";
}

// A press held until released: the watcher tests only the moment of the press.
void press_at(int x, int y) {
    Display* d = gdk_x11_get_default_xdisplay();
    // The pointer must arrive before the button goes down, because the watcher decides by where
    // the cursor is when it handles the press.
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XFlush(d);
}
void release() {
    // TearDown calls this too, so a test that stops between press and release does not leave the
    // button down for the next one.
    Display* d = gdk_x11_get_default_xdisplay();
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

int scale() {
    // Only the exact value 2 counts as scale 2; anything else, or no value, runs the scale 1
    // tests.
    const char* s = std::getenv("GDK_SCALE");
    return s && std::string(s) == "2" ? 2 : 1;
}

class Panel : public kr::testing::SplitScreenTest {
  protected:
    static void SetUpTestSuite() { split({}); }

    void SetUp() override {
        SplitScreenTest::SetUp();
        fresh_xdg_dirs("lookup");
        // A placement or anchor left by an earlier test would change where the first show puts the
        // panel, so both are cleared.
        set_panel_placement(std::nullopt);
        (void)take_panel_anchor();
        ASSERT_TRUE(app->install_commands());
        // The window is built ahead of the first show so that its page is loaded and listening
        // before any event is sent.
        auto built = build_panel_window(*app);
        ASSERT_TRUE(built.has_value());
        window = *built;
        ASSERT_TRUE(wait_page(window->web_view(), "window.__KR__ !== undefined"));
        // The wrapper around emit notes each event as a pair of name and payload and then passes
        // it on, so the page still reacts as usual. Both events are subscribed to explicitly
        // through the host, and a reply that is not JSON makes the script fail.
        ASSERT_EQ(eval_async(window->web_view(), R"(
            window.__got = [];
            for (const event of ['panel:show', 'panel:hidden'])
                JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event}}));
            const o = window.__KR__.emit.bind(window.__KR__);
            window.__KR__.emit = (n, p) => { window.__got.push([n, p]); o(n, p); };
            // The placements checked here are the core's: the page's own height reports are kept out (the
            // page's tests check those).
            // On the prototype: WebKit may make the handler object anew, losing anything set on it.
            const proto = Object.getPrototypeOf(window.webkit.messageHandlers.kr), post = proto.postMessage;
            proto.postMessage = function (m) {
                return m && m.cmd === 'panel_resize'
                    ? Promise.resolve(JSON.stringify({ok: true, value: null})) : post.call(this, m);
            };
            return true;)"),
                  true);
        // A report the page sent before that is undone.
        ASSERT_TRUE(call(*app, "panel_resize", Json{{"height", kPanelHeight}}).first);
    }
    void TearDown() override {
        // The real builder comes back first, so a test that ended early cannot leave its failing
        // one to the next.
        set_panel_window_builder(nullptr);
        release();
        // The watcher ends only once the panel is no longer marked visible, so a panel still open
        // is hidden before the wait below.
        if (app->action_targets().flags.panel_visible)
            hide_lookup_panel(*app);
        // The watcher holds the application: it must have ended before the application goes.
        EXPECT_TRUE(pump_until([&] { return !app->states().panel.watching.load(); }, 10s));
        SplitScreenTest::TearDown();
    }

    GtkWindow* gtk() { return window->gtk_window(); }
    std::optional<Shown> now() { return shown(gtk()); }
    // Waits until the panel shows with its top-left at (x, y) pixels (and this inner height, when given).
    bool shows_at(int x, int y, int height = 0) {
        // The window manager applies moves and sizes later, so the state is polled; a height of 0
        // accepts any height.
        return pump_until(
            [&] {
                // Place and height must match in the same reading, so a panel halfway through a
                // move and resize does not pass.
                auto s = now();
                return s && s->x == x && s->y == y && (height == 0 || s->height == height);
            },
            10s);
    }
    bool hidden() {
        // This reads GTK's visible flag, which changes when the posted hide runs on the main
        // thread, not when the flags are cleared.
        return pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(gtk())); }, 10s);
    }
    Json got() { return eval_async(window->web_view(), "return window.__got;"); }
    Json events_named(const std::string& name) {
        Json out = Json::array();
        for (const auto& e : got())
            if (e[0] == name)
                out.push_back(e[1]);
        return out;
    }
    std::string current() { return call(*app, "panel_current").second; }
    void lookup(const std::string& text) {
        auto [ok, reply] = call(*app, "lookup_text", Json{{"text", text}});
        ASSERT_TRUE(ok) << reply;
    }
    void show_at_pointer(int x, int y, const std::string& text = "word") {
        // The pointer moves first, because the show reads the cursor when it places the panel.
        mouse(x, y);
        lookup(text);
        // With a panel already on screen this is met at once, even at the old place, so such
        // callers follow up with shows_at.
        ASSERT_TRUE(pump_until([&] { return now().has_value(); }, 10s));
        ASSERT_TRUE(pump_until([&] { return app->states().panel.watching.load(); }, 5s));
    }

    HostWindow* window = nullptr;
};

TEST_F(Panel, LookupTextReachesPanelCurrentAndThePagesListenerBesideThePointer) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    EXPECT_EQ(current(), "null") << "a payload before the first show";
    mouse(500, 500);
    lookup("  \n hello world \t");
    // The surrounding blanks are trimmed, and the number is 1 because the counter is raised before
    // the payload takes it.
    const std::string expected =
        R"({"seq":1,"action":"lookup","text":"hello world","from":"input","app":null,"error":null})";
    EXPECT_EQ(current(), expected);
    ASSERT_TRUE(pump_until([&] { return events_named("panel:show").size() == 1; }, 10s));
    EXPECT_EQ(events_named("panel:show")[0], Json::parse(expected));
    // The cursor band reaches from 8 above the pointer to 12 below it. For the pointer at 500, 500
    // that gives x = 500 + 12 = 512 and y = 512 + 4 = 516.
    EXPECT_TRUE(shows_at(512, 516, 220))
        << describe(now()) << ": not 12 right of and 4 below the cursor band";
    EXPECT_FALSE(gtk_window_get_accept_focus(gtk())) << "the panel can take the focus";
    EXPECT_TRUE(app->action_targets().flags.panel_visible.load());
    EXPECT_FALSE(escape_free()) << "Escape is not held while an unpinned panel shows";

    // An overlong text is cut rather than refused: 6000 characters go in and 5000 are kept.
    lookup(std::string(6000, 'x'));
    EXPECT_EQ(Json::parse(current())["seq"], 2);
    EXPECT_EQ(Json::parse(current())["text"].get<std::string>().size(), 5000u);
    ASSERT_TRUE(pump_until([&] { return events_named("panel:show").size() == 2; }, 10s));
}

// The window manager may still be releasing the hidden window when it is shown again at once.
TEST_F(Panel, HiddenAndShownAtOnceItOpensAtTheNewPlaceEveryTime) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    for (int i = 0; i < 15; ++i) {
        // Five columns and three rows give 15 different points over the 15 rounds, so a panel that
        // reopens at an earlier place is noticed.
        const int px = 300 + (i % 5) * 200, py = 300 + (i % 3) * 100;
        hide_lookup_panel(*app);
        // This waits only for GTK to unmap the window, so the next show can still overlap the
        // window manager's part of the hide.
        ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(gtk())); }, 5s));
        show_at_pointer(px, py);
        ASSERT_TRUE(shows_at(px + 12, py + 16)) << "show " << i << " at " << describe(now());
    }
}

TEST_F(Panel, NearTheBottomRightCornerThePanelOpensAboveTheCursorInsideTheEdges) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    show_at_pointer(1915, 1075);
    // x: 1920 - 8 - 360; y: above the band (1067 - 4 - 220).
    EXPECT_TRUE(shows_at(1552, 843)) << describe(now());
}

TEST_F(Panel, ResizeClampsMovesAPlacedPanelAndLeavesADraggedOneWhereTheUserPutIt) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    show_at_pointer(500, 500);
    ASSERT_TRUE(shows_at(512, 516, 220)) << describe(now());
    ASSERT_TRUE(call(*app, "panel_resize", Json{{"height", 50}}).first);
    EXPECT_TRUE(shows_at(512, 516, 96)) << describe(now()) << ": 50 is not 96 high, or it moved";
    ASSERT_TRUE(call(*app, "panel_resize", Json{{"height", 900}}).first);
    // From 516 a height of 560 would end at 1076, past the edge margin at 1080 - 8 = 1072, so the
    // top moves up to 1072 - 560 = 512. Above the band there is no room for it either.
    EXPECT_TRUE(shows_at(512, 512, 560)) << describe(now()) << ": 900 is not 560 high moved up to fit";

    // The user drags it 3 points to the right.
    Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk())));
    // The panel now sits at 515 while its remembered placement says 512. That difference is how a
    // resize tells a moved panel from a placed one.
    xdotool({"windowmove", std::to_string(xid), "515", "512"});
    ASSERT_TRUE(shows_at(515, 512)) << describe(now());
    ASSERT_TRUE(call(*app, "panel_resize", Json{{"height", 300}}).first);
    EXPECT_TRUE(shows_at(515, 512, 300)) << describe(now());
    // shows_at returns at the first match, so a move that comes late is caught only by looking
    // again after a pause.
    pump_for(300ms);
    EXPECT_TRUE(shows_at(515, 512, 300)) << describe(now()) << ": the dragged panel was moved back";
    // Once a resize has found the panel moved, the placement is dropped, and later resizes do not
    // pull it back beside the band.
    EXPECT_EQ(panel_placement(), std::nullopt) << "the placement outlives the drag";

    auto [ok, reply] = call(*app, "panel_resize", Json{{"height", "tall"}});
    EXPECT_FALSE(ok);
    EXPECT_NE(reply.find("panel_resize"), std::string::npos) << reply;
}

TEST_F(Panel, AnOutsidePressHidesTheUnpinnedPanelAnInsidePressDoesNot) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    show_at_pointer(500, 500);
    ASSERT_TRUE(shows_at(512, 516)) << describe(now());
    // The panel covers 512 to 872 across and 516 to 736 down, so this point lies within it.
    press_at(600, 600); // inside
    pump_for(400ms);    // eight polls
    release();
    pump_for(200ms);
    EXPECT_TRUE(now().has_value()) << "a press inside hid the panel";
    EXPECT_TRUE(events_named("panel:hidden").empty());

    press_at(100, 100);
    EXPECT_TRUE(hidden()) << "an outside press left the panel open";
    release();
    // Exactly one event is expected: the watcher hides the panel once and then ends.
    EXPECT_TRUE(pump_until([&] { return events_named("panel:hidden").size() == 1; }, 10s));
    EXPECT_FALSE(app->action_targets().flags.panel_visible.load());
    EXPECT_TRUE(pump_until([] { return escape_free(); }, 5s)) << "Escape is kept after the hide";
    EXPECT_TRUE(pump_until([&] { return !app->states().panel.watching.load(); }, 5s))
        << "the watcher runs on";
    EXPECT_EQ(Json::parse(current())["text"], "word") << "a hide cleared the payload";
}

// Quick clicks and touchpad taps: a press of any length outside the panel closes it.
TEST_F(Panel, OutsideClicksOfAnyLengthHideThePanel) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    // The watcher wakes at least every 50 ms, so the first two clicks are shorter than one period
    // and the last two longer. It compares press counts instead of sampling the button, so the
    // length should not matter.
    for (const char* held : {"0.005", "0.02", "0.06", "0.2"}) {
        SCOPED_TRACE(std::string("held ") + held + " s");
        show_at_pointer(500, 500);
        ASSERT_TRUE(shows_at(512, 516)) << describe(now());
        // The whole click is one xdotool run, so the hold time does not depend on this test's main
        // loop.
        xdotool({"mousemove", "100", "100", "mousedown", "1", "sleep", held, "mouseup", "1"});
        EXPECT_TRUE(hidden()) << "the click left the panel open";
        // The next round waits for the watching flag; an outgoing watcher that still had it set
        // would satisfy that wait too early.
        ASSERT_TRUE(pump_until([&] { return !app->states().panel.watching.load(); }, 10s));
    }
}

TEST_F(Panel, APinnedPanelStaysOnAnOutsidePressAndUnpinnedItCloses) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    show_at_pointer(500, 500);
    ASSERT_TRUE(call(*app, "panel_pin", Json{{"on", true}}).first);
    // A pinned panel gives the key up, since Escape is meant to close only an unpinned one.
    EXPECT_TRUE(pump_until([] { return escape_free(); }, 5s)) << "a pinned panel keeps Escape";
    press_at(100, 100);
    pump_for(400ms);
    release();
    pump_for(300ms); // a person's pause between two clicks: the watcher sees the button up in between
    EXPECT_TRUE(now().has_value()) << "an outside press hid the pinned panel";
    // The watcher has already counted the press made while pinned, so unpinning does not close the
    // panel by itself; it takes a new press.
    ASSERT_TRUE(call(*app, "panel_pin", Json{{"on", false}}).first);
    EXPECT_FALSE(escape_free());
    press_at(100, 100);
    EXPECT_TRUE(hidden()) << "unpinned, an outside press left it open";
    release();
    // A hide clears the pin together with the visible flag, so the next show starts unpinned.
    EXPECT_FALSE(app->action_targets().flags.panel_pinned.load()) << "pinned survives the hide";
}

TEST_F(Panel, ARealEscapeHidesTheUnpinnedPanelAndLetsTheKeyGo) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    show_at_pointer(500, 500);
    // The key must be held here, or the press below would go to another window and prove nothing
    // about the grab.
    ASSERT_FALSE(escape_free());
    xdotool({"key", "Escape"});
    EXPECT_TRUE(hidden()) << "Escape left the panel open";
    EXPECT_TRUE(pump_until([&] { return events_named("panel:hidden").size() == 1; }, 10s));
    EXPECT_TRUE(pump_until([] { return escape_free(); }, 5s))
        << "another client cannot grab Escape afterwards";
}

TEST_F(Panel, AtScale2ThePanelIsPlacedAndResizedInPoints) {
    if (scale() != 2)
        GTEST_SKIP() << "run with GDK_SCALE=2";
    // The screen is 960 x 540 points. Pointer at (500, 500) points: the panel does not fit below the band, so
    // it opens above it at (512, 268) points.
    show_at_pointer(1000, 1000);
    // In pixels everything is doubled: 512 points become 1024, 268 become 536 and 220 become 440.
    EXPECT_TRUE(shows_at(1024, 536, 440)) << describe(now());
    ASSERT_TRUE(call(*app, "panel_resize", Json{{"height", 96}}).first);
    // Still above the band, now 96 high: 492 - 4 - 96 = 392 points.
    EXPECT_TRUE(shows_at(1024, 784, 192)) << describe(now());
}

int watcher_threads() {
    int n = 0;
    // Linux lists each thread of the process here, and its comm file holds the name the watcher
    // gave itself. A thread that ends during the walk reads as an empty name and is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "panel-watch";
    }
    return n;
}

TEST_F(Panel, ShowsFromManyThreadsNumberEveryPayloadAndRunOneWatcher) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    mouse(500, 500);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t, &done] {
            // Eight threads with five shows each make the 40 payloads expected below.
            for (int i = 0; i < 5; ++i)
                show_lookup_panel(*app, ShortcutAction::Lookup, "t" + std::to_string(t),
                                  std::string("selection"));
            ++done;
        });
    // The shows wait on the main thread, so it keeps running while they do.
    const bool all_done = pump_until([&] { return done.load() == 8; }, 60s);
    for (auto& th : threads)
        th.join();
    // This is checked only after the joins: an early return with threads still joinable would end
    // the whole process.
    ASSERT_TRUE(all_done);
    ASSERT_TRUE(pump_until([&] { return events_named("panel:show").size() == 40; }, 20s));
    std::set<std::uint64_t> seqs;
    for (const auto& p : events_named("panel:show"))
        seqs.insert(p["seq"].get<std::uint64_t>());
    // Forty different numbers with 1 as the lowest and 40 as the highest leave neither a gap nor a
    // repeat.
    EXPECT_EQ(seqs.size(), 40u) << "two payloads share a number";
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), 40u);
    // Every show tries to set the watching flag, but only the one that finds it clear starts a
    // thread.
    EXPECT_EQ(watcher_threads(), 1) << "more than one watcher runs";

    // Hidden and shown again before the watcher's next poll: a watcher must still be there for the new show.
    hide_lookup_panel(*app);
    show_lookup_panel(*app, ShortcutAction::Lookup, "again", std::string("selection"));
    // Six watch periods give a watcher that noticed the hide time to end, so the press below shows
    // whether one remained for the second show.
    pump_for(300ms);
    ASSERT_TRUE(shows_at(512, 516)) << describe(now());
    press_at(100, 100);
    EXPECT_TRUE(hidden()) << "no watcher after a quick hide and show";
    release();
}

// Nothing on screen must not hold the Escape key of every other program.
TEST_F(Panel, AWindowThatCannotBeBuiltLeavesThePanelHiddenAndEscapeFree) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    // The window from SetUp has to go first, because the builder is asked only when no panel
    // window is found.
    app->host().destroy(kPanelLabel);
    ASSERT_TRUE(pump_until([&] { return app->host().find(kPanelLabel) == nullptr; }, 5s));
    set_panel_window_builder(
        [](Application&) -> Result<HostWindow*> { return fail(std::string("no window")); });
    set_panel_anchor(PanelBand{100, 120});
    // The command itself still succeeds; the failure shows only in the flags and on the screen.
    lookup("kept");
    set_panel_window_builder(nullptr);
    EXPECT_EQ(Json::parse(current())["text"], "kept") << "the payload was not stored";
    EXPECT_FALSE(app->action_targets().flags.panel_visible.load()) << "marked visible with nothing on screen";
    EXPECT_TRUE(escape_free()) << "Escape is swallowed for a panel that is not there";
    pump_for(200ms);
    EXPECT_FALSE(app->states().panel.watching.load()) << "a watcher runs for nothing";
    // The anchor is taken only after a window has been found, so this failed show leaves it for
    // the next one.
    EXPECT_EQ(take_panel_anchor(), (PanelBand{100, 120}))
        << "the line was used up by a show that placed nothing";
    // The pointer refers to the destroyed window and must not be used again.
    window = nullptr;
}

class PanelTwoMonitors : public Panel {
  protected:
    // The two monitors stand side by side, each 960 pixels wide, with the right one starting at x
    // = 960.
    static void SetUpTestSuite() { split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}}); }
    void SetUp() override {
        Panel::SetUp();
        // The program learns of the new layout through events, so a show before both monitors are
        // listed could be placed as if there were one.
        ASSERT_TRUE(pump_until([] { return list_monitors().size() == 2; }, 10s));
    }
};

TEST_F(PanelTwoMonitors, ThePanelStaysOnTheMonitorUnderThePointer) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    show_at_pointer(950, 300);
    // Beside the pointer the panel would start at 962, on the other monitor, so it is held at the
    // left one's edge: 960 - 8 - 360 = 592.
    EXPECT_TRUE(shows_at(592, 316)) << describe(now()) << ": crosses into the right monitor";
    show_at_pointer(965, 300);
    // 965 + 12 = 977, and the panel ends at 1337, well inside the right monitor.
    EXPECT_TRUE(shows_at(977, 316)) << describe(now()) << ": not on the right monitor beside the pointer";
    show_at_pointer(1900, 300);
    EXPECT_TRUE(shows_at(1552, 316)) << describe(now());
}

class RecentLookups : public Panel {};

TEST_F(RecentLookups, The51stAddDropsTheOldestAndTheFileHoldsFifty) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    // The adds run from w0 to w50. The newest comes first, so w50 leads, w0 falls off and w1 is
    // last.
    for (int i = 0; i < 51; ++i) {
        auto [ok, reply] =
            call(*app, "recent_add",
                 Json{{"item", {{"plugin", "vocab"}, {"word", "w" + std::to_string(i)}, {"brief", ""}}}});
        ASSERT_TRUE(ok) << reply;
    }
    const auto list = load_recent_lookups();
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().word, "w50");
    EXPECT_EQ(list.back().word, "w1");
    // A brief may be empty, as in the adds above, but it may not be absent.
    auto [ok, reply] = call(*app, "recent_add", Json{{"item", {{"plugin", "vocab"}, {"word", "x"}}}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, Json("invalid args `item` for command `recent_add`: missing field `brief`").dump());
}

TEST_F(RecentLookups, ABadStoreIsKeptAsideAndReplacedByAOneEntryList) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    const auto folder = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "net.velmor.corvanetools";
    // The first entry is whole and the second is not; one bad entry makes the whole list read as
    // empty.
    const std::string bad = R"({"recent":[{"plugin":"vocab","word":"a","brief":"x"},["too","short"]]})";
    store_test::write_text(folder / "recent.json", bad);
    EXPECT_TRUE(load_recent_lookups().empty());
    ASSERT_TRUE(
        call(*app, "recent_add", Json{{"item", {{"plugin", "vocab"}, {"word", "new"}, {"brief", "n"}}}})
            .first);
    const auto list = load_recent_lookups();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].word, "new");
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with("recent.json.")) {
            ++kept;
            // The copy must equal the bad text exactly, so nothing the user had is lost when the
            // new list is written.
            EXPECT_EQ(store_test::read_text(e.path()), bad);
        }
    EXPECT_EQ(kept, 1) << "the unreadable list was overwritten without a copy";
}

TEST_F(RecentLookups, ATrayClickOnARecentWordShowsItInThePanelFromRecent) {
    if (scale() != 1)
        GTEST_SKIP() << "scale 1 only";
    tray_testing::FakeWatcher watcher;
    // The watcher must own its bus name before the tray is made, so that the tray finds it to
    // register with.
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(create_tray(*app));
    // The destructor removes the tray on a failed assertion too, and before the watcher goes,
    // since it is declared after it.
    struct TrayGone {
        ~TrayGone() { destroy_tray(); }
    } tray_gone;
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }));
    const auto [dest, item] = watcher.items()[0];
    for (const char* w : {"apple", "pear", "plum"})
        ASSERT_TRUE(
            call(*app, "recent_add", Json{{"item", {{"plugin", "vocab"}, {"word", w}, {"brief", "b"}}}})
                .first);
    // The menu's path is read from the item's properties at each use instead of being kept.
    const auto menu = [&] { return tray_testing::item_properties(dest, item)["Menu"].get<std::string>(); };
    int id = -1;
    ASSERT_TRUE(pump_until(
        [&] {
            // The menu label is the word, two spaces and the brief. The id stays negative until
            // the rebuilt menu contains it.
            return (id = tray_testing::find_item(tray_testing::menu_layout(dest, menu()), "pear  b")) >= 0;
        },
        10s))
        << "the menu was not rebuilt after the add";
    // A click sent over D-Bus does not move the pointer, so the place expected below comes from
    // here.
    mouse(500, 500);
    ASSERT_TRUE(tray_testing::click_item(dest, menu(), id));
    // The click is handled later on the main loop; until then panel_current still answers null.
    ASSERT_TRUE(pump_until([&] { return current() != "null"; }, 10s));
    EXPECT_EQ(current(),
              R"({"seq":1,"action":"lookup","text":"pear","from":"recent","app":null,"error":null})");
    EXPECT_TRUE(shows_at(512, 516)) << describe(now());
}

} // namespace
