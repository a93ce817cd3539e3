// Pure rules of the window opener and the display queries.
#include "windows/monitors.h"
#include "windows/pointer.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>

using namespace kr;

namespace {
// Builds a display from pixel values. Position and size are both in pixels, and the functions
// under test divide them by the scale.
MonitorInfo display(std::string name, int x, int y, unsigned w, unsigned h, double scale = 1) {
    MonitorInfo m;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale = scale;
    return m;
}
} // namespace

// One character outside the ASCII letters and digits drops the whole suffix: "menubar&x=1" would
// otherwise add a second parameter to the address. The row with a NUL gives its length, or the
// string would end at "a" and pass.
TEST(PageSuffix, OnlyAnAsciiAlphanumericPageReachesTheAddress) {
    const struct {
        std::optional<std::string> page;
        const char* suffix;
    } rows[] = {
        {std::nullopt, ""},
        {"menubar", "&page=menubar"},
        {"Shortcuts2", "&page=Shortcuts2"},
        {"", "&page="},
        {"a-b", ""},
        {"a/b", ""},
        {"a b", ""},
        {"menubar&x=1", ""},
        {"caf\xc3\xa9", ""},  // a letter outside ASCII
        {"\xef\xbc\xa1", ""}, // a full-width A
        {std::string("a\0b", 3), ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(page_suffix(r.page), r.suffix) << (r.page ? *r.page : "(none)");
}

TEST(WindowKinds, TableHoldsTheNineKindsInNumberOrder) {
    const char* labels[] = {"settings", "input", "account", "image",  "feedback",
                            "pins",     "frame", "video",   "convert"};
    // Checks that index and number agree, which window_kind_info relies on when it indexes the
    // table by the enum's value.
    for (int i = 0; i < kWindowKindCount; ++i) {
        const auto& info = window_kind_info(WindowKind(i));
        EXPECT_EQ(int(info.kind), i);
        EXPECT_EQ(info.label, labels[i]);
    }
    EXPECT_FALSE(window_kind_info(WindowKind::Input).resizable);
    EXPECT_FALSE(window_kind_info(WindowKind::Account).resizable);
    EXPECT_TRUE(window_kind_info(WindowKind::Feedback).resizable);
}

// At scale 2 the 2880 x 1800 display is 1440 x 900 points, so the box is at (1440 - 440) / 2 = 500
// and (900 - 140) / 2 = 380. The display above the first has a negative origin: -1080 + 470 =
// -610.
TEST(InputBox, IsCentredOnTheWholeDisplayInLogicalPoints) {
    const struct {
        MonitorInfo d;
        Point at;
    } rows[] = {
        {display("retina", 0, 0, 2880, 1800, 2), {500, 380}},
        {display("plain", 0, 0, 1920, 1080), {740, 470}},
        {display("right", 1920, 0, 1920, 1080), {2660, 470}},
        {display("above", 0, -1080, 1920, 1080), {740, -610}},
        {display("hidpi right", 1920, 0, 1920, 1080, 2), {960 + 260, 200}},
    };
    for (const auto& r : rows) {
        Point p = input_box_position(r.d);
        EXPECT_DOUBLE_EQ(p.x, r.at.x) << *r.d.name;
        EXPECT_DOUBLE_EQ(p.y, r.at.y) << *r.d.name;
    }
}

// A display holds its left and top edge but not its right and bottom one, so neighbours never both
// claim a shared edge. The point (1920, 1080) is in none: A ends there both ways, B ends at y 1080
// and C at x 1920.
TEST(MonitorAtPoint, LeftAndTopEdgesBelongToTheDisplayRightAndBottomToTheNext) {
    // Two 1920 x 1080 displays side by side, a third below the first, and a scale-2 display further right.
    std::vector<MonitorInfo> list = {display("A", 0, 0, 1920, 1080), display("B", 1920, 0, 1920, 1080),
                                     display("C", 0, 1080, 1920, 1080), display("D", 7680, 0, 2880, 1800, 2)};
    const struct {
        double x, y;
        std::optional<std::string> name;
    } rows[] = {
        {0, 0, "A"},
        {1919.5, 10, "A"},
        {1920, 10, "B"},
        {10, 1079.9, "A"},
        {10, 1080, "C"},
        {3839.9, 0, "B"},
        {1920, 1080, std::nullopt},
        {-0.1, 5, std::nullopt},
        // D is 7680 pixels right at scale 2: logical 3840..5280 x 0..900, so B's right edge is D's.
        {3840, 0, "D"},
        {5279.9, 899.9, "D"},
        {5280, 10, std::nullopt},
        {4000, 900, std::nullopt},
    };
    for (const auto& r : rows) {
        auto found = find_monitor(list, r.x, r.y);
        // A point outside the displays is compared as an empty name, the same as the rows that
        // expect none.
        EXPECT_EQ(found ? found->name : std::nullopt, r.name) << r.x << "," << r.y;
    }
}

// Both displays cover the same area, so only their order in the list can decide.
TEST(MonitorAtPoint, TheFirstMatchInListOrderWins) {
    std::vector<MonitorInfo> list = {display("mirror", 0, 0, 1920, 1080), display("same", 0, 0, 1920, 1080)};
    EXPECT_EQ(find_monitor(list, 5, 5)->name, "mirror");
}

// The settings window used to open at 760×620 whatever the desktop's text size, cutting its pages short with
// large text, and larger than a small screen.
TEST(TextScaledSize, GrowsWithTheTextScaleAndStaysInsideTheWorkArea) {
    struct Case {
        const char* name;
        double scale;
        int work_w, work_h;
        std::pair<int, int> expected;
    };
    // Each row starts from 760 x 620. At 1.5 the size is 1140 x 930 and only the height is cut, to
    // 740, so the proportions may change. A work area of zero means unknown, and 40.0 is outside
    // the accepted range, so it counts as 1.0.
    const Case cases[] = {
        {"normal text", 1.0, 1920, 1080, {760, 620}},
        {"text at 125 %", 1.25, 1920, 1080, {950, 775}},
        {"text at 150 % on a 1366x768 screen", 1.5, 1366, 740, {1140, 740}},
        {"a small work area caps the normal size too", 1.0, 700, 500, {700, 500}},
        {"smaller text never shrinks the window", 0.8, 1920, 1080, {760, 620}},
        {"an unknown work area does not cap", 2.0, 0, 0, {1520, 1240}},
        {"an absurd scale is ignored", 40.0, 1920, 1080, {760, 620}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_scaled_size(760, 620, c.scale, c.work_w, c.work_h), c.expected) << c.name;
}

// Unlike the display lookup, the right and bottom edges belong to the frame: (200 + 400) / 2 = 300
// is inside and 300.01 is not. A missing frame or a scale of 0 gives inside wherever the cursor
// is, even at (5000, 5000) with a 10 x 10 frame.
TEST(CursorInFrame, EdgesCountAsInsideAndAFailedQueryAsInside) {
    const WindowFrame at_scale_2{200, 100, 400, 200, 2}; // 100, 50, 200 × 100 in points
    const struct {
        Point cursor;
        std::optional<WindowFrame> frame;
        bool inside;
    } rows[] = {
        {{100, 50}, at_scale_2, true},     // top-left corner
        {{300, 150}, at_scale_2, true},    // bottom-right corner
        {{300.01, 150}, at_scale_2, false}, // just right of the frame
        {{99.99, 80}, at_scale_2, false},
        {{200, 150.5}, at_scale_2, false},
        {{150, 60}, WindowFrame{150, 60, 10, 10, 1}, true},
        {{0, 0}, std::nullopt, true},       // the query failed
        {{5000, 5000}, WindowFrame{0, 0, 10, 10, 0}, true}, // no scale read
    };
    for (const auto& r : rows)
        EXPECT_EQ(cursor_in_frame(r.cursor, r.frame), r.inside) << r.cursor.x << "," << r.cursor.y;
}
