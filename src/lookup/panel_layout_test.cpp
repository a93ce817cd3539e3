// The panel's placement beside the cursor or a named line, and what a resize moves: one table each.
#include "lookup/panel_layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kr {
namespace {

// Position and size are in physical pixels; the scale defaults to 1, where pixels and points
// agree.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale = scale;
    return m;
}

// With the margins taken off, a 360 by 220 panel here has its left edge between 8 and 1552, and
// its bottom may reach 1072.
const MonitorInfo kFullHd = monitor(0, 0, 1920, 1080);

struct PlaceCase {
    // Printed when the row fails, so it words the broken behaviour and not the expected one.
    const char* fault;
    Point cursor;
    std::optional<MonitorInfo> monitor;
    // Empty means the band comes from the cursor: 8 above it to 12 below.
    std::optional<PanelBand> anchor;
    Point expected;
};

TEST(PanelPlacement, EachCaseLandsWhereTheRuleSays) {
    // The narrow rows straddle the point where clamping becomes possible: at 376 points the lowest
    // and highest left edges are both 8, at 375 the highest is 7 and the left margin is used
    // instead. In the 300-point-high row the band is 142 to 162, so below ends at 386 and above
    // starts at -82; the top is then 300 - 8 - 220 = 72. In the scale-2 rows the cursor is already
    // in points and only the monitor is in pixels.
    const PlaceCase cases[] = {
        {"not 12 right of the cursor and 4 below its band", {500, 500}, kFullHd, {}, {512, 516}},
        {"covers the cursor near the bottom instead of opening above it",
         {500, 1000},
         kFullHd,
         {},
         {512, 768}},
        {"right edge not kept 8 inside the monitor", {1915, 500}, kFullHd, {}, {1552, 516}},
        {"left edge not kept 8 inside the monitor", {-50, 500}, kFullHd, {}, {8, 516}},
        {"neither below nor above fits: not as low as fits",
         {500, 150},
         monitor(0, 0, 1920, 300),
         {},
         {512, 72}},
        {"too short a monitor pushes the panel above its top margin",
         {500, 100},
         monitor(0, 0, 1920, 200),
         {},
         {512, 30}},
        {"a caller's line is not kept clear", {500, 100}, kFullHd, PanelBand{600, 640}, {512, 644}},
        {"a caller's line near the bottom is covered", {500, 100}, kFullHd, PanelBand{900, 960}, {512, 676}},
        {"a monitor narrower than 376 points crashes or misplaces",
         {100, 500},
         monitor(0, 0, 300, 1080),
         {},
         {8, 516}},
        {"a monitor of 375 points does not keep the left margin",
         {300, 500},
         monitor(0, 0, 375, 1080),
         {},
         {8, 516}},
        {"a monitor of exactly 376 points does not fit the panel",
         {300, 500},
         monitor(0, 0, 376, 1080),
         {},
         {8, 516}},
        {"the second monitor's left edge is ignored",
         {1921, 500},
         monitor(1920, 0, 1280, 1024),
         {},
         {1933, 516}},
        {"the second monitor's right edge is ignored",
         {3190, 500},
         monitor(1920, 0, 1280, 1024),
         {},
         {2832, 516}},
        {"a lower second monitor's bottom is measured from the screen top",
         {2500, 1370},
         monitor(1920, 400, 1280, 1024),
         {},
         {2512, 1138}},
        {"physical pixels are not turned into points at scale 2",
         {1000, 1070},
         monitor(0, 0, 3840, 2160, 2),
         {},
         {1012, 838}},
        {"a scale-2 second monitor starts at its physical left edge",
         {1930, 300},
         monitor(3840, 0, 3840, 2160, 2),
         {},
         {1942, 316}},
        {"no monitor known: not the fixed spot", {500, 500}, std::nullopt, {}, {200, 200}},
    };
    for (const auto& c : cases) {
        const PanelSpot spot = place_lookup_panel(c.cursor, c.monitor, c.anchor);
        EXPECT_DOUBLE_EQ(spot.at.x, c.expected.x) << c.fault;
        EXPECT_DOUBLE_EQ(spot.at.y, c.expected.y) << c.fault;
        // A placement must exist exactly when a monitor was given, so the fixed spot is never
        // recorded as one.
        EXPECT_EQ(spot.placement.has_value(), c.monitor.has_value()) << c.fault;
        if (spot.placement) {
            EXPECT_DOUBLE_EQ(spot.placement->x, c.expected.x) << c.fault;
            EXPECT_DOUBLE_EQ(spot.placement->y, c.expected.y) << c.fault;
            // The distances are written out because the constants are local to the implementation
            // file; a change there has to be repeated here.
            const PanelBand band = c.anchor ? *c.anchor : PanelBand{c.cursor.y - 8, c.cursor.y + 12};
            EXPECT_EQ(spot.placement->band, band) << c.fault;
        }
    }
}

struct ResizeCase {
    const char* fault;
    double height;
    // At scale 2 these are twice the points in the placement, so 1024 stands for 512.
    std::optional<Point> position; // pixels
    std::optional<MonitorInfo> monitor;
    std::optional<PanelPlacement> placement;
    double expected_height;
    std::optional<Point> expected_move; // points
    // Empty when the row expects the panel to count as moved by the user, or when it had no
    // placement to begin with.
    std::optional<PanelPlacement> expected_placement;
};

TEST(PanelResize, EachCaseResizesAndMovesAsTheRuleSays) {
    // The band of a cursor at y 500, with the top 4 below it at 516.
    const PanelPlacement placed{{492, 512}, 512, 516};
    // The same band after growing to 560: neither side has room, so the top is 1080 - 8 - 560 =
    // 512. The band stays as it was, since later resizes start from it.
    const PanelPlacement low{{492, 512}, 512, 512};
    // Equal to the scale-1 placement because placements are kept in points.
    const PanelPlacement placed_at_2{{492, 512}, 512, 516};
    // Rows with an offset of 1.9 and of 3 sit on either side of the 2-point tolerance. The dragged
    // panel that grows to 560 still moves up, but only to stay on the monitor: it keeps its own x
    // of 515 and loses its placement. At 559.5 the wanted top is 512.5, half a point from 512, so
    // nothing moves. In the last row the sums are in pixels: 2160 - 16 - 1120 = 1024, which is 512
    // points.
    const ResizeCase cases[] = {
        {"50 is not raised to 96, or a move happens for nothing",
         50,
         Point{512, 516},
         kFullHd,
         placed,
         96,
         {},
         placed},
        {"a negative height is not raised to 96", -5, Point{512, 516}, kFullHd, placed, 96, {}, placed},
        {"900 is not cut to 560 and moved up to fit", 900, Point{512, 516}, kFullHd, placed, 560,
         Point{512, 512}, low},
        {"a panel dragged by 3 points is moved back",
         900,
         Point{515, 516},
         kFullHd,
         placed,
         560,
         Point{515, 512},
         {}},
        {"a panel dragged by 3 points down is moved back",
         300,
         Point{512, 519},
         kFullHd,
         placed,
         300,
         {},
         {}},
        {"1.9 points off still counts as moved by the user", 900, Point{513.9, 517.9}, kFullHd, placed, 560,
         Point{512, 512}, low},
        {"a change under 1 point moves the panel", 559.5, Point{512, 512}, kFullHd, low, 559.5, {}, low},
        {"an unreadable position moves the panel or forgets its place",
         900,
         {},
         kFullHd,
         placed,
         560,
         {},
         placed},
        {"an unknown monitor moves the panel or forgets its place",
         900,
         Point{512, 516},
         {},
         placed,
         560,
         {},
         placed},
        {"without a placement the panel runs off the monitor's bottom",
         96,
         Point{100, 1000},
         kFullHd,
         {},
         96,
         Point{100, 976},
         {}},
        {"without a placement a panel that fits is moved", 96, Point{100, 100}, kFullHd, {}, 96, {}, {}},
        {"without a placement a tall panel is pushed above the top margin",
         560,
         Point{100, 300},
         monitor(0, 0, 1920, 500),
         {},
         560,
         Point{100, 30},
         {}},
        {"pixels are compared to points at scale 2", 900, Point{1024, 1032}, monitor(0, 0, 3840, 2160, 2),
         placed_at_2, 560, Point{512, 512}, low},
        {"a moved panel at scale 2 is kept on screen in the wrong units",
         560,
         Point{1030, 1032},
         monitor(0, 0, 3840, 2160, 2),
         placed_at_2,
         560,
         Point{515, 512},
         {}},
    };
    for (const auto& c : cases) {
        const PanelResize r = resize_panel(c.height, c.position, c.monitor, c.placement);
        EXPECT_DOUBLE_EQ(r.height, c.expected_height) << c.fault;
        EXPECT_EQ(r.move_to.has_value(), c.expected_move.has_value()) << c.fault;
        // Both must be present before they are dereferenced; a mismatch has already been reported
        // by the check above, and the loop goes on to the placement.
        if (r.move_to && c.expected_move) {
            EXPECT_DOUBLE_EQ(r.move_to->x, c.expected_move->x) << c.fault;
            EXPECT_DOUBLE_EQ(r.move_to->y, c.expected_move->y) << c.fault;
        }
        // Compares whole optionals, so it covers a forgotten placement as well as a changed band
        // or top-left.
        EXPECT_EQ(r.placement, c.expected_placement) << c.fault;
    }
}

// Works on the process-wide slot itself; the second take also shows that it is left empty for
// whatever runs next.
TEST(PanelSlots, TheAnchorServesOneShowOnly) {
    set_panel_anchor(PanelBand{10, 20});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(take_panel_anchor(), (PanelBand{10, 20}));
    EXPECT_EQ(take_panel_anchor(), std::nullopt) << "a second show reused the line";
}

} // namespace
} // namespace kr
