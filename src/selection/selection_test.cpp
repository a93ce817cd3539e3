/*
 * Checks the rules that decide when a mouse gesture counts as a text selection and what becomes of
 * the text read from it. Most tests loop over a local table of rows, so a new case is usually one
 * more row, and the streamed name or input tells which row failed. The mouse tests feed press and
 * release pairs with made-up times and positions into a tracker, so they need neither a display
 * nor real waiting. Tests share no state: trackers and pid lists are built inside the test that
 * uses them.
 */
#include "selection/manual_ax_pids.h"
#include "selection/mouse_monitor.h"
#include "selection/selected_text.h"
#include "selection/trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr {
namespace {

// Widens each byte to two by adding a zero high byte. This is right only for ASCII input, since
// the bytes of a multi-byte UTF-8 character would each become a separate wrong unit.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST(SelectedText, BlankMeansOnlyUnicodeWhiteSpaceSoSpacedTextIsKept) {
    struct Row {
        std::string text;
        bool blank;
    } rows[] = {
        {"", true},
        {" \n\t\r ", true},
        {"\u3000\u00a0\u2003", true}, // ideographic, no-break and em spaces
        {"  a  ", false},
        {"\u3000字", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_blank(r.text), r.blank) << r.text;
}

// Only the ESC byte of a terminal sequence goes, so its printable rest, such as "[31m", stays. DEL
// (0x7f) is outside C0 and is kept. The explicit length on "a\0b" is needed because a plain
// literal would end at the NUL.
TEST(SelectedText, ControlCharactersOtherThanTabAndLineFeedAndACutSequenceAtTheEndAreDropped) {
    struct Row {
        const char* name;
        std::string raw, want;
    } rows[] = {
        {"plain", "plain words", "plain words"},
        {"NUL inside", std::string("a\0b", 3), "ab"},
        {"ESC sequence from a terminal", "\x1b[31mred\x1b[0m", "[31mred[0m"},
        {"tab and line feed kept, CR and BEL not", "a\tb\r\nc\x07", "a\tb\nc"},
        {"every C0 but tab and line feed", std::string("\x01\x02\x08\x0b\x0c\x1f\x7f", 7), "\x7f"},
        {"a cut three-byte sequence", "\u732b\xe7\x8c", "\u732b"},
        {"a cut four-byte sequence", "a\xf0\x9f\x98", "a"},
        {"a whole sequence at the end stays", "a\u732b", "a\u732b"},
        {"a lone lead byte at the end", "a\xc3", "a"},
        {"a stray continuation byte is not a cut sequence", "a\x80", "a\x80"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(selection_text(r.raw), r.want) << r.name;
}

// The marker is found as UTF-16LE bytes anywhere in the data, so surrounding bytes such as "xx"
// and "yy" do not hide it.
TEST(SelectedText, OnlyTheUtf16MarkerOfAnEmptySelectionMakesTheCopyNothing) {
    struct Row {
        std::string data;
        bool empty;
    } rows[] = {
        {utf16le("{\"isFromEmptySelection\":true}"), true},
        {"xx" + utf16le("\"isFromEmptySelection\":true") + "yy", true},
        {utf16le("\"isFromEmptySelection\":false"), false},
        {"\"isFromEmptySelection\":true", false}, // UTF-8 is not the marker
        {"", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(is_empty_selection_copy(r.data), r.empty);
}

TEST(SelectedText, SkipNamesFoldOnlyAsciiCaseAndNeedTheWholeName) {
    const std::vector<std::string> names{"Gnome-terminal", "Ärger"};
    struct Row {
        std::string name;
        bool skipped;
    } rows[] = {
        {"Gnome-terminal", true}, {"GNOME-TERMINAL", true}, {"gnome-terminal", true},
        {"Gnome-terminal2", false}, {"Gnome", false}, {"ärger", false}, // non-ASCII letters are not folded
        {"Ärger", true},           {"", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(skip_name_matches(names, r.name), r.skipped) << r.name;
}

TEST(SelectedText, MetaTargetsAreNeverSavedButDataTargetsAre) {
    for (const char* t : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"})
        EXPECT_TRUE(is_meta_target(t)) << t;
    for (const char* t : {"UTF8_STRING", "text/html", "image/png", "chromium/x-web-custom-data"})
        EXPECT_FALSE(is_meta_target(t)) << t;
}

// Either condition is enough alone, and the drag limit is inclusive: 5.99 with one click fails, 6
// passes, and a double click passes with no drag.
TEST(Trigger, OnlyADragOfSixPointsOrTwoClicksTriggers) {
    struct Row {
        double drag;
        std::int64_t clicks;
        bool triggers;
    } rows[] = {
        {5, 1, false}, {5.99, 1, false}, {6, 1, true}, {0, 2, true}, {0, 3, true}, {4, 1, false}, {0, 1, false},
    };
    for (const auto& r : rows) {
        MouseGesture g{MouseGesture::Kind::Release, false, r.drag, r.clicks};
        EXPECT_EQ(gesture_triggers(g), r.triggers) << r.drag << " " << r.clicks;
    }
}

// A successful read without text and a general failure both give "empty", while missing permission
// and lack of support keep their own words. Text that was read passes through untrimmed, as " hi "
// shows.
TEST(Trigger, EveryReadOutcomeGivesItsPanelErrorWord) {
    using R = PResult<std::optional<std::string>>;
    struct Row {
        R read;
        std::string text;
        std::optional<std::string> error;
    } rows[] = {
        {R(std::optional<std::string>(" hi ")), " hi ", std::nullopt},
        {R(std::optional<std::string>()), "", "empty"},
        {fail(PlatformError::no_permission("accessibility")), "", "noPermission"},
        {fail(PlatformError::unsupported("x")), "", "unsupported"},
        {fail(PlatformError::failed("x")), "", "empty"},
    };
    for (const auto& r : rows) {
        auto out = selection_lookup_of(r.read);
        EXPECT_EQ(out.text, r.text);
        EXPECT_EQ(out.error, r.error);
    }
}

TEST(MouseMonitor, ClicksCountOnlyWithinTheDoubleClickTimeAndDistance) {
    struct Step {
        double x, y;
        std::int64_t ms;
        std::int64_t clicks;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"double", {{10, 10, 0, 1}, {10, 10, 300, 2}}},
        {"triple", {{10, 10, 0, 1}, {11, 10, 200, 2}, {11, 11, 400, 3}}},
        {"too slow", {{10, 10, 0, 1}, {10, 10, 401, 1}}},
        {"too far", {{10, 10, 0, 1}, {16, 10, 100, 1}}},
    };
    for (const auto& r : rows) {
        // A fresh tracker per row keeps clicks of one row from counting in the next. With limits
        // of 400 ms and 5 points, a second press after 300 ms makes 2, but one after 401 ms or 6
        // points away starts again at 1.
        GestureTracker t(400, 5);
        for (const auto& s : r.steps) {
            t.press(s.x, s.y, s.ms);
            auto g = t.release(s.x, s.y, [] { return false; });
            EXPECT_EQ(g.clicks, s.clicks) << r.name;
        }
    }
}

// A 4 point drag already asks for the cursor, although a single-click drag triggers only from 6.
TEST(MouseMonitor, TheCursorIsAskedOnlyForAGestureThatCanSelect) {
    struct Row {
        double to_x;
        std::int64_t presses;
        bool asked;
    } rows[] = {{3.9, 1, false}, {4, 1, true}, {0, 2, true}};
    for (const auto& r : rows) {
        GestureTracker t(400, 5);
        MouseGesture g;
        for (std::int64_t i = 0; i < r.presses; ++i) {
            // Presses are 100 ms apart at the same spot, well inside the limits, so the second one
            // counts as a double click.
            t.press(0, 0, i * 100);
            bool asked = false;
            g = t.release(r.to_x, 0, [&] { asked = true; return true; });
            // Only the last release is checked, because the first click of the two-press row has
            // no drag and is not expected to ask.
            if (i + 1 == r.presses) {
                EXPECT_EQ(asked, r.asked);
            }
        }
        // The callback answers true, so the flag is set exactly when it was asked and stays false
        // otherwise.
        EXPECT_EQ(g.ibeam, r.asked);
    }
    EXPECT_TRUE(is_ibeam_cursor_name("xterm"));
    EXPECT_TRUE(is_ibeam_cursor_name("text"));
    EXPECT_FALSE(is_ibeam_cursor_name("left_ptr"));
}

// The list holds at most 200 pids, oldest first, and add returns true only when the pid was not
// already in it. After 1 to 200, adding 201 pushes out 1, leaving 2 at the front and 201 at the
// back.
TEST(SelectedText, The201stDistinctPidDropsTheFirstAndARepeatAddsNothing) {
    ManualAxPids pids;
    for (std::int32_t p = 1; p <= 200; ++p)
        EXPECT_TRUE(pids.add(p));
    EXPECT_FALSE(pids.add(7));
    EXPECT_EQ(pids.snapshot().size(), 200u);
    EXPECT_TRUE(pids.add(201));
    const auto now = pids.snapshot();
    // Stops the test on a wrong size, since front and back must not be called on an empty list.
    ASSERT_EQ(now.size(), 200u);
    EXPECT_EQ(now.front(), 2);
    EXPECT_EQ(now.back(), 201);
    EXPECT_TRUE(pids.add(1)) << "a pid that dropped out is taken again";
}

} // namespace
} // namespace kr
