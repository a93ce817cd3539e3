// The rules that keep or drop a window of the list, over property sets as the X server reports them.
#include "capture/window_list.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::capture;

namespace {

// A window that passes every rule under the contexts below: its pid differs from 77, it has no
// type and so lands on layer 0, and its desktop and opacity are unset. Its default area is 400 x
// 300 = 120,000, exactly the limit for raised layers.
WindowFacts normal(std::uint32_t id, std::int64_t w = 400, std::int64_t h = 300) {
    WindowFacts f;
    f.id = id;
    f.x = 100;
    f.y = 50;
    f.w = w;
    f.h = h;
    f.pid = 4242;
    return f;
}

// Takes the window by value and lets the callable edit that copy, so a table row spells out only
// how it differs from the base window.
template <class F>
WindowFacts with(WindowFacts f, F change) {
    change(f);
    return f;
}

TEST(PickWindows, KeepsOrDropsByLayerOwnerStateOpacityAndSize) {
    // Own pid 77, current desktop 1 and scale 1, so pixels and points are the same number in this
    // table.
    PickContext context{77, 1, 1.0};
    // Rows come in pairs around a limit where there is one: 400 against 401 wide, 8 against 7
    // points, opacity 0.02 against 0.01. The frame row starts 6 wide and reaches 8 only with its
    // left and right extents of 1.
    const struct {
        const char* what;
        WindowFacts facts;
        bool kept;
    } rows[] = {
        {"normal window", normal(1), true},
        {"normal window of any size", normal(2, 5000, 4000), true},
        {"dialog", with(normal(3), [](auto& f) { f.types = {WindowType::Dialog}; }), true},
        {"desktop window", with(normal(4), [](auto& f) { f.types = {WindowType::Desktop}; }), false},
        {"popup of any size (layer 101)", with(normal(5, 3000, 3000), [](auto& f) { f.popup = true; }), true},
        {"menu type counts as popup", with(normal(6, 3000, 3000), [](auto& f) { f.types = {WindowType::PopupMenu}; }), true},
        {"utility 400 x 300 (120,000)", with(normal(7, 400, 300), [](auto& f) { f.types = {WindowType::Utility}; }), true},
        {"utility 401 x 300", with(normal(8, 401, 300), [](auto& f) { f.types = {WindowType::Utility}; }), false},
        {"dock too large", with(normal(9, 1920, 100), [](auto& f) { f.types = {WindowType::Dock}; }), false},
        {"small dock", with(normal(10, 1000, 30), [](auto& f) { f.types = {WindowType::Dock}; }), true},
        {"keep-above normal too large", with(normal(11, 500, 300), [](auto& f) { f.above = true; }), false},
        {"keep-above normal small", with(normal(12, 300, 300), [](auto& f) { f.above = true; }), true},
        {"notification too large", with(normal(13, 600, 300), [](auto& f) { f.types = {WindowType::Notification}; }), false},
        {"this process's window", with(normal(14), [](auto& f) { f.pid = 77; }), false},
        {"no pid at all", with(normal(15), [](auto& f) { f.pid.reset(); }), true},
        {"minimised", with(normal(16), [](auto& f) { f.hidden = true; }), false},
        {"other workspace", with(normal(17), [](auto& f) { f.desktop = 2; }), false},
        {"this workspace", with(normal(18), [](auto& f) { f.desktop = 1; }), true},
        {"every workspace", with(normal(19), [](auto& f) { f.desktop = 0xFFFFFFFFu; }), true},
        {"opacity 0.01", with(normal(20), [](auto& f) { f.opacity = 0.01; }), false},
        {"opacity 0", with(normal(21), [](auto& f) { f.opacity = 0.0; }), false},
        {"opacity 0.02", with(normal(22), [](auto& f) { f.opacity = 0.02; }), true},
        {"8 x 8", normal(23, 8, 8), true},
        {"7 x 100", normal(24, 7, 100), false},
        {"100 x 7", normal(25, 100, 7), false},
        {"small until its frame is added",
         with(normal(26, 6, 100), [](auto& f) { f.frame_extents = std::array<std::uint32_t, 4>{1, 1, 20, 1}; }), true},
        {"large until its shadow is cut",
         with(normal(27, 420, 320), [](auto& f) {
             // 420 x 320 is 134,400 and over the limit; cutting 10 from each side leaves 400 x 300
             // = 120,000, which stays.
             f.types = {WindowType::Utility};
             f.gtk_extents = std::array<std::uint32_t, 4>{10, 10, 10, 10};
         }),
         true},
        {"unknown type list first entry decides",
         with(normal(28), [](auto& f) { f.types = {WindowType::Desktop, WindowType::Normal}; }), false},
    };
    // Each row runs alone, so the result holds one window or none and a failure names its row.
    for (const auto& r : rows) {
        auto out = pick_windows({r.facts}, context);
        EXPECT_EQ(out.size(), r.kept ? 1u : 0u) << r.what;
    }
}

// Shows that the minimum size is checked in points: 16 pixels become exactly 8 and stay. The
// height of 200 pixels is 100 points, so only the width decides.
TEST(PickWindows, HalfPointWidthAtScaleTwoIsDropped) {
    // 15 pixels at scale 2 are 7.5 points.
    PickContext context{77, std::nullopt, 2.0};
    EXPECT_TRUE(pick_windows({normal(1, 15, 200)}, context).empty());
    EXPECT_EQ(pick_windows({normal(1, 16, 200)}, context).size(), 1u);
}

TEST(PickWindows, BoundsOwnerTitleAndIdAsReported) {
    PickContext context{77, 0, 2.0};
    const struct {
        const char* what;
        WindowFacts facts;
        OnScreenWindow want;
    } rows[] = {
        {"frame extents widen to the decorated frame",
         with(normal(0x1200007),
              [](auto& f) {
                  // At scale 2: x = (100 - 2) / 2 = 49, y = (50 - 30) / 2 = 10, w = (400 + 6) / 2
                  // = 203, h = (300 + 36) / 2 = 168.
                  f.frame_extents = std::array<std::uint32_t, 4>{2, 4, 30, 6};
                  f.wm_class = "Gedit";
                  f.net_wm_name = "notes.txt";
                  // Set as well to prove that net_wm_name takes precedence.
                  f.wm_name = "fallback";
              }),
         {"Gedit", "notes.txt", 49, 10, 203, 168, 0x1200007}},
        {"client-side shadow cut away",
         with(normal(9),
              [](auto& f) {
                  // The shadow moves the edges inwards: x = (100 + 20) / 2 = 60, y = (50 + 10) / 2
                  // = 30, w = (400 - 40) / 2 = 180, h = (300 - 40) / 2 = 130.
                  f.gtk_extents = std::array<std::uint32_t, 4>{20, 20, 10, 30};
                  f.comm = "kr-test";
                  f.wm_name = "plain name";
              }),
         {"kr-test", "plain name", 60, 30, 180, 130, 9}},
        {"class beats the process name", with(normal(3), [](auto& f) { f.wm_class = "A"; f.comm = "b"; }),
         {"A", "", 50, 25, 200, 150, 3}},
        {"nothing known", normal(4), {"", "", 50, 25, 200, 150, 4}},
    };
    for (const auto& r : rows) {
        auto out = pick_windows({r.facts}, context);
        // ASSERT stops the test here, because out[0] below would not exist if the window had been
        // dropped.
        ASSERT_EQ(out.size(), 1u) << r.what;
        EXPECT_EQ(out[0].owner, r.want.owner) << r.what;
        EXPECT_EQ(out[0].title, r.want.title) << r.what;
        EXPECT_DOUBLE_EQ(out[0].x, r.want.x) << r.what;
        EXPECT_DOUBLE_EQ(out[0].y, r.want.y) << r.what;
        EXPECT_DOUBLE_EQ(out[0].w, r.want.w) << r.what;
        EXPECT_DOUBLE_EQ(out[0].h, r.want.h) << r.what;
        EXPECT_EQ(out[0].id, r.want.id) << r.what;
    }
}

// The ids 3, 1, 2 are in neither rising nor falling order, so sorting by id would show. The hidden
// window 9 in between checks that a drop closes the gap without moving the others.
TEST(PickWindows, KeepsTheGivenOrder) {
    PickContext context{77, 0, 1.0};
    auto out = pick_windows({normal(3), with(normal(9), [](auto& f) { f.hidden = true; }), normal(1), normal(2)},
                            context);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, 3u);
    EXPECT_EQ(out[1].id, 1u);
    EXPECT_EQ(out[2].id, 2u);
}

} // namespace
