// The panel's payload, placement and height rules, as tables.
#include "ocr_panel/ocr_panel.h"
#include "ocr_panel/placement.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// At the default scale of 1, pixels and points are the same number, so most rows can be read
// without converting.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale = scale;
    return m;
}

// Comparing the whole dumped string checks the key order as well as the values, so reordering the
// assignments in the payload builder fails here.
TEST(OcrPayload, KeysInOrderWithTheImageResourceAndTheErrorInDebugForm) {
    OcrPayload p;
    p.seq = 42;
    p.ocr = false;
    p.lines = {OcrLine{"Hello \"world\"", Rect{0.1, 0.2, 0.5, 0.25}}};
    p.width = 640;
    p.height = 80;
    EXPECT_EQ(ocr_payload_json(p).dump(),
              R"({"seq":42,"source":"capture","mode":"translate","silent":false,)"
              R"("lines":[{"text":"Hello \"world\"","x":0.1,"y":0.2,"w":0.5,"h":0.25}],)"
              R"("image":"last?s=42","width":640,"height":80,"error":null})");

    // The same payload is changed and dumped again; its sequence number stays 42, and so does the
    // image name. Empty lines must still appear as an array, not null.
    p.lines.clear();
    p.ocr = true;
    // The debug text carries its own quotes around the detail, which the dump then escapes, hence
    // the backslashes in the expected string.
    p.error = PlatformError::no_permission("screen").debug_text();
    EXPECT_EQ(ocr_payload_json(p).dump(),
              R"x({"seq":42,"source":"capture","mode":"ocr","silent":false,"lines":[],"image":"last?s=42",)x"
              R"x("width":640,"height":80,"error":"NoPermission(\"screen\")"})x");
}

TEST(OcrPayload, ErrorObjectCodesPerKind) {
    struct Row {
        PlatformError error;
        const char* json;
    };
    // The detail passes through unchanged for each kind, while the code is a fixed word in camel
    // case.
    const Row rows[] = {
        {PlatformError::unsupported("macOS 26"), R"({"code":"unsupported","detail":"macOS 26"})"},
        {PlatformError::no_permission("screen"), R"({"code":"noPermission","detail":"screen"})"},
        {PlatformError::failed("no image"), R"({"code":"failed","detail":"no image"})"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ocr_error_json(r.error).dump(), r.json);
}

TEST(OcrPayload, SilentOnlyForOcrModeWithLinesAndCopyOn) {
    struct Row {
        bool ocr, lines, copy, silent;
    };
    // The first row has all three conditions on; the next three each switch off exactly one, so
    // dropping any condition from the rule fails a row.
    const Row rows[] = {
        {true, true, true, true},    {true, false, true, false}, {false, true, true, false},
        {true, true, false, false},  {false, false, false, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ocr_result_silent(r.ocr, r.lines, r.copy), r.silent) << r.ocr << r.lines << r.copy;
}

TEST(OcrPlacement, PanelHeightFromTheWindowAtLeast240Else300) {
    struct Row {
        std::optional<double> px, scale;
        double h;
    };
    // The floor applies after dividing by the scale: 600 pixels at scale 2 give 300 points, while
    // 150 at scale 1 is raised to 240. A missing value on either side gives the default 300.
    const Row rows[] = {
        {300, 1, 300}, {150, 1, 240}, {600, 2, 300}, {1000, 2, 500}, {std::nullopt, 1, 300}, {300, std::nullopt, 300},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ocr_panel_height(r.px, r.scale), r.h);
}

// Each row goes through the screen choice and the position together, so the expected points also
// depend on which monitor holds the anchor's centre.
TEST(OcrPlacement, BesideTheAnchorElseBelowThenClampedIntoTheScreen) {
    const std::vector<MonitorInfo> main{monitor(0, 0, 1440, 900)};
    struct Row {
        const char* what;
        Rect anchor;
        double h;
        std::vector<MonitorInfo> monitors;
        Point at;
    };
    // In the left row, the right side would end at 900 + 200 + 12 + 420 = 1532, past 1432, so x
    // becomes 900 - 432 = 468. In the row clamped up, below would end at 812 + 300 = 1112, so y
    // starts level at 700 and is cut to 900 - 308 = 592. On the 400 wide monitor the upper x bound
    // would be -28; raised to 8, it keeps the clamp's bounds in order.
    const Row rows[] = {
        {"right of the anchor, tops aligned", {100, 100, 200, 50}, 300, main, {312, 100}},
        {"no room right: left of it", {900, 100, 200, 50}, 300, main, {900 - 432, 100}},
        {"too wide for both sides: below", {200, 100, 1000, 50}, 300, main, {200, 162}},
        {"too wide and no room below: level, clamped", {200, 500, 1000, 200}, 300, main, {200, 500 - 0}},
        {"below would leave the screen: level then clamped up", {200, 700, 1000, 100}, 300, main, {200, 592}},
        {"monitor narrower than 436 points: left margin, below", {10, 100, 200, 50}, 300, {monitor(0, 0, 400, 900)},
         {8, 162}},
        {"centre outside every monitor: 1440 x 900 area", {3000, 3000, 100, 100}, 300, main, {1440 - 428, 900 - 308}},
        {"second monitor", {2000, 100, 200, 50}, 300, {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)},
         {2212, 100}},
        {"top margin of 30", {100, 0, 200, 10}, 300, main, {312, 30}},
        {"scaled monitor in points", {100, 100, 200, 50}, 300, {monitor(0, 0, 2880, 1800, 2)}, {312, 100}},
        {"low screen: top margin wins", {100, 100, 200, 50}, 300, {monitor(0, 0, 1440, 200)}, {312, 30}},
    };
    for (const Row& r : rows) {
        const Point p = ocr_panel_position(r.anchor, r.h, ocr_screen_for(r.anchor, r.monitors));
        EXPECT_EQ(p.x, r.at.x) << r.what;
        EXPECT_EQ(p.y, r.at.y) << r.what;
    }
}

TEST(OcrPlacement, CentreOnTheRightOrBottomEdgeBelongsToTheNextMonitor) {
    // The two monitors share the edge x = 1000, which must belong to just one of them: a centre of
    // 990 picks the left one, 1000 the right.
    const std::vector<MonitorInfo> two{monitor(0, 0, 1000, 800), monitor(1000, 0, 1000, 800)};
    EXPECT_EQ(ocr_screen_for({990, 10, 20, 20}, two).x, 1000); // centre x = 1000
    EXPECT_EQ(ocr_screen_for({980, 10, 20, 20}, two).x, 0);
    // The width tells the fallback area from a real monitor here, since both monitors are 1000
    // wide and the fallback is 1440.
    EXPECT_EQ(ocr_screen_for({10, 790, 20, 20}, two).w, 1440) << "centre y = 800 lies below both";
}

TEST(OcrResize, HeightKeptIn120To640) {
    // Both limits are listed as inputs too, and 333.5 shows that a height inside the range is not
    // rounded.
    const std::pair<double, double> rows[] = {{50, 120}, {1000, 640}, {120, 120}, {640, 640}, {333.5, 333.5}, {-5, 120}};
    for (auto [in, out] : rows)
        EXPECT_EQ(ocr_resize_height(in), out) << in;
}

TEST(OcrResize, MovedUpWhenTheBottomPassesTheMarginNeverAboveTop30) {
    struct Row {
        const char* what;
        double y;
        double h;
        MonitorInfo m;
        std::optional<std::int32_t> top;
    };
    // At scale 2 the height and margins double: 1500 + 600 = 2100 passes 1800 - 16 = 1784, so the
    // top becomes 1184. The 640 high panel on a 600 pixel monitor would start at -48, and the top
    // margin of 30 wins. The last row shows that the monitor's own y offset counts: its bottom is
    // 2160, so the top is 1852.
    const Row rows[] = {
        {"fits", 100, 300, monitor(0, 0, 1440, 900), std::nullopt},
        {"bottom exactly at the margin", 592, 300, monitor(0, 0, 1440, 900), std::nullopt},
        {"one pixel past", 593, 300, monitor(0, 0, 1440, 900), 592},
        {"taller than the monitor: top margin", 100, 640, monitor(0, 0, 1440, 600), 30},
        {"scale 2 in pixels", 1500, 300, monitor(0, 0, 2880, 1800, 2), 1800 - 16 - 600},
        {"second monitor below", 1900, 300, monitor(0, 1080, 1920, 1080), 1080 + 1080 - 8 - 300},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ocr_resize_top(r.y, r.h, r.m), r.top) << r.what;
}

// Looks of the watcher: (a press came since the last look, time since its start) → whether it hides an unpinned
// panel. A press held when the watcher starts brings no press event at all (the desktop tests show that).
TEST(OcrWatcher, OnlyPressesAfterTheGracePeriodCount) {
    struct Row {
        const char* what;
        std::vector<std::pair<bool, std::chrono::milliseconds>> looks;
        std::vector<bool> counts;
    };
    // Times run from the watcher's start, not from the previous look, and the limit is strict: 300
    // ms is still ignored. A press seen during the grace period is not held over, so the look at
    // 400 ms without a new press stays false.
    const Row rows[] = {
        {"no press never counts", {{false, 50ms}, {false, 400ms}, {false, 800ms}}, {false, false, false}},
        {"a press 200 ms in is consumed", {{false, 50ms}, {true, 200ms}, {false, 400ms}}, {false, false, false}},
        {"a press at 400 ms counts", {{false, 50ms}, {true, 400ms}}, {false, true}},
        {"exactly 300 ms is still grace", {{false, 50ms}, {true, 300ms}}, {false, false}},
        {"each press counts once", {{false, 350ms}, {true, 400ms}, {false, 450ms}, {true, 550ms}},
         {false, true, false, true}},
    };
    for (const Row& r : rows) {
        // The rule is const and shared by all looks of a row, so each answer rests on that look's
        // two values and not on earlier ones.
        const OcrPressRule rule;
        for (std::size_t i = 0; i < r.looks.size(); ++i)
            EXPECT_EQ(rule.counts(r.looks[i].first, r.looks[i].second), r.counts[i]) << r.what << " look " << i;
    }
}

} // namespace
