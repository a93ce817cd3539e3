/*
 * Checks countdown_position on its own: a table of display layouts and cursor points goes in, and
 * the window's expected top-left point is compared, with no real display involved.
 */
#include "countdown/countdown.h"

#include <gtest/gtest.h>

using namespace kr;

namespace {

// Position and size are in physical pixels, unlike the cursor and result points, which are
// logical: x 960 at scale 2 is logical 480.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale = scale;
    return m;
}

TEST(Countdown, TheWindowSits96PointsLeftOfTheRightEdgeAnd40BelowTheTopOfTheCursorsDisplay) {
    const std::vector<MonitorInfo> single = {monitor(0, 0, 1920, 1080, 1)};
    // Physical 1920 x 1080 split in two at scale 2: logical 0..480 and 480..960.
    const std::vector<MonitorInfo> split = {monitor(0, 0, 960, 1080, 2), monitor(960, 0, 960, 1080, 2)};
    // The second display's right edge is 1920 + 1280 = 3200, so x is 3200 - 96 = 3104; its top at
    // -200 gives y -200 + 40 = -160.
    const std::vector<MonitorInfo> offset = {monitor(0, 0, 1920, 1080, 1), monitor(1920, -200, 1280, 1024, 1)};
    struct Case {
        const char* name;
        std::vector<MonitorInfo> monitors;
        Point cursor;
        Point at;
    };
    // Right edges are exclusive: x 480 already counts as the right display, whose own edge gives
    // 960 - 96 = 864.
    const Case cases[] = {
        {"one display", single, {100, 100}, {1824, 40}},
        {"second display at scale 2", split, {700, 10}, {864, 40}},
        {"first display at scale 2", split, {10, 500}, {384, 40}},
        {"the right edge belongs to the next display", split, {480, 0}, {864, 40}},
        {"a display above the first one's top", offset, {2000, -100}, {3104, -160}},
        {"cursor outside every display", split, {961, 10}, {40, 40}},
        {"no displays", {}, {10, 10}, {40, 40}},
    };
    for (const auto& c : cases) {
        const Point p = countdown_position(c.monitors, c.cursor);
        EXPECT_EQ(p.x, c.at.x) << c.name;
        EXPECT_EQ(p.y, c.at.y) << c.name;
    }
}

} // namespace
