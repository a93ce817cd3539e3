// The first capture after start, when no overlay page exists yet: the real global shortcut and keys through
// xdotool. The frozen display shows dimmed at once, drawn natively before any web process runs; the page
// loads behind it and takes over without the screen changing; a drag and Enter then work as always. Escape
// while the page still loads ends the session and leaves no window on the screen; a drag made then is the
// page's selection once it shows. Also run with GDK_SCALE=2,
// where the stand-in must still show the grab's own pixels.
#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/session.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// WebKit's helper processes started by this one.
int web_processes() {
    int n = 0;
    const std::string me = std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && comm.starts_with("WebKit"))
            ++n;
    }
    return n;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb dimmed(Rgb c) { return {int(c.r * 0.68 + 0.5), int(c.g * 0.68 + 0.5), int(c.b * 0.68 + 0.5)}; }
bool near(Rgb a, Rgb b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct Free {
    void operator()(XImage* i) const { XDestroyImage(i); }
};

Rgb pixel_of(XImage* img, int x, int y) {
    unsigned long p = XGetPixel(img, x, y);
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
}

// Watches one screen pixel from its own thread and X connection: once it shows `want`, counts the samples that
// differ from it.
class Watch {
public:
    Watch(int x, int y, Rgb want) : m_x(x), m_y(y), m_want(want), m_thread([this] { run(); }) {}
    ~Watch() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool seen() const { return m_seen; }
    int changes() const { return m_changes; }

private:
    void run() {
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            return;
        while (!m_stop) {
            if (XImage* img = XGetImage(d, DefaultRootWindow(d), m_x, m_y, 1, 1, AllPlanes, ZPixmap)) {
                Rgb c = pixel_of(img, 0, 0);
                XDestroyImage(img);
                if (!m_seen && near(c, m_want)) {
                    m_seen = true;
                } else if (m_seen && !near(c, m_want)) {
                    ++m_changes;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        XCloseDisplay(d);
    }
    int m_x, m_y;
    Rgb m_want;
    std::atomic<bool> m_stop{false}, m_seen{false};
    std::atomic<int> m_changes{0};
    std::thread m_thread;
};

class FirstUse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        fresh_xdg_dirs("first-use");
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        fakes::attach_settings(*app, build_default_settings(Capabilities{}));
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        app->action_targets().hide_ocr_panel = [](Application&) {};
        auto r = register_shortcuts(*app, Shortcuts{}); // the screenshot shortcut is Alt+A
        ASSERT_TRUE(r && r->empty());
    }
    void TearDown() override {
        end_snip_session(*app);
        pump_for(100ms);
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(50ms);
        app.reset();
    }

    std::uint64_t seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t{0}; });
    }
    HostWindow* overlay() { return app->host().find("snip-0"); }

    // The topmost viewable window of ours at this point, as X stacks them.
    static Window top_window_at(Display* d, int x, int y) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        Window top = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
            return 0;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && x >= a.x &&
                x < a.x + a.width && y >= a.y && y < a.y + a.height)
                top = children[i];
        }
        if (children)
            XFree(children);
        return top;
    }
    // True when the overlay page's window is the top one at this point.
    bool page_on_top(int x, int y) {
        HostWindow* w = overlay();
        if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())))
            return false;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
        return top_window_at(d, x, y) == GDK_WINDOW_XID(gdk);
    }
    // Windows of this process on the screen (mapped override-redirect or toplevel), besides the test windows.
    int own_windows_shown() {
        int n = 0;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                ++n;
        g_list_free(all);
        return n;
    }

    // Return on the page's selection (dragged from 300,300 to 700,550 in screen pixels) ends the capture with
    // that region, in points: the screen's pixels over the display scale.
    void confirm_region() {
        xdotool({"key", "Return"});
        ASSERT_TRUE(pump_until([&] { return seq() == 0 && own_windows_shown() == 0; }, 30s)) << "the overlay is gone";
        auto last = app->states().snip.last_region.with([](const std::optional<Rect>& r) { return r; });
        ASSERT_TRUE(last);
        const double scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
        EXPECT_EQ(last->x, 300 / scale);
        EXPECT_EQ(last->y, 300 / scale);
        EXPECT_EQ(last->w, 400 / scale);
        EXPECT_EQ(last->h, 250 / scale);
    }

    std::unique_ptr<Application> app;
    static inline AppContext* s_context = nullptr;
};

TEST_F(FirstUse, TheFrozenDisplayShowsNativelyAtOnceAndThePageTakesOverUnchanged) {
    kr::testing::TestWindows windows({"pattern:full:0,0,1920,1080:undecorated"});
    ASSERT_TRUE(windows.ready());
    xdotool({"mousemove", "100", "1000"});
    ASSERT_FALSE(overlay()) << "no overlay page before the first capture";
    ASSERT_EQ(web_processes(), 0) << "no web process before the first capture";

    // The screen's own pixels (the harness grab is in points at a display scale).
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    ::Screen* screen = DefaultScreenOfDisplay(x);
    XImage* before = XGetImage(x, DefaultRootWindow(x), 0, 0, WidthOfScreen(screen), HeightOfScreen(screen),
                               AllPlanes, ZPixmap);
    XCloseDisplay(x);
    ASSERT_NE(before, nullptr);
    std::unique_ptr<XImage, Free> keep(before);
    ASSERT_EQ(before->width, 1920);
    auto rgb = [&](int x, int y) { return pixel_of(before, x, y); };
    // A bright probe away from the pointer, its crosshair and the tip.
    int px = -1, py = 300;
    for (int x = 1200; x < 1800 && px < 0; ++x) {
        Rgb c = rgb(x, py);
        if (std::max({c.r, c.g, c.b}) >= 120)
            px = x;
    }
    ASSERT_GE(px, 0) << "no bright probe pixel";
    const Rgb want = dimmed(rgb(px, py));

    // Checked on this thread, which also runs every step of the program's main thread: the overlay page can
    // only be made in a later step than the one that showed the stand-in.
    GdkDisplay* gdk = gdk_display_get_default();
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    XImage* shown = nullptr;
    bool web_at_sight = false;
    xdotool({"key", "alt+a"});
    ASSERT_TRUE(pump_until([&] {
        XSync(GDK_DISPLAY_XDISPLAY(gdk), False); // what the program has asked for is on the screen
        XImage* img = XGetImage(probe, DefaultRootWindow(probe), px, py, 1, 1, AllPlanes, ZPixmap);
        if (!img)
            return false;
        bool seen = near(pixel_of(img, 0, 0), want);
        XDestroyImage(img);
        if (!seen)
            return false;
        web_at_sight = web_processes() > 0;
        shown = XGetImage(probe, DefaultRootWindow(probe), 0, 0, before->width, before->height, AllPlanes, ZPixmap);
        return true;
    }, 30s)) << "the dimmed frozen display never showed";
    XCloseDisplay(probe);
    EXPECT_FALSE(web_at_sight) << "the dimmed display waited for a web process";
    ASSERT_NE(shown, nullptr);
    std::unique_ptr<XImage, Free> keep_shown(shown);
    // Every pixel of the screen is the grab, dimmed.
    int wrong = 0;
    for (int y = 0; y < before->height; y += 7)
        for (int x = 0; x < before->width; x += 7)
            if (!near(pixel_of(shown, x, y), dimmed(rgb(x, y))))
                ++wrong;
    EXPECT_EQ(wrong, 0) << "pixels differing from the dimmed grab";
    // From now until the page has taken over, the screen stays as it is.
    Watch watch(px, py, want);
    ASSERT_TRUE(pump_until([&] { return watch.seen(); }));

    // The page loads behind, is revealed and holds the keyboard; the stand-in is gone.
    ASSERT_TRUE(pump_until([&] { return seq() != 0 && page_on_top(px, py); }, 30s)) << "the page never took over";
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay()->gtk_window()); }));
    ASSERT_TRUE(pump_until([&] { return own_windows_shown() == 1; })) << "a stand-in stayed on the screen";
    watch.stop();
    EXPECT_EQ(watch.changes(), 0) << "the screen changed at the hand-over";

    // A drag and Enter, as ever.
    xdotool({"mousemove", "300", "300", "mousedown", "1", "mousemove", "500", "420", "mousemove", "700", "550",
             "mouseup", "1"});
    ASSERT_TRUE(pump_until([&] {
        return eval_async(overlay()->web_view(), "return !!document.querySelector('.snip.edit');") == true;
    }));
    confirm_region();
}

TEST_F(FirstUse, EscapeWhileThePageLoadsEndsTheSessionAndLeavesNoWindow) {
    xdotool({"mousemove", "100", "1000"});
    ASSERT_FALSE(overlay());
    xdotool({"key", "alt+a"});
    // The stand-in is on the screen and holds the keyboard while no page is shown.
    ASSERT_TRUE(pump_until([&] {
        return own_windows_shown() >= 1 && !(overlay() && gtk_widget_get_mapped(GTK_WIDGET(overlay()->gtk_window())));
    }, 30s));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    ASSERT_TRUE(pump_until([&] {
        GdkDevice* keyboard = gdk_seat_get_keyboard(seat);
        return keyboard && gdk_display_device_is_grabbed(gdk_display_get_default(), keyboard);
    }));
    ASSERT_FALSE(overlay() && gtk_widget_get_mapped(GTK_WIDGET(overlay()->gtk_window()))) << "the page was too quick";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pump_until([&] { return !app->action_targets().flags.snip_active && seq() == 0; }))
        << "Escape did not end the session";
    ASSERT_TRUE(pump_until([&] { return own_windows_shown() == 0; })) << "a window stayed";
    // The page still loading behind never comes up for the ended session.
    if (HostWindow* w = overlay()) {
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(w->web_view()); }));
        EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())));
    }
    EXPECT_EQ(own_windows_shown(), 0);
}

TEST_F(FirstUse, ADragMadeBeforeThePageShowsBecomesItsSelection) {
    xdotool({"mousemove", "100", "1000"});
    ASSERT_FALSE(overlay());
    xdotool({"key", "alt+a"});
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    ASSERT_TRUE(pump_until([&] {
        GdkDevice* pointer = gdk_seat_get_pointer(seat);
        return own_windows_shown() >= 1 && pointer && gdk_display_device_is_grabbed(gdk_display_get_default(), pointer);
    }, 30s)) << "no stand-in holds the pointer";
    ASSERT_FALSE(overlay() && gtk_widget_get_mapped(GTK_WIDGET(overlay()->gtk_window()))) << "the page was too quick";
    xdotool({"mousemove", "300", "300", "mousedown", "1", "mousemove", "500", "420", "mousemove", "700", "550",
             "mouseup", "1"});
    ASSERT_TRUE(pump_until([&] { return overlay() && gtk_widget_get_mapped(GTK_WIDGET(overlay()->gtk_window())); },
                           30s));
    ASSERT_TRUE(pump_until([&] {
        return eval_async(overlay()->web_view(), "return !!document.querySelector('.snip.edit');") == true;
    })) << "the drag was lost";
    confirm_region();
}

} // namespace
