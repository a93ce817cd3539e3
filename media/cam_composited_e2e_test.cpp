// The bubble under a compositing manager: a window with alpha and the soft shadow, the margin transparent.
#include "cam_capture.h"
#include "cam_panel.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "testing/x_desktop.h"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// Handed to the spawned compositor, which finds the X display through the inherited DISPLAY
// variable.
extern char** environ;

namespace cvm {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace x_desktop;



// Started and stopped by its process id.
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
    // A successful spawn does not mean compositing has begun; owning this selection is how a
    // manager for screen 0 announces itself.
    bool running() {
        return m_pid > 0 && XGetSelectionOwner(xdpy(), XInternAtom(xdpy(), "_NET_WM_CM_S0", False)) != None;
    }

  private:
    pid_t m_pid = 0;
};

// Lists one permitted camera but never delivers a frame, so the test sees the bubble without any
// camera picture.
struct OneCamera : CamCapture {
    std::vector<CamDevice> devices() override { return {{"cam", "Camera"}}; }
    std::string default_device() override { return "cam"; }
    CamAccess access() override { return CamAccess::Granted; }
    void set_sinks(CamSinks) override {}
    void start(const std::string&) override {}
    void push_look(const CamLook&) override {}
    void set_output_size(int, int) override {}
    void stop() override {}
    void pick_edges() override {}
    void pick_at(double, double) override {}
};

TEST(CamComposited, AlphaWindowWithASoftShadowAndATransparentMargin) {
    gtk_init(nullptr, nullptr);
    set_cam_capture(std::make_unique<OneCamera>());
    // Lives on the stack, so the compositor is stopped and reaped even when an ASSERT leaves the
    // test early.
    Compositor compositor;
    ASSERT_TRUE(pump_until([&] { return compositor.running(); }));

    // A white window behind the bubble, so the shadow and the margin can be seen.
    GtkWidget* back = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(back), FALSE);
    gtk_window_move(GTK_WINDOW(back), 200, 100);
    gtk_window_set_default_size(GTK_WINDOW(back), 400, 400);
    // Returning TRUE stops GTK from drawing its themed background over the white.
    g_signal_connect(back, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         cairo_set_source_rgb(cr, 1, 1, 1);
                         cairo_paint(cr);
                         return TRUE;
                     }),
                     nullptr);
    gtk_widget_show_all(back);
    // This spot lies inside the future bubble window, so it must be white beforehand for the later
    // margin check to mean anything.
    ASSERT_TRUE(pump_until([] { return pixel(290, 190) == std::array<int, 3>{255, 255, 255}; }));

    // Bubble 300..500 × 200..400, window 286..514 × 186..414.
    Json look = look_to_json(CamLook{});
    look["x"] = 0.5;
    look["y"] = 0.5;
    Json req{{"look", look}, {"bx", 0}, {"by", 0}, {"bw", 800}, {"bh", 600}, {"labels", Json::object()}};
    char* reply = cam_show(req.dump().c_str());
    EXPECT_STREQ(reply, R"({"ok":true})");
    std::free(reply);
    ASSERT_TRUE(pump_until([] { return cam_window() && gtk_widget_get_mapped(cam_window()); }));
    EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(cam_window())), 32);
    // Just below the bubble: the shadow darkens the white window; the margin's corner stays white.
    EXPECT_TRUE(pump_until([] {
        // Four pixels below the bubble's edge at y 400. The upper bound proves there is a shadow,
        // the lower one that it is soft and not solid.
        auto below = pixel(400, 404);
        return below[0] < 245 && below[0] > 120;
    })) << pixel(400, 404)[0];
    // Three pixels in from the window's corner at 286, 186: still inside the window, so white here
    // means the margin is see-through.
    EXPECT_EQ(pixel(289, 189), (std::array<int, 3>{255, 255, 255}));
    EXPECT_LT(pixel(400, 300)[0], 60) << "the picture";
    cam_hide();
    gtk_widget_destroy(back);
}

} // namespace
} // namespace cvm
