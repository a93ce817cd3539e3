// The popup beside the pointer on a desktop split into two displays (xrandr --setmonitor), at the scale the
// test runs with (1, and 2 under GDK_SCALE=2): the placement rule per display, and the real window there.
//
//   +---------+---------+
//   |    L    |    R    |     each 960 x 1080 pixels
//   +---------+---------+
#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "clips/clips.h"
#include "clips/popup.h"
#include "windows/testing/split_screen.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

class PopupDisplays : public kr::testing::SplitScreenTest {
protected:
    static void SetUpTestSuite() { split({{"L", "960/254x1080/286+0+0"}, {"R", "960/254x1080/286+960+0"}}); }
    void SetUp() override {
        fresh_xdg_dirs("popup-displays");
        SplitScreenTest::SetUp();
        ASSERT_TRUE(register_clip_commands(*app));
    }
    static int scale() {
        GdkDisplay* d = gdk_display_get_default();
        return d ? gdk_monitor_get_scale_factor(gdk_display_get_monitor(d, 0)) : 1;
    }
};

struct Row {
    const char* name;
    int mouse_x, mouse_y; // pixels
    Point at_scale_1, at_scale_2;
};
const Row kRows[] = {
    {"right edge of R", 1900, 100, {1492, 116}, {532, -482}},
    {"right edge of L stays on L", 950, 100, {532, 116}, {52, -482}},
    {"near the bottom of R opens above", 1000, 1000, {1012, 468}, {512, -32}},
    {"left margin of R", 966, 100, {978, 116}, {495, -482}},
    // Where the window manager lets a window stand at either scale (it keeps windows below the screen's top).
    {"bottom of R", 1000, 1070, {1012, 538}, {512, 3}},
};

} // namespace

TEST_F(PopupDisplays, ThePopupKeepsToTheDisplayUnderThePointer) {
    const int s = scale();
    ASSERT_TRUE(s == 1 || s == 2);
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.name);
        mouse(r.mouse_x, r.mouse_y);
        const Point want = s == 1 ? r.at_scale_1 : r.at_scale_2;
        Point p;
        EXPECT_TRUE(pump_until([&] {
            p = popup_near_cursor(*app, kPopupWidth, kPopupHeight, kPopupDx, kPopupDy);
            return p.x == want.x && p.y == want.y;
        }, 5s)) << p.x << "," << p.y;
    }
}

TEST_F(PopupDisplays, TheShownWindowSitsWhereTheRuleSays) {
    const int s = scale();
    const Row& r = kRows[4];
    mouse(r.mouse_x, r.mouse_y);
    run_action(*app, ShortcutAction::Clip);
    ASSERT_TRUE(pump_until([&] { return app->action_targets().flags.clip_visible.load(); }, 20s));
    GtkWindow* w = app->host().find("clips")->gtk_window();
    const Point want = s == 1 ? r.at_scale_1 : r.at_scale_2;
    gint x = -1, y = -1;
    EXPECT_TRUE(pump_until([&] {
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gdk, &x, &y);
        return x == int(std::lround(want.x)) && y == int(std::lround(want.y));
    }, 10s)) << x << "," << y;
}
