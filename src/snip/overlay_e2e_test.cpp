// The overlay windows on a real X server split into two monitors: override-redirect windows placed over their
// monitors, hidden until every page is ready, the keyboard held by the overlay under the pointer (a focused
// entry behind gets nothing), released at the end; live capture only with a compositing manager.
#include "snip/session.h"

#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/fake_backend.h"
#include "snip/commands.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"
#include "windows/testing/split_screen.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It is passed on by spawn so that the child
// inherits DISPLAY and finds the same X server.
extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// The defaults double as the answer for a window that cannot be read: no size, not
// override-redirect and not mapped.
struct XGeometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool override_redirect = false;
    bool mapped = false;
};

// Asks the X server and not GTK, so the tests see what really reached the screen. A missing or
// unrealized X window yields the defaults, so a caller that expects a mapped window keeps polling.
XGeometry x_geometry(HostWindow* w) {
    XGeometry g;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    if (!gdk)
        return g;
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a))
        return g;
    // The attributes give a position relative to the parent window. Translating the window's own
    // corner (0, 0) to the root gives screen coordinates, such as x = 960 for the right overlay.
    Window child;
    XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.w = a.width;
    g.h = a.height;
    g.override_redirect = a.override_redirect;
    // IsViewable also requires mapped ancestors; a window mapped inside an unmapped parent counts
    // as hidden.
    g.mapped = a.map_state == IsViewable;
    return g;
}

// Works on two overlays with fake hotkeys, so sessions are opened by direct calls. The helpers
// poll with the main loop running, because windows, pages and grabs all change in posted tasks.
class Overlays : public kr::testing::SplitScreenTest {
protected:
    // Pixels over millimetres, then the offset: two monitors of 960 x 1080, the second starting at
    // x = 960, which together make a 1920 x 1080 screen.
    static void SetUpTestSuite() { split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}}); }
    void SetUp() override {
        SplitScreenTest::SetUp();
        fakes::install_fake_hotkeys(app->hotkeys());
        ASSERT_TRUE(register_snip_commands(*app));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
    }
    // The session ends while the application still exists, and the pump runs the posted step that
    // hides the overlays and releases the grab before the base class tears down.
    void TearDown() override {
        end_snip_session(*app);
        pump_for(100ms);
        SplitScreenTest::TearDown();
    }
    // Empty when no session is open, which start relies on to tell a new session from none.
    std::optional<std::uint64_t> open_seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? std::optional(s.current->seq) : std::nullopt; });
    }
    HostWindow* overlay(int i) { return app->host().find("snip-" + std::to_string(i)); }
    // Starts a session and waits until both overlays exist with their pages loaded.
    std::uint64_t start(SnipStart mode = SnipStart::Select) {
        // Overlay windows outlive their session, so finding them proves nothing about the new one.
        // Only a seq that differs from the earlier one does; with no earlier session the old value
        // is empty and the first seq counts.
        auto before = open_seq();
        start_capture_session(*app, SnipPurpose::Shot, mode);
        EXPECT_TRUE(pump_until([&] { return open_seq() && open_seq() != before && overlay(0) && overlay(1); }));
        for (int i : {0, 1})
            EXPECT_TRUE(wait_page(overlay(i)->web_view(), "!!window.__KR__"));
        // Zero is returned only when no session is open, after the wait above has already recorded
        // a failure.
        return open_seq().value_or(0);
    }
    // Listens in the capture phase, so a key is recorded before a handler deeper in the page can
    // stop it. Calling it again starts an empty list.
    void listen_keys(int i) {
        eval_async(overlay(i)->web_view(),
                   "window.__keys = []; document.addEventListener('keydown', e => window.__keys.push(e.key), true);"
                   "return true;");
    }
    Json keys(int i) { return eval_async(overlay(i)->web_view(), "return window.__keys;"); }
};

TEST_F(Overlays, OverlaysCoverTheirMonitorsAndHoldTheKeyboardUntilTheEnd) {
    // A focused entry of another window behind the overlays.
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_window_set_default_size(GTK_WINDOW(win), 300, 60);
    gtk_widget_show_all(win);
    // Destroys the window on every way out, including the early return of a failed ASSERT.
    std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> keep(win, gtk_widget_destroy);
    gtk_window_present(GTK_WINDOW(win));
    auto entry_focused = [&] { return gtk_window_is_active(GTK_WINDOW(win)) && gtk_widget_has_focus(entry); };
    if (!pump_until(entry_focused, 3s)) {
        // The window manager may hold a new window back from the focus: a click gives it.
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(win), &x, &y);
        click_at(x + 20, y + 20);
    }
    ASSERT_TRUE(pump_until(entry_focused)) << "the entry behind never got the focus";
    // Put on the left monitor before the start, since the display under the pointer decides which
    // overlay takes the keyboard.
    mouse(100, 100);

    std::uint64_t seq = start();
    for (int i : {0, 1}) {
        XGeometry g = x_geometry(overlay(i));
        // Readable before the reveal because the window is realized when it is built: the X window
        // exists but is not mapped.
        EXPECT_TRUE(g.override_redirect);
        EXPECT_FALSE(g.mapped) << "hidden until every page is ready";
    }
    // The page reaches its frozen display through the image scheme, as a PNG of the display's pixels.
    Json frozen = eval_async(overlay(1)->web_view(),
                             "const r = await fetch('snip://localhost/screen%2F1'); const b = await "
                             "createImageBitmap(await r.blob()); return [r.status, r.headers.get('content-type'), "
                             "b.width, b.height];");
    // Decoding the reply as a bitmap checks that the bytes are a usable image, with the 960 x 1080
    // pixels of one monitor and not the 1920 of the whole screen.
    EXPECT_EQ(frozen, Json::array({200, "image/png", 960, 1080}));

    // The overlay pages report their own readiness once their images are shown.
    listen_keys(0);
    listen_keys(1);
    // Sent after both listeners are in place, so no key can arrive at a revealed page that does
    // not record it yet.
    call(*app, "snip_ready", {{"i", 1}, {"seq", seq}});
    ASSERT_TRUE(pump_until([&] { return x_geometry(overlay(0)).mapped && x_geometry(overlay(1)).mapped; }))
        << "both overlays appear once both pages are ready";
    // A window can be mapped before its final place and size are in effect, so the geometry is
    // polled apart from the mapping.
    ASSERT_TRUE(pump_until([&] {
        XGeometry a = x_geometry(overlay(0)), b = x_geometry(overlay(1));
        return a.x == 0 && a.y == 0 && a.w == 960 && a.h == 1080 && b.x == 960 && b.y == 0 && b.w == 960 && b.h == 1080;
    })) << "each overlay covers its monitor exactly";

    // GDK moves the toplevel focus to the grab window: the overlay under the pointer has it.
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay(0)->gtk_window()); }))
        << "the overlay under the pointer holds the keyboard";
    xdotool({"type", "--delay", "20", "1"});
    // Compares the whole list: a key delivered twice would give two entries and never match.
    ASSERT_TRUE(pump_until([&] { return keys(0) == Json::array({"1"}); })) << keys(0).dump();
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "") << "the entry behind must receive nothing";

    // The pointer takes the keyboard to the other display.
    mouse(1500, 500);
    // The follower stores the focused display first and posts the grab afterwards. The slot
    // therefore changes before the window has the focus, and each needs its own wait.
    ASSERT_TRUE(pump_until([&] {
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current && s.current->focused == 1u; });
    }));
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay(1)->gtk_window()); }))
        << "the keyboard follows the pointer";
    xdotool({"type", "--delay", "20", "2"});
    // The second page's list holds the 2 alone, so the earlier 1 went to the first overlay only.
    ASSERT_TRUE(pump_until([&] { return keys(1) == Json::array({"2"}); })) << keys(1).dump();
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");

    call(*app, "snip_cancel");
    ASSERT_TRUE(pump_until([&] { return !x_geometry(overlay(0)).mapped && !x_geometry(overlay(1)).mapped; }))
        << "cancel hides both overlays";
    mouse(100, 30);
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(win)); }))
        << "the window behind has its focus back";
    xdotool({"type", "--delay", "20", "3"});
    // The text must be exactly 3: a 1 or 2 that leaked to the entry late would still show up
    // beside it.
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "3"; }))
        << "the keyboard comes back after the session";
}

TEST_F(Overlays, AShowQueuedBeforeTheSessionEndedBringsNoOverlayBackNorTakesTheKeyboard) {
    mouse(100, 100);
    std::uint64_t seq = start();
    call(*app, "snip_ready", {{"i", 0}, {"seq", seq}});
    call(*app, "snip_ready", {{"i", 1}, {"seq", seq}});
    ASSERT_TRUE(pump_until([&] { return x_geometry(overlay(0)).mapped && x_geometry(overlay(1)).mapped; }));
    // The pointer follower's step, read before the end and run after it.
    end_snip_session(*app);
    // The session's end asks for the hide first and this show is queued behind it. Without the
    // session check inside show_overlay it would run last, map the window again and, with make_key
    // true, take the grab.
    app->states().snip.shell->show_overlay(0, true);
    ASSERT_TRUE(pump_until([&] { return !x_geometry(overlay(0)).mapped && !x_geometry(overlay(1)).mapped; }))
        << "an overlay came back after the session ended";
    // The wait above can succeed between the hide and a late show, so the loop runs on for a while
    // before the final look.
    pump_for(300ms);
    EXPECT_FALSE(x_geometry(overlay(0)).mapped) << "an overlay came back after the session ended";
    EXPECT_FALSE(gtk_window_has_toplevel_focus(overlay(0)->gtk_window())) << "it took the keyboard";
}

TEST_F(Overlays, ASecondSessionReusesTheSameWindows) {
    mouse(100, 100);
    start();
    // Building an overlay whose label already exists succeeds without making a window, so the same
    // GtkWindow pointers must come back in the second session.
    GtkWindow* first0 = overlay(0)->gtk_window();
    GtkWindow* first1 = overlay(1)->gtk_window();
    end_snip_session(*app);
    start();
    EXPECT_EQ(overlay(0)->gtk_window(), first0);
    EXPECT_EQ(overlay(1)->gtk_window(), first1);
}

// Starts a program found on PATH and returns its pid, or 0 when it could not be started. The first
// argument is both the program and its argv[0], so the list must not be empty. The list is taken
// by value because posix_spawnp wants writable strings; the pointers stay valid until the call
// returns. The caller has to wait for the child.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return 0;
    return pid;
}

TEST_F(Overlays, LiveStaysLiveOnlyUnderACompositingManager) {
    SnipShell& shell = *app->states().snip.shell;
    ASSERT_FALSE(shell.composited()) << "the test desktop starts without a compositing manager";
    mouse(100, 100);
    // Runs one whole session asked to be live and returns the mode its payload reports, which can
    // differ from the one asked for. The session is closed before returning, so the helper can be
    // used again.
    auto start_text = [&] {
        start(SnipStart::Live);
        auto [ok, text] = call(*app, "snip_current", {{"i", 0}});
        end_snip_session(*app);
        return parse_json(text)["start"];
    };
    EXPECT_EQ(start_text(), "select") << "without compositing a transparent overlay shows black: freeze instead";

    pid_t compositor = spawn({"xcompmgr"});
    ASSERT_GT(compositor, 0);
    // Kept in a variable and asserted only after the compositor has been stopped and reaped; an
    // ASSERT here would return early and leave it running for the tests that follow.
    bool composited = pump_until([&] { return shell.composited(); }, 10s);
    if (composited)
        EXPECT_EQ(start_text(), "live");
    kill(compositor, SIGTERM);
    waitpid(compositor, nullptr, 0);
    ASSERT_TRUE(composited);
    // The compositing selection loses its owner when the compositor's connection closes, so the
    // answer must turn back to false without restarting the shell.
    EXPECT_TRUE(pump_until([&] { return !shell.composited(); }, 10s));
}

TEST_F(Overlays, PickedWindowsBecomeTheSubjectAndAGrabRenewsADisplay) {
    // Red spans x 100 to 400 and blue 500 to 700, so they stand 100 apart on screen. The composed
    // subject must not keep that distance.
    kr::testing::TestWindows windows({"pattern:red:100,100,300,200:color=ff0000:undecorated",
                                      "pattern:blue:500,100,200,200:color=0000ff:undecorated"});
    ASSERT_TRUE(windows.ready());
    mouse(900, 900);
    std::uint64_t seq = start();
    // Red is named first and lands on the left. The expected corner follows from the size of the
    // row: (960 - 520) / 2 = 220 and (1080 - 200) / 2 = 440.
    auto [ok, reply] = call(*app, "snip_windows",
                            {{"i", 0}, {"seq", seq}, {"ids", {windows.xid("red"), windows.xid("blue")}}});
    ASSERT_TRUE(ok) << reply;
    // One row of 300 + 20 + 200 points, centred on the 960 x 1080 display.
    EXPECT_EQ(parse_json(reply), (Json{{"x", 220.0}, {"y", 440.0}, {"w", 520.0}, {"h", 200.0}}));
    // Samples one point in each part of the row: red covers columns 0 to 299, the gap 300 to 319
    // and blue 320 to 519, so x = 150, 310 and 420 fall well inside them.
    Json subject = eval_async(overlay(0)->web_view(), R"(
        const r = await fetch('snip://localhost/subject');
        const bitmap = await createImageBitmap(await r.blob());
        const c = new OffscreenCanvas(bitmap.width, bitmap.height);
        const g = c.getContext('2d');
        g.drawImage(bitmap, 0, 0);
        const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
        return {w: bitmap.width, h: bitmap.height, left: at(150, 100), gap: at(310, 100), right: at(420, 100)};
    )");
    EXPECT_EQ(subject["w"], 520);
    EXPECT_EQ(subject["h"], 200);
    EXPECT_EQ(subject["left"], Json::array({255, 0, 0, 255}));
    // Only alpha is compared, since a fully transparent pixel has no meaningful colour.
    EXPECT_EQ(subject["gap"][3], 0);
    EXPECT_EQ(subject["right"], Json::array({0, 0, 255, 255}));

    auto before = app->states().snip.session.with([](const SessionSlot& s) { return s.current->displays[1].encoded; });
    auto [grabbed, text] = call(*app, "snip_grab", {{"i", 1}, {"seq", seq}});
    EXPECT_TRUE(grabbed) << text;
    auto after = app->states().snip.session.with([](const SessionSlot& s) { return s.current->displays[1].encoded; });
    EXPECT_NE(after, before);
    // A PNG starts with an 8-byte signature, a 4-byte length and the name IHDR at 12 to 15, then
    // the width at 16 to 19 and the height at 20 to 23.
    ASSERT_GT(after->size(), 24u);
    EXPECT_EQ(std::string(after->begin() + 12, after->begin() + 16), "IHDR");
    // The width is big-endian and its two high bytes are zero below 65536, so the low two are
    // enough: 3 * 256 + 192 = 960.
    EXPECT_EQ((*after)[18] * 256 + (*after)[19], 960) << "the new grab's width";
    // The displays are 0 and 1, so 2 is the first index out of range. The reply is JSON text,
    // hence the quotes within the string.
    EXPECT_EQ(call(*app, "snip_grab", {{"i", 2}, {"seq", seq}}).second, "\"no screen\"");
}

// The real global shortcuts: the snip shortcut opens the overlays, Escape cancels while the displays are being
// frozen; once an overlay holds the keyboard, Escape reaches its page (which cancels with snip_cancel).
class ShortcutOverlays : public kr::testing::SplitScreenTest {
protected:
    static void SetUpTestSuite() { split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}}); }
    void SetUp() override {
        SplitScreenTest::SetUp();
        ASSERT_TRUE(register_snip_commands(*app));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        app->action_targets().hide_ocr_panel = [](Application&) {};
        auto r = register_shortcuts(*app, Shortcuts{}); // the snip shortcut is Alt+A
        ASSERT_TRUE(r && r->empty());
    }
    void TearDown() override {
        end_snip_session(*app);
        pump_for(100ms);
        SplitScreenTest::TearDown();
    }
    // Zero stands for no open session, so the tests can wait for a start and an end with one
    // number.
    std::uint64_t seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t{0}; });
    }
};

TEST_F(ShortcutOverlays, TheShortcutOpensOneSessionAndEscapeGoesToTheOverlayOnceItHoldsTheKeyboard) {
    mouse(100, 100);
    // Read before the presses, so the check below counts the sessions they open and not those of
    // earlier tests.
    std::uint64_t counter = app->states().snip.seq_counter;
    xdotool({"key", "alt+a", "alt+a"});
    ASSERT_TRUE(pump_until([&] { return seq() != 0 && app->host().find("snip-1"); }));
    // Gives the second press time to open another session if it were going to.
    pump_for(300ms);
    EXPECT_EQ(app->states().snip.seq_counter.load(), counter + 1) << "two quick presses open one session";

    // Not yet revealed: the global Escape ends it.
    xdotool({"key", "Escape"});
    // Waits for the flag as well as the slot, so the next press does not meet a session that is
    // still closing.
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !app->action_targets().flags.snip_active; }));

    xdotool({"key", "alt+a"});
    ASSERT_TRUE(pump_until([&] { return seq() != 0; }));
    std::uint64_t open = seq();
    for (int i : {0, 1}) {
        HostWindow* w = app->host().find("snip-" + std::to_string(i));
        ASSERT_TRUE(wait_page(w->web_view(), "!!window.__KR__"));
        // Only the first page records keys, because the pointer at (100, 100) makes its overlay
        // the one that gets the keyboard.
        if (i == 0)
            eval_async(w->web_view(), "window.__keys = []; document.addEventListener('keydown', e => "
                                      "window.__keys.push(e.key), true); return true;");
    }
    // Each page reports ready itself once it holds the session; only then are the overlays revealed.
    HostWindow* key = app->host().find("snip-0");
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(key->gtk_window()); }));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pump_until([&] { return eval_async(key->web_view(), "return window.__keys;") == Json::array({"Escape"}); }));
    // The page decides: its Escape row sends snip_cancel, which ends the session.
    EXPECT_TRUE(pump_until([&] { return seq() == 0; })) << "session " << open << " still open";
}

} // namespace
