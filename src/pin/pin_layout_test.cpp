// Placement and sizing of new pins, zoom frames, card sizes, ids and the page's payload.
#include "pin/pin_commands.h"
#include "pin/pins.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace kr;

namespace {

// Checks the calculations behind pin windows: placement, scale, zoom frames, card sizes, ids,
// labels and the JSON sent to the page. Most cases are inputs with results worked out by hand, and
// a PinScreen value supplies the monitor rectangle, its scale and the cursor, so no real window or
// monitor is needed. The id test is the one that shares state, a single PinState used by several
// threads.
PinItem image(std::uint32_t w, std::uint32_t h, double scale) {
    return PinItem{"1", "image", w, h, scale, 1, {}, {}};
}

// An image's base size is its pixels divided by its scale, and the zoom shrinks it to at most 85%
// of the monitor but never enlarges it. For 4000x3000 at scale 2 the base is 2000x1500; 1224/2000
// is 0.612 and 765/1500 is 0.51, so the smaller, 0.51, wins and gives 1020x765.
TEST(PinPlacement, FollowsTheFitAndMarginRules) {
    const PinScreen laptop{Rect{0, 0, 1440, 900}, 2, Point{720, 450}};
    // A given `at` is used as it stands, even when negative. Without one the window is centred on
    // the cursor and then kept 30 points from the top and 8 from the other sides: with the cursor
    // at x 1915 and a width of 200, 1815 becomes 1920 - 8 - 200 = 1712. On the narrow monitor the
    // right limit is 107 and the left limit 108, and the left one wins.
    struct Case {
        const char* what;
        PinItem item;
        PinScreen screen;
        std::optional<Point> at;
        PinPlacement want;
    } cases[] = {
        {"4000x3000 shot at scale 2 with a box, on a 1440x900 monitor: zoom 0.51 at the box corner",
         image(4000, 3000, 2),
         laptop,
         Point{-100, -50},
         {2000, 1500, 0.51, -100, -50, 1020, 765}},
        {"300x200 clipboard image at scale 2: 150x100 centred on the cursor",
         image(300, 200, 2),
         PinScreen{Rect{0, 0, 1440, 900}, 2, Point{500, 400}},
         std::nullopt,
         {150, 100, 1, 425, 350, 150, 100}},
        {"text card 360x160 centred on the cursor",
         PinItem{"1", "text", 0, 0, 1, 1, "x", {}},
         PinScreen{Rect{0, 0, 1920, 1080}, 1, Point{960, 540}},
         std::nullopt,
         {360, 160, 1, 780, 460, 360, 160}},
        {"cursor near the top: 30 points below the monitor top",
         image(200, 100, 1),
         PinScreen{Rect{0, 0, 1920, 1080}, 1, Point{500, 5}},
         std::nullopt,
         {200, 100, 1, 400, 30, 200, 100}},
        {"cursor near the right: 8 points inside",
         image(200, 100, 1),
         PinScreen{Rect{0, 0, 1920, 1080}, 1, Point{1915, 500}},
         std::nullopt,
         {200, 100, 1, 1712, 450, 200, 100}},
        {"cursor near the bottom: 8 points above",
         image(200, 100, 1),
         PinScreen{Rect{0, 0, 1920, 1080}, 1, Point{500, 1079}},
         std::nullopt,
         {200, 100, 1, 400, 972, 200, 100}},
        {"second monitor at an offset",
         image(200, 100, 1),
         PinScreen{Rect{1920, 0, 1280, 1024}, 1, Point{1921, 1}},
         std::nullopt,
         {200, 100, 1, 1928, 30, 200, 100}},
        {"a monitor too narrow for the window: left edge at monitor x + 8",
         PinItem{"1", "text", 0, 0, 1, 1, {}, {}},
         PinScreen{Rect{100, 0, 100, 900}, 1, Point{150, 450}},
         std::nullopt,
         {360, 160, 0.85 * 100 / 360, 108, 450 - 160 * (0.85 * 100 / 360) / 2, 85, 160 * 0.85 * 100 / 360}},
        {"no monitor: fitted to 1440x900 and centred at (720, 450)",
         image(4000, 4000, 1),
         PinScreen{},
         std::nullopt,
         {4000, 4000, 0.85 * 900 / 4000, 720 - 382.5, 450 - 382.5, 765, 765}},
        {"a scale of 0 counts as 0.1", image(30, 20, 0), laptop, Point{0, 0}, {300, 200, 1, 0, 0, 300, 200}},
        {"a zero-sized image keeps zoom 1 (no ratio is a number)",
         image(0, 0, 1),
         laptop,
         Point{1, 2},
         {0, 0, 1, 1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PinPlacement p = place_pin(c.item, c.screen, c.at);
        // The wanted values are themselves computed in floating point, so a tiny difference is
        // allowed.
        EXPECT_NEAR(p.base_w, c.want.base_w, 1e-9);
        EXPECT_NEAR(p.base_h, c.want.base_h, 1e-9);
        EXPECT_NEAR(p.zoom, c.want.zoom, 1e-9);
        EXPECT_NEAR(p.x, c.want.x, 1e-9);
        EXPECT_NEAR(p.y, c.want.y, 1e-9);
        EXPECT_NEAR(p.w, c.want.w, 1e-9);
        EXPECT_NEAR(p.h, c.want.h, 1e-9);
    }
}

TEST(PinScale, ComesFromTheBoxUnlessItsWidthIsZero) {
    const PinScreen screen{Rect{0, 0, 1440, 900}, 2, Point{}};
    EXPECT_DOUBLE_EQ(pin_scale(4000, Rect{0, 0, 2000, 1500}, screen), 2);
    // 300 pixels over a box width of 200 give 1.5, and the monitor's own scale of 3 is ignored.
    EXPECT_DOUBLE_EQ(pin_scale(300, Rect{0, 0, 200, 100}, PinScreen{Rect{}, 3, Point{}}), 1.5);
    // A zero width cannot be divided by, so the monitor's scale is used although the box has a
    // height.
    EXPECT_DOUBLE_EQ(pin_scale(4000, Rect{0, 0, 0, 1500}, screen), 2);
    EXPECT_DOUBLE_EQ(pin_scale(4000, std::nullopt, PinScreen{Rect{}, 1.25, Point{}}), 1.25);
    EXPECT_DOUBLE_EQ(pin_scale(4000, std::nullopt, PinScreen{}), 2); // no monitor
}

TEST(PinZoomFrame, KeepsThePointUnderTheCursorOrTheCentre) {
    // The centre of this frame is (200, 150), the fixed point when the cursor is not inside.
    const Rect r{100, 100, 200, 100};
    // The cursor keeps its relative place in the frame. At (250, 175) it is 0.75 along both sides,
    // so the new corner is 250 - 0.75 * 400 = -50 and 175 - 0.75 * 200 = 25. In the last case 10x5
    // is raised to 24x24 before centring, which gives 200 - 12 = 188 and 150 - 12 = 138.
    struct Case {
        const char* what;
        double base_w, base_h, zoom;
        Point cursor;
        ZoomFrame want;
    } cases[] = {
        {"grows around the centre when the cursor is outside", 200, 100, 2, Point{0, 0}, {0, 50, 400, 200}},
        {"grows up and left around a right-bottom cursor", 200, 100, 2, Point{250, 175}, {-50, 25, 400, 200}},
        {"the right and bottom edges are outside", 200, 100, 2, Point{300, 200}, {0, 50, 400, 200}},
        {"0.1 on 100x50 is floored to 24x24", 100, 50, 0.1, Point{0, 0}, {188, 138, 24, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZoomFrame f = zoom_frame(r, c.base_w, c.base_h, c.zoom, c.cursor);
        EXPECT_DOUBLE_EQ(f.x, c.want.x);
        EXPECT_DOUBLE_EQ(f.y, c.want.y);
        EXPECT_DOUBLE_EQ(f.w, c.want.w);
        EXPECT_DOUBLE_EQ(f.h, c.want.h);
    }
}

// Each side is clamped on its own, so the proportions may change.
TEST(PinCardSize, ClampsTo80By900And40By900) {
    EXPECT_EQ(card_size(2000, 10), std::pair(900.0, 40.0));
    EXPECT_EQ(card_size(10, 2000), std::pair(80.0, 900.0));
    EXPECT_EQ(card_size(300, 120), std::pair(300.0, 120.0));
}

TEST(PinIds, AreMillisAndThreeDigitsAndNeverSharedAcrossThreads) {
    EXPECT_EQ(make_pin_id(1765000000000, 7), "1765000000000007");
    EXPECT_EQ(make_pin_id(1765000000000, 1000), "1765000000000000"); // the 1001st wraps
    EXPECT_EQ(make_pin_id(5, 999), "5999");
    PinState state;
    constexpr int kThreads = 8, kEach = 100; // 800 < 1000: within one millisecond no two may match
    // The outer vector has its full size before the threads start and each thread appends only to
    // its own list, so the test needs no lock.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back([&, n] {
            for (int i = 0; i < kEach; ++i)
                made[n].push_back(pin_id(state));
        });
    for (auto& t : threads)
        t.join();
    // Only the last three digits are compared. Whole ids could differ just because the clock moved
    // on, which would hide a counter value handed out twice.
    std::set<std::string> suffixes;
    for (auto& list : made)
        for (auto& id : list)
            suffixes.insert(id.substr(id.size() - 3));
    EXPECT_EQ(suffixes.size(), std::size_t(kThreads * kEach));
}

TEST(PinLabels, OnlyPinNumbersCount) {
    for (const char* good : {"pin-1", "pin-20"})
        EXPECT_TRUE(is_pin_label(good)) << good;
    for (const char* bad : {"pin-", "pins", "pin-1a", "snip-0", "settings", "xpin-1"})
        EXPECT_FALSE(is_pin_label(bad)) << bad;
    // Positions are limited to the signed 16-bit range, and a value inside it keeps its fraction.
    EXPECT_EQ(clamp_position(70000), 32767);
    EXPECT_EQ(clamp_position(-1e9), -32768);
    EXPECT_EQ(clamp_position(12.5), 12.5);
}

TEST(PinPayload, HasItemZoomOptsCountAndManyInOrder) {
    PinCfg cfg;
    const PinItem item{"1", "image", 3, 4, 2, 5, {}, {}};
    std::string many20 = pin_payload_json(item, 1, cfg, 20);
    // rfind with position 0 can match only at the start, so this is a prefix check. The text stops
    // after the opening brace of opts, which leaves the option values open.
    EXPECT_EQ(
        many20.rfind(
            R"({"item":{"id":"1","kind":"image","w":3,"h":4,"scale":2.0,"at":5},"zoom":1.0,"opts":{)", 0),
        0u)
        << many20;
    // 20 is the last count that is not "many"; 21 is the first that is.
    EXPECT_NE(many20.find(R"("count":20,"many":false})"), std::string::npos) << many20;
    EXPECT_NE(pin_payload_json(item, 1, cfg, 21).find(R"("count":21,"many":true})"), std::string::npos);
}

} // namespace
