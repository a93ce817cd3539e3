// Points to pixels and the display that holds a rectangle.
#include "capture/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kr;
using namespace kr::capture;

// Products of 0.4, 0, -5 and NaN end at the floor of 1, while 6e9 and infinity meet the ceiling.
// 4294967294.6 rounds to exactly 4294967295, which the >= comparison catches before the cast.
TEST(PixelSize, RoundsHalfAwayFromZeroNeverBelowOneAndSaturates) {
    const struct {
        double points, scale;
        std::uint32_t pixels;
    } rows[] = {
        {0.2, 2, 1},         // a sliver still asks for a pixel
        {100.25, 2, 201},    // 200.5 rounds up
        {50, 2, 100},
        {0.25, 2, 1},        // 0.5 rounds away from zero
        {1.24, 1, 1},
        {0, 1, 1},
        {-5, 1, 1},
        {std::nan(""), 2, 1},
        {3e9, 2, 4294967295u},
        {std::numeric_limits<double>::infinity(), 1, 4294967295u},
        {4294967294.6, 1, 4294967295u},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pixel_size(r.points, r.scale), r.pixels) << r.points << " x " << r.scale;
}

// The three rectangles touch without overlapping, so with half-open edges a point lies in one
// display at most and the expected index does not hang on their order.
TEST(DisplayAt, SharedEdgeBelongsToTheRightOrLowerDisplay) {
    // Two halves of a 1920 x 1080 screen, and a display below the left one.
    std::vector<PixelRect> displays{{0, 0, 960, 1080}, {960, 0, 960, 1080}, {0, 1080, 960, 600}};
    // At scale 2 the same pixels span half as many points: the shared edge at pixel 960 falls at
    // 480, and the screen ends at 960. A NaN centre fails the comparisons and so meets no display.
    const struct {
        double scale, cx, cy;
        std::optional<std::size_t> display;
    } rows[] = {
        {1, 959.999, 10, 0}, {1, 960, 10, 1},      {1, 0, 0, 0},      {1, 1919.9, 1079.9, 1},
        {1, 1920, 10, std::nullopt},               {1, -0.1, 10, std::nullopt},
        {1, 100, 1080, 2},   {1, 100, 1679.9, 2},  {1, 100, 1680, std::nullopt},
        {2, 480, 10, 1},     {2, 479.9, 10, 0},    {2, 960, 10, std::nullopt},
        {1, std::nan(""), 10, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(display_at(displays, r.scale, r.cx, r.cy), r.display) << r.cx << "," << r.cy << " @" << r.scale;
}

// In the shared-edge row the centre is 940 + 20 = 960, so the source runs from 960 to 980. In the
// last row the centre (1910, 1070) is still on the second display, and clipping at 1920 and 1080
// leaves 30 by 30 pixels.
TEST(PlanGrab, ImageSizeFollowsPixelRuleAndSourceStaysOnItsDisplay) {
    std::vector<PixelRect> displays{{0, 0, 960, 1080}, {960, 0, 960, 1080}};
    const struct {
        Rect rect;
        double scale;
        PixelRect image, source;
    } rows[] = {
        {{10, 20, 100.25, 50}, 2, {20, 40, 201, 100}, {20, 40, 201, 100}},
        {{10, 20, 0.2, 0.2}, 2, {20, 40, 1, 1}, {20, 40, 1, 1}},
        // Centre on the shared edge: the right display, so the left part is not read.
        {{940, 100, 40, 20}, 1, {940, 100, 40, 20}, {960, 100, 20, 20}},
        // Reaching past the screen's right edge.
        {{1890, 1050, 40, 40}, 1, {1890, 1050, 40, 40}, {1890, 1050, 30, 30}},
    };
    for (const auto& r : rows) {
        auto plan = plan_grab(r.rect, displays, r.scale);
        // The plan is dereferenced below, so a failure has to end the test here.
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->image, r.image) << r.rect.x;
        EXPECT_EQ(plan->source, r.source) << r.rect.x;
    }
}

TEST(PlanGrab, CentreOffEveryDisplayIsAnError) {
    std::vector<PixelRect> displays{{0, 0, 1920, 1080}};
    // The centres are (1925, 5), (-20, -20) and (5, 1080). The first and last rectangles do
    // overlap the display, but only the centre counts, and 1080 is the bottom edge, which lies
    // outside.
    for (Rect r : {Rect{1900, 0, 50, 10}, Rect{-30, -30, 20, 20}, Rect{0, 1075, 10, 10}}) {
        auto plan = plan_grab(r, displays, 1);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), "rect not on any display");
    }
}

#include "capture/testing/xsettings_blob.h"

namespace {
using kr::capture::testing::xsettings_blob;
}

TEST(XSettingsInt, FindsTheNamedIntegerPastOtherSettingsAndRejectsBrokenBlobs) {
    const std::string two = xsettings_blob({{"Net/ThemeName", std::string("Adwaita")},
                                            {"Gdk/UnscaledDPI", 98304},
                                            {"Gdk/WindowScalingFactor", 2}});
    // In the XSETTINGS layout the setting count follows eight bytes of byte order, padding and
    // serial. The last row keeps those eight and appends 0x7fffffff in little-endian order with no
    // settings behind it.
    const struct {
        const char* what;
        std::string blob;
        std::optional<std::int32_t> value;
    } rows[] = {
        {"after a string and an integer", two, 2},
        {"big-endian manager", xsettings_blob({{"Gdk/WindowScalingFactor", 3}}, true), 3},
        {"absent", xsettings_blob({{"Xft/DPI", 96}}), std::nullopt},
        {"a string of that name is no integer", xsettings_blob({{"Gdk/WindowScalingFactor", std::string("2")}}),
         std::nullopt},
        {"cut short", two.substr(0, two.size() - 2), std::nullopt},
        {"empty", "", std::nullopt},
        {"count larger than the blob", xsettings_blob({}).substr(0, 8) + std::string("\xff\xff\xff\x7f", 4), std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(xsettings_int(r.blob, "Gdk/WindowScalingFactor"), r.value) << r.what;
}
