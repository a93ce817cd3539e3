// The delayed capture on a split test desktop at a window scale of 2 (GDK_SCALE=2 in this test's
// environment): the real countdown window and its page, Escape through the real key grab. The capture
// session is a double that records how it was asked to start.
#include "countdown/countdown.h"

#include "capture/grab.h"

#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "settings/state.h"
#include "snip/session.h"
#include "windows/testing/split_screen.h"
#include "fixtures/test_windows_client.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <set>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// True when another client may grab Escape, i.e. the program does not hold it.
bool escape_free() {
    static bool refused = false;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    refused = false;
    XErrorHandler before = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
        if (e->error_code == BadAccess) refused = true;
        return 0;
    });
    XGrabKey(d, XKeysymToKeycode(d, XK_Escape), 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
    return !refused;
}

// Where the window was last configured, in logical points: the position the program asked for and the window
// manager confirmed. (The X frame itself is placed by the window manager a moment later, sometimes much later
// on a loaded machine.)
std::pair<int, int> g_configured{-1, -1};
gboolean on_configure(GtkWidget*, GdkEvent* e, gpointer) {
    g_configured = {e->configure.x, e->configure.y};
    return FALSE;
}
std::pair<int, int> position(HostWindow*) { return g_configured; }

// Where the window shows on the X screen, in physical pixels; none while it is not viewable. (A window
// manager first takes a new window into a frame of its own at 0,0, then places that frame and maps it.)
std::optional<std::pair<int, int>> shown_at(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return std::nullopt;
    Display* d = GDK_WINDOW_XDISPLAY(gdk);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return std::pair{x, y};
}

// Every place the window showed at while it runs, sampled often.
struct ShownPlaces {
    explicit ShownPlaces(GtkWindow* w) : window(w) { source = g_timeout_add(5, sample, this); }
    ~ShownPlaces() { g_source_remove(source); }
    static gboolean sample(gpointer self) {
        auto* s = static_cast<ShownPlaces*>(self);
        if (auto p = shown_at(s->window)) s->places.insert(*p);
        return G_SOURCE_CONTINUE;
    }
    GtkWindow* window;
    guint source = 0;
    std::set<std::pair<int, int>> places;
};

class Delay : public kr::testing::SplitScreenTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_STREQ(std::getenv("GDK_SCALE"), "2");
        split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}});
    }
    void SetUp() override {
        SplitScreenTest::SetUp();
        // The display list follows the split only once the toolkit has seen the change.
        ASSERT_TRUE(pump_until([] { return list_monitors().size() == 2; }, 10s));
        ASSERT_TRUE(app->install_commands());
        app->action_targets().start_capture_session = [this](Application& a, SnipPurpose p, SnipStart s) {
            std::lock_guard lock(mutex);
            started.emplace_back(p, s);
            countdown_flag_at_start = a.action_targets().flags.countdown.load();
        };
    }

    // Builds the window ahead (it is reused) and records every event its page receives.
    HostWindow* recorded_window() {
        auto built = std::async(std::launch::async, [this] { return build_countdown_window(*app); });
        EXPECT_TRUE(pump_until([&] { return built.wait_for(0ms) == std::future_status::ready; }));
        auto w = built.get();
        EXPECT_TRUE(w.has_value());
        HostWindow* window = *w;
        g_configured = {-1, -1};
        g_signal_connect(window->gtk_window(), "configure-event", G_CALLBACK(on_configure), nullptr);
        EXPECT_TRUE(window->listens("countdown")) << "built before its page listens";
        eval_async(window->web_view(), R"(
            window.__got = [];
            const o = window.__KR__.emit.bind(window.__KR__);
            window.__KR__.emit = (n, p) => { window.__got.push([n, p, Math.round(performance.now())]); o(n, p); };
            return true;)");
        return window;
    }

    size_t started_count() {
        std::lock_guard lock(mutex);
        return started.size();
    }

    std::mutex mutex;
    std::vector<std::pair<SnipPurpose, SnipStart>> started;
    bool countdown_flag_at_start = true;
};

TEST_F(Delay, CountsThreeTwoOneNearTheCursorsDisplayCornerThenOpensTheOverlay) {
    HostWindow* w = recorded_window();
    ASSERT_NE(w, nullptr);
    mouse(1500, 300); // physical: on the right display
    ShownPlaces shown(w->gtk_window());
    run_action(*app, ShortcutAction::Delay);
    run_action(*app, ShortcutAction::Delay); // a second press meanwhile does nothing
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }, 10s));
    EXPECT_FALSE(escape_free()) << "Escape belongs to the countdown while it runs";
    kr::start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select); // a capture shortcut meanwhile
    EXPECT_FALSE(app->action_targets().flags.snip_active.load()) << "a capture started during the countdown";
    EXPECT_FALSE(gtk_window_get_accept_focus(w->gtk_window())) << "never focused";
    pump_until([&] { return position(w).first == 864; }, 10s);
    // 96 points left of the right edge and 40 below the top: (960 - 96, 40) points at scale 2.
    EXPECT_EQ(position(w), (std::pair{864, 40}));
    EXPECT_TRUE(pump_until([&] { return shown_at(w->gtk_window()) == std::pair{1728, 80}; }, 10s))
        << "the window shows at its place on the screen";
    EXPECT_EQ(app->host().labels().size(), 1u) << "the window is reused, not built again";

    ASSERT_TRUE(pump_until([&] { return started_count() > 0; }, 15s)) << "no overlay after the countdown";
    pump_for(300ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], (std::pair{SnipPurpose::Shot, SnipStart::Full}));
    }
    EXPECT_FALSE(countdown_flag_at_start) << "the countdown has ended when the overlay opens";
    Json got = eval_async(w->web_view(), "return window.__got;");
    ASSERT_EQ(got.size(), 3u) << got.dump();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i][0], "countdown");
        EXPECT_EQ(got[i][1], 3 - i);
    }
    std::printf("tick gaps: %d ms, %d ms\n", got[1][2].get<int>() - got[0][2].get<int>(),
                got[2][2].get<int>() - got[1][2].get<int>());
    // The last number shows for a second before the window goes.
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }, 20s));
    EXPECT_TRUE(pump_until([] { return escape_free(); }, 20s)) << "Escape is released after the countdown";
    EXPECT_EQ(shown.places, (std::set<std::pair<int, int>>{{1728, 80}})) << "the window never shows elsewhere";
}

// Without a compositing manager (the test desktop has none) the disc's corners show the window under it, not
// the black of a transparent window.
TEST_F(Delay, WithoutACompositorTheDiscsCornersShowWhatIsUnderIt) {
    GdkScreen* screen = gdk_screen_get_default();
    ASSERT_FALSE(gdk_screen_is_composited(screen));
    // Under the window's place (1728, 80, 144 x 144 pixels): a solid window of another program.
    kr::testing::TestWindows under({"pattern:under:840,30,130,130:color=2060c0:undecorated"});
    ASSERT_TRUE(under.ready());
    HostWindow* w = recorded_window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.shot.delay_secs = 10; }));
    mouse(1500, 300);
    run_action(*app, ShortcutAction::Delay);
    ASSERT_TRUE(pump_until([&] { return shown_at(w->gtk_window()) == std::pair{1728, 80}; }, 10s));
    // The window's place in points, read back in pixels (2 a point), as the screen shows it.
    auto colour = [](const BgraImage& img, int x, int y) {
        const auto* p = &img.bytes[(std::size_t(y) * img.width + std::size_t(x)) * 4];
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    std::optional<BgraImage> shot;
    EXPECT_TRUE(pump_until([&] {
        auto img = capture::grab_rect({864, 40, 72, 72}, capture::GrabPath::Direct);
        if (img && img->width == 144 && img->height == 144)
            shot = std::move(*img);
        return shot && colour(*shot, 72, 72 + 30) == std::array<int, 3>{0x23, 0x23, 0x28};
    }, 10s)) << "the disc is drawn";
    ASSERT_TRUE(shot);
    for (auto [x, y] : {std::pair{3, 3}, {140, 3}, {3, 140}, {140, 140}})
        EXPECT_EQ(colour(*shot, x, y), (std::array<int, 3>{0x20, 0x60, 0xc0})) << x << "," << y;
    // Its thread ends with the countdown: the overlay's start.
    EXPECT_TRUE(pump_until([&] { return started_count() > 0; }, 30s));
}

TEST_F(Delay, EscapeHidesTheWindowAtOnceAndNoOverlayFollows) {
    HostWindow* w = recorded_window();
    mouse(300, 300);
    run_action(*app, ShortcutAction::Delay);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }, 10s));
    pump_until([&] { return position(w).first == 384; }, 10s);
    EXPECT_EQ(position(w), (std::pair{384, 40})) << "the left display's corner: (480 - 96, 40) points";
    EXPECT_TRUE(pump_until([&] { return shown_at(w->gtk_window()) == std::pair{768, 80}; }, 10s));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }, 3s));
    EXPECT_FALSE(app->action_targets().flags.countdown.load());
    EXPECT_TRUE(pump_until([] { return escape_free(); }, 20s)) << "Escape is released";
    // The countdown thread notices within a second; give it well past the end of the three seconds.
    pump_for(4500ms);
    EXPECT_EQ(started_count(), 0u) << "an overlay opened after Escape";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())));
}

class DelayOutside : public Delay {
protected:
    static void SetUpTestSuite() {
        ASSERT_STREQ(std::getenv("GDK_SCALE"), "2");
        split({{"L", "800/254x1080/286+0+0"}, {"R", "800/254x1080/286+800+0"}});
    }
};

TEST_F(DelayOutside, ACursorOutsideEveryDisplayPutsTheWindowAt40By40) {
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.shot.delay_secs = 1; }));
    HostWindow* w = recorded_window();
    mouse(1800, 500); // right of both displays
    run_action(*app, ShortcutAction::Delay);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }, 10s));
    pump_until([&] { return position(w).first == 40; }, 10s);
    EXPECT_EQ(position(w), (std::pair{40, 40}));
    EXPECT_TRUE(pump_until([&] { return shown_at(w->gtk_window()) == std::pair{80, 80}; }, 10s));
    ASSERT_TRUE(pump_until([&] { return started_count() == 1; }, 10s));
}

} // namespace
