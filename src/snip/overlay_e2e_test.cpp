// The overlay windows on a real X server split into two monitors: override-redirect windows placed over their
// monitors, hidden until every page is ready, the keyboard held by the overlay under the pointer (a focused
// entry behind gets nothing), released at the end; live capture only with a compositing manager.
#include "snip/session.h"

#include "e2e/harness.h"
#include "shortcuts/hotkey_facility.h"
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

extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

struct XGeometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool override_redirect = false;
    bool mapped = false;
};

XGeometry x_geometry(HostWindow* w) {
    XGeometry g;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    if (!gdk)
        return g;
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a))
        return g;
    Window child;
    XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.w = a.width;
    g.h = a.height;
    g.override_redirect = a.override_redirect;
    g.mapped = a.map_state == IsViewable;
    return g;
}

class Overlays : public kr::testing::SplitScreenTest {
protected:
    static void SetUpTestSuite() { split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}}); }
    void SetUp() override {
        SplitScreenTest::SetUp();
        fakes::install_fake_hotkeys(app->hotkeys());
        ASSERT_TRUE(register_snip_commands(*app));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
    }
    void TearDown() override {
        end_snip_session(*app);
        pump_for(100ms);
        SplitScreenTest::TearDown();
    }
    std::optional<std::uint64_t> open_seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? std::optional(s.current->seq) : std::nullopt; });
    }
    HostWindow* overlay(int i) { return app->host().find("snip-" + std::to_string(i)); }
    // Starts a session and waits until both overlays exist with their pages loaded.
    std::uint64_t start(SnipStart mode = SnipStart::Select) {
        auto before = open_seq();
        start_capture_session(*app, SnipPurpose::Shot, mode);
        EXPECT_TRUE(pump_until([&] { return open_seq() && open_seq() != before && overlay(0) && overlay(1); }));
        for (int i : {0, 1})
            EXPECT_TRUE(wait_page(overlay(i)->web_view(), "!!window.__KR__"));
        return open_seq().value_or(0);
    }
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
    gtk_window_present(GTK_WINDOW(win));
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(win)) && gtk_widget_has_focus(entry); }));
    mouse(100, 100);

    std::uint64_t seq = start();
    for (int i : {0, 1}) {
        XGeometry g = x_geometry(overlay(i));
        EXPECT_TRUE(g.override_redirect);
        EXPECT_FALSE(g.mapped) << "hidden until every page is ready";
    }
    // The page reaches its frozen display through the image scheme.
    Json bmp = eval_async(overlay(1)->web_view(),
                          "const r = await fetch('snip://localhost/screen%2F1'); const b = new Uint8Array(await "
                          "r.arrayBuffer()); return [r.status, b.length, String.fromCharCode(b[0], b[1])];");
    EXPECT_EQ(bmp[0], 200);
    EXPECT_GT(bmp[1].get<int>(), 960 * 1080 * 4);
    EXPECT_EQ(bmp[2], "BM");

    call(*app, "snip_ready", {{"i", 0}, {"seq", seq}});
    pump_for(200ms);
    EXPECT_FALSE(x_geometry(overlay(0)).mapped) << "one page ready is not enough";
    listen_keys(0);
    listen_keys(1);
    call(*app, "snip_ready", {{"i", 1}, {"seq", seq}});
    ASSERT_TRUE(pump_until([&] { return x_geometry(overlay(0)).mapped && x_geometry(overlay(1)).mapped; }));
    ASSERT_TRUE(pump_until([&] {
        XGeometry a = x_geometry(overlay(0)), b = x_geometry(overlay(1));
        return a.x == 0 && a.y == 0 && a.w == 960 && a.h == 1080 && b.x == 960 && b.y == 0 && b.w == 960 && b.h == 1080;
    })) << "each overlay covers its monitor exactly";

    xdotool({"type", "--delay", "20", "1"});
    ASSERT_TRUE(pump_until([&] { return keys(0) == Json::array({"1"}); }, 5s)) << keys(0).dump();
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "") << "the entry behind must receive nothing";

    // The pointer takes the keyboard to the other display.
    mouse(1500, 500);
    ASSERT_TRUE(pump_until([&] {
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current && s.current->focused == 1u; });
    }));
    pump_for(100ms);
    xdotool({"type", "--delay", "20", "2"});
    ASSERT_TRUE(pump_until([&] { return keys(1) == Json::array({"2"}); }, 5s)) << keys(1).dump();
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");

    call(*app, "snip_cancel");
    ASSERT_TRUE(pump_until([&] { return !x_geometry(overlay(0)).mapped && !x_geometry(overlay(1)).mapped; }));
    mouse(100, 30);
    xdotool({"type", "--delay", "20", "3"});
    EXPECT_TRUE(pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "3"; }, 5s))
        << "the keyboard comes back after the session";
    gtk_widget_destroy(win);
}

TEST_F(Overlays, ASecondSessionReusesTheSameWindows) {
    mouse(100, 100);
    start();
    GtkWindow* first0 = overlay(0)->gtk_window();
    GtkWindow* first1 = overlay(1)->gtk_window();
    end_snip_session(*app);
    start();
    EXPECT_EQ(overlay(0)->gtk_window(), first0);
    EXPECT_EQ(overlay(1)->gtk_window(), first1);
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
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
    auto start_text = [&] {
        start(SnipStart::Live);
        auto [ok, text] = call(*app, "snip_current", {{"i", 0}});
        end_snip_session(*app);
        return parse_json(text)["start"];
    };
    EXPECT_EQ(start_text(), "select") << "without compositing a transparent overlay shows black: freeze instead";

    pid_t compositor = spawn({"xcompmgr"});
    ASSERT_GT(compositor, 0);
    bool composited = pump_until([&] { return shell.composited(); }, 10s);
    if (composited)
        EXPECT_EQ(start_text(), "live");
    kill(compositor, SIGTERM);
    waitpid(compositor, nullptr, 0);
    ASSERT_TRUE(composited);
    EXPECT_TRUE(pump_until([&] { return !shell.composited(); }, 10s));
}

} // namespace
