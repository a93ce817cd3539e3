// Display queries, the input box and panel frames at a window scale of 2 (GDK_SCALE=2 in this test's
// environment), with the screen split into a left and a right display. X counts physical pixels; the
// program places windows in logical points.
#include "windows/monitors.h"

#include "e2e/harness.h"
#include "lib/application.h"
#include "windows/panels.h"
#include "windows/testing/split_screen.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>

#include <cstdlib>

using namespace kr;
using namespace kr::e2e;
using kr::testing::sh;
using namespace std::chrono_literals;

namespace {

// The window's frame on the X screen, in physical pixels.
GdkRectangle physical_frame(HostWindow* w) {
    // The window must be realized, as there is no X window to ask before that.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    Display* d = GDK_WINDOW_XDISPLAY(gdk);
    int x = 0, y = 0;
    Window child;
    // Translates the window's own corner (0, 0) to the root. The x and y in its attributes would
    // be relative to its parent, which is the window manager's frame once the window has been
    // reparented.
    XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XWindowAttributes a{};
    XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a);
    return {x, y, a.width, a.height};
}

class HiDpi : public kr::testing::SplitScreenTest {
  protected:
    static void SetUpTestSuite() {
        // GDK reads the variable when it opens the display, so it has to come from the
        // environment; setting it here could be too late.
        ASSERT_STREQ(std::getenv("GDK_SCALE"), "2");
        // Two displays of 960 by 1080 pixels, the right one starting at 960. At scale 2 each is
        // 480 by 540 points, the numbers the tests below count with.
        split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}});
    }
    // Returns what the last look found: null when no window has the label by the end of the wait.
    HostWindow* mapped(const std::string& label) {
        HostWindow* w = nullptr;
        pump_until([&] {
            w = app->host().find(label);
            return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
        });
        // The window manager may still move or resize a window just after it is mapped.
        pump_for(150ms);
        return w;
    }
};

} // namespace

TEST_F(HiDpi, DisplaysAreDescribedInPhysicalPixelsWithTheirScale) {
    auto list = list_monitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "L");
    EXPECT_EQ(list[1].name, "R");
    EXPECT_EQ(list[1].x, 960);
    EXPECT_EQ(list[1].y, 0);
    for (const auto& m : list) {
        EXPECT_EQ(m.width, 960u);
        EXPECT_EQ(m.height, 1080u);
        EXPECT_EQ(m.scale, 2.0);
    }
}

TEST_F(HiDpi, TheCursorIsInLogicalPointsAndEdgesFollowTheLogicalRectangles) {
    // Points are half the pixels: 958 gives 479, still left of the border at 480, and 1078 gives
    // 539, still above the bottom edge at 540.
    const struct {
        int px, py; // physical, as xdotool moves the pointer
        double x, y;
        const char* display;
    } rows[] = {
        {1000, 600, 500, 300, "R"},
        {958, 10, 479, 5, "L"},
        {960, 10, 480, 5, "R"}, // the left display's right edge is the right display's
        {0, 1078, 0, 539, "L"},
    };
    for (const auto& r : rows) {
        mouse(r.px, r.py);
        auto cm = cursor_and_monitor(*app);
        EXPECT_DOUBLE_EQ(cm.x, r.x) << r.px;
        EXPECT_DOUBLE_EQ(cm.y, r.y) << r.py;
        ASSERT_TRUE(cm.monitor);
        EXPECT_EQ(cm.monitor->name, r.display) << r.px << "," << r.py;
    }
}

TEST_F(HiDpi, TheInputBoxIsCentredOnTheCursorsDisplayInLogicalPoints) {
    // Pixel 1500 is point 750, which lies on the right display.
    mouse(1500, 300);
    open_window(*app, WindowKind::Input, std::nullopt);
    HostWindow* w = mapped("input");
    ASSERT_NE(w, nullptr);
    GdkRectangle logical{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &logical);
    // The right display starts at 480 and is 480 wide, so a box of 440 leaves 20 on each side and
    // starts at 500; from the top it is (540 - 140) / 2 = 200.
    EXPECT_EQ(logical.x, 480 + (480 - 440) / 2);
    EXPECT_EQ(logical.y, (540 - 140) / 2);
    GdkRectangle physical = physical_frame(w);
    EXPECT_EQ(physical.width, 880) << "440 points at scale 2";
    EXPECT_EQ(physical.height, 280);
}

TEST_F(HiDpi, APanelFrameIsSetInLogicalPoints) {
    WindowOptions o;
    o.label = "recframe";
    o.url = "index.html?view=input";
    o.title = "recframe";
    // Created hidden, so that it is already a panel when it is first shown.
    o.visible = false;
    HostWindow* w = app->host().create_window(o);
    ASSERT_NE(w, nullptr);
    app->platform().convert_to_panel(*w, PanelKind::FloatPanel);
    ASSERT_TRUE(app->platform().show_window_or_panel(*w, false));
    ASSERT_NE(mapped("recframe"), nullptr);
    ASSERT_TRUE(app->platform().set_window_frame(*w, {100, 120, 300, 180}));
    GdkRectangle p{};
    // Polled, since the X server and the window manager apply a new frame some time after the
    // request. The expected numbers are the frame above times 2.
    EXPECT_TRUE(pump_until(
        [&] {
            p = physical_frame(w);
            return p.x == 200 && p.y == 240 && p.width == 600 && p.height == 360;
        },
        3s))
        << p.x << "," << p.y << " " << p.width << "x" << p.height;
}
