// Display queries and the input box with several displays: the test desktop's one screen is split into
// RandR monitors (xrandr --setmonitor), which the display queries read from the X server.
//
//   +--------+--------+
//   |   TL   |   TR   |     each 960 x 540; the lower right quarter belongs to no display
//   +--------+--------+
//   |   BL   |
//   +--------+
#include "windows/monitors.h"

#include "e2e/harness.h"
#include "lib/application.h"
#include "windows/testing/split_screen.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using kr::testing::sh;
using namespace std::chrono_literals;

namespace {


class Displays : public kr::testing::SplitScreenTest {
  protected:
    static void SetUpTestSuite() {
        // Each geometry is width in pixels/millimetres x height in pixels/millimetres, then the
        // offset: "960/254x540/143+960+0" is 960 x 540 pixels with its left edge at x = 960.
        split({{"TL", "960/254x540/143+0+0"}, {"TR", "960/254x540/143+960+0"}, {"BL", "960/254x540/143+0+540"}});
    }

    // Opens or reopens the input box and answers its outer frame. The window is looked up again on
    // each pass, since it may not exist yet; when none turns up the rectangle stays all zero, and
    // the caller's position checks fail.
    GdkRectangle open_input() {
        open_window(*app, WindowKind::Input, std::nullopt);
        HostWindow* w = nullptr;
        pump_until([&] {
            w = app->host().find("input");
            return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
        });
        GdkRectangle r{};
        if (!w)
            return r;
        // Being mapped says nothing about the final position: the loop runs a little longer so
        // that moves still under way reach GDK before the frame is read.
        pump_for(150ms);
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &r);
        return r;
    }
};

} // namespace

TEST_F(Displays, EachDisplayIsListedWithItsPhysicalGeometry) {
    auto list = list_monitors();
    ASSERT_EQ(list.size(), 3u);
    const struct {
        const char* name;
        int x, y;
    } rows[] = {{"TL", 0, 0}, {"TR", 960, 0}, {"BL", 0, 540}};
    // Rows are compared by index, so this also checks that the list keeps the order TL, TR, BL.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].name, rows[i].name);
        EXPECT_EQ(list[i].x, rows[i].x) << rows[i].name;
        EXPECT_EQ(list[i].y, rows[i].y) << rows[i].name;
        EXPECT_EQ(list[i].width, 960u);
        EXPECT_EQ(list[i].height, 540u);
        EXPECT_EQ(list[i].scale, 1.0);
    }
}

TEST_F(Displays, TheCursorOnARightOrBottomEdgeBelongsToTheNextDisplay) {
    const struct {
        int x, y;
        const char* display;
    } rows[] = {
        {0, 0, "TL"},      {959, 10, "TL"},   {960, 10, "TR"},  {1919, 539, "TR"}, {10, 539, "TL"},
        {10, 540, "BL"},   {959, 1079, "BL"}, {960, 540, "TL"}, // the corner of the uncovered quarter: no
                                                                // display, so the main one
        {1500, 800, "TL"},                                      // inside the uncovered quarter
    };
    for (const auto& r : rows) {
        mouse(r.x, r.y);
        auto cm = cursor_and_monitor(*app);
        EXPECT_EQ(cm.x, r.x);
        EXPECT_EQ(cm.y, r.y);
        ASSERT_TRUE(cm.monitor) << r.x << "," << r.y;
        EXPECT_EQ(cm.monitor->name, r.display) << r.x << "," << r.y;
    }
    mouse(1500, 800);
    // The fallback to the main display belongs to cursor_and_monitor; the plain point query
    // answers none for the same spot.
    EXPECT_FALSE(monitor_at_point(*app, 1500, 800)) << "no display holds the point itself";
}

TEST_F(Displays, AWorkerThreadGetsItsAnswerFromTheMainThread) {
    mouse(1000, 100);
    CursorAndMonitor cm;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        cm = cursor_and_monitor(*app);
        done = true;
    });
    // The main loop must run while the worker waits, because its query is answered there. Joining
    // first would block the thread that has to answer.
    pump_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(cm.monitor);
    EXPECT_EQ(cm.monitor->name, "TR");
}

TEST_F(Displays, TheInputBoxOpensCentredOnTheCursorsDisplay) {
    mouse(1200, 100);
    GdkRectangle r = open_input();
    // The box is 440 x 140, so on TR it starts at 960 + 260 = 1220 across and 200 down.
    EXPECT_EQ(r.x, 960 + (960 - 440) / 2);
    EXPECT_EQ(r.y, (540 - 140) / 2);
}

TEST_F(Displays, AReopenedInputBoxMovesOnlyWhenTheCursorIsOnAnotherDisplay) {
    mouse(100, 100);
    GdkRectangle r = open_input();
    // The centred position on TL: (960 - 440) / 2 = 260 and (540 - 140) / 2 = 200. The later steps
    // are measured against it.
    ASSERT_EQ(r.x, 260);
    ASSERT_EQ(r.y, 200);
    HostWindow* w = app->host().find("input");
    gtk_window_move(w->gtk_window(), 300, 250); // the user drags it
    pump_for(150ms);

    mouse(700, 400); // elsewhere on the same display
    r = open_input();
    EXPECT_EQ(r.x, 300) << "left where the user put it";
    EXPECT_EQ(r.y, 250);

    mouse(100, 700); // the display below
    r = open_input();
    // Centred again, now on BL, whose top edge is at 540: the y position becomes 740.
    EXPECT_EQ(r.x, 260);
    EXPECT_EQ(r.y, 540 + 200);
    // Still one label after three openings: the same window was reused.
    EXPECT_EQ(app->host().labels().size(), 1u);
}
