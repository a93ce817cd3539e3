#include "stitch/assemble.h"
#include "stitch/match.h"
#include "stitch/test_frames.h"

#include <gtest/gtest.h>

using namespace kr::stitch;
using namespace kr::stitch::test;

namespace {

constexpr std::uint32_t k_edge = 16;

struct Stitched {
    std::vector<MatchResult> results;
    FinalImage image;
    std::uint32_t crop_left = 0, crop_right = 0, strip = 0;
    bool scroll_bar = false;
    std::optional<std::uint32_t> header, footer;
};

// Matches the frames at `scrolls[1..]` in turn against the first, each with its hint, as the worker does.
Stitched run(const Frames& f, const std::vector<std::uint32_t>& scrolls,
             const std::vector<std::uint64_t>& hints, std::uint32_t rows_cap = 30000) {
    auto state = make_stitch_state(f.at(scrolls[0]), f.width, f.height, k_edge, rows_cap);
    EXPECT_TRUE(state.has_value());
    Stitched out;
    for (std::size_t i = 1; i < scrolls.size(); ++i) {
        Pixels bytes = f.at(scrolls[i]);
        out.results.push_back(match_frame_with_retry(*state, bytes, f.width, f.height, hints[i - 1]));
    }
    out.crop_left = state->crop_left;
    out.crop_right = state->crop_right;
    out.strip = state->strip;
    out.scroll_bar = state->scroll_bar;
    out.header = state->header;
    out.footer = state->footer;
    out.image = assemble_final(std::move(*state));
    return out;
}

// The page as one tall frame: toolbar, every document row down to the last one shown, status bar.
Pixels expected_page(const Frames& f, std::uint32_t last_scroll, std::uint32_t crop_left,
                     std::uint32_t crop_right) {
    const Frames tall = make_frames(*f.doc, f.height + last_scroll, f.chrome);
    Pixels out;
    append_rows(out, tall.at(0), tall.width, 0, tall.height, crop_left, crop_right);
    return out;
}

std::vector<std::uint64_t> steps_of(const std::vector<std::uint32_t>& scrolls) {
    std::vector<std::uint64_t> steps;
    for (std::size_t i = 1; i < scrolls.size(); ++i)
        steps.push_back(scrolls[i] - scrolls[i - 1]);
    return steps;
}

} // namespace

TEST(MatchFrame, KnownOffsetsStitchToTheExactPage) {
    struct Case {
        const char* name;
        Rows rows;
        Chrome chrome;
        std::vector<std::uint32_t> scrolls;
        std::vector<std::uint64_t> hints; // empty: the true steps
        std::uint32_t crop_left, crop_right;
        std::uint32_t height = 90;
    };
    const std::vector<Case> cases = {
        {"true hints", Rows::distinct, {}, {0, 30, 60, 95, 140}, {}, 0, 128},
        {"hints a few pixels off", Rows::distinct, {}, {0, 30, 61, 95, 140}, {28, 35, 30, 41}, 0, 128},
        {"hints far off, found over the whole body",
         Rows::distinct,
         {},
         {0, 45, 50, 110},
         {2, 60, 20},
         0,
         128},
        {"no hint at all", Rows::distinct, {}, {0, 45, 50, 110}, {0, 0, 0}, 0, 128},
        {"one-row steps", Rows::distinct, {}, {0, 1, 2, 5, 9}, {}, 0, 128},
        {"toolbar and status bar", Rows::distinct, {10, 6, 0, 0}, {0, 25, 50, 80, 120}, {}, 0, 128},
        {"sidebar", Rows::distinct, {0, 0, 40, 0}, {0, 25, 50, 80}, {}, 40, 168},
        {"sidebar, toolbar and status bar",
         Rows::distinct,
         {10, 6, 40, 0},
         {0, 25, 52, 80},
         {20, 30, 25},
         40,
         168},
        // Runs of 20 identical rows: the shifts beside the true one match all but the runs' edges. A hint
        // a few pixels off must not pull the match onto such a neighbour.
        {"banded rows, hints off", Rows::banded, {}, {0, 30, 61, 95, 140}, {33, 35, 30, 48}, 0, 128},
        // A table: 30 matches every row, 50 (a period further) all but one row in 20, and the hint, a wheel
        // click too far, lies nearer 50. The shift that misses rows would repeat 20 of them.
        {"table rows, hint nearer the shift a period too far",
         Rows::table,
         {},
         {0, 30, 60},
         {45, 46},
         0,
         128,
         240},
    };
    for (const Case& c : cases) {
        const Document doc = make_document(128, 400, c.rows);
        const Frames f = make_frames(doc, c.height, c.chrome);
        const Stitched r = run(f, c.scrolls, c.hints.empty() ? steps_of(c.scrolls) : c.hints);
        for (std::size_t i = 0; i < r.results.size(); ++i) {
            EXPECT_EQ(r.results[i].outcome, MatchOutcome::matched) << c.name << " frame " << i + 1;
            EXPECT_EQ(r.results[i].shift, c.scrolls[i + 1] - c.scrolls[i]) << c.name << " frame " << i + 1;
        }
        ASSERT_EQ(r.crop_left, c.crop_left) << c.name;
        ASSERT_EQ(r.crop_right, c.crop_right) << c.name;
        EXPECT_EQ(r.header.value_or(99), c.chrome.header) << c.name;
        EXPECT_EQ(r.footer.value_or(99), c.chrome.footer) << c.name;
        const Pixels want = expected_page(f, c.scrolls.back(), c.crop_left, c.crop_right);
        EXPECT_EQ(r.image.width, c.crop_right - c.crop_left) << c.name;
        EXPECT_EQ(r.image.height, f.height + c.scrolls.back()) << c.name;
        EXPECT_TRUE(r.image.pixels == want) << c.name << ": stitched pixels differ from the page";
    }
}

TEST(MatchFrame, FramesThatCannotBeStitchedAreReportedNotGuessed) {
    const Document doc = make_document(128, 400, Rows::distinct);
    const Document other = make_document(128, 400, Rows::distinct, 99);
    const Document narrow = make_document(127, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90);
    struct Case {
        const char* name;
        Pixels bytes;
        std::uint32_t width, height;
        std::uint64_t hint;
        MatchOutcome outcome;
    };
    Pixels short_bytes = f.at(30);
    short_bytes.pop_back();
    const std::vector<Case> cases = {
        {"identical frame", f.at(0), 128, 90, 30, MatchOutcome::unchanged},
        {"identical frame, no hint", f.at(0), 128, 90, 0, MatchOutcome::unchanged},
        {"another height", make_frames(doc, 89).at(30), 128, 89, 30, MatchOutcome::unmatched},
        {"another width", make_frames(narrow, 90).at(30), 127, 90, 30, MatchOutcome::unmatched},
        {"bytes short of width x height", short_bytes, 128, 90, 30, MatchOutcome::unmatched},
        {"other content", make_frames(other, 90).at(30), 128, 90, 30, MatchOutcome::unmatched},
        {"scrolled past the whole body", f.at(200), 128, 90, 200, MatchOutcome::unmatched},
    };
    for (Case c : cases) {
        auto state = make_stitch_state(f.at(0), 128, 90, k_edge, 30000);
        const Pixels image_before = state->image;
        const Pixels prev_before = state->prev_frame;
        const MatchResult r = match_frame_with_retry(*state, c.bytes, c.width, c.height, c.hint);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_FALSE(state->established) << c.name;
        EXPECT_TRUE(state->image == image_before) << c.name << ": image changed";
        EXPECT_TRUE(state->prev_frame == prev_before) << c.name << ": reference changed";
    }
}

TEST(MatchFrame, NearlyBlankOverlapTakesTheStepWhenNothingContradictsIt) {
    // One content row in 37: the overlap holds fewer than the minimum rows to compare.
    const Document doc = make_document(128, 400, Rows::blank);
    const Frames f = make_frames(doc, 90);
    struct Case {
        const char* name;
        std::uint64_t hint;
        MatchOutcome outcome;
        std::uint32_t shift;
    };
    const std::vector<Case> cases = {
        {"true step", 40, MatchOutcome::matched, 40},
        {"step 3 pixels off", 43, MatchOutcome::unmatched, 0},
        {"no step", 0, MatchOutcome::unmatched, 0},
    };
    for (const Case& c : cases) {
        auto state = make_stitch_state(f.at(0), 128, 90, k_edge, 30000);
        const MatchResult r = match_frame(*state, ImageView{f.at(40).data(), 128, 90}, c.hint);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_EQ(r.shift, c.shift) << c.name;
        if (r.outcome == MatchOutcome::matched) {
            const FinalImage image = assemble_final(std::move(*state));
            EXPECT_TRUE(image.pixels == expected_page(f, 40, 0, 128)) << c.name;
        }
    }
}

TEST(MatchFrame, MovingScrollBarStripIsPaintedOverWithTheColumnBesideIt) {
    // 112 document columns and a 16-column scroll bar whose thumb moves down as the page scrolls up.
    const Document doc = make_document(112, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90, {8, 0, 0, 16});
    const std::vector<std::uint32_t> scrolls = {0, 30, 60, 90};
    const Stitched r = run(f, scrolls, steps_of(scrolls));
    ASSERT_EQ(r.crop_left, 0u);
    ASSERT_EQ(r.crop_right, 128u);
    EXPECT_EQ(r.strip, 16u);
    EXPECT_TRUE(r.scroll_bar);

    // Toolbar rows keep their own pixels; from the first page row down, columns 112 to 127 repeat column 111.
    Pixels want = expected_page(f, 90, 0, 128);
    for (std::uint32_t y = 8; y < r.image.height; ++y)
        for (std::uint32_t x = 112; x < 128; ++x)
            std::memcpy(&want[(std::size_t(y) * 128 + x) * 4], &want[(std::size_t(y) * 128 + 111) * 4], 4);
    EXPECT_EQ(r.image.height, 90u + 90u);
    EXPECT_TRUE(r.image.pixels == want);
}

TEST(MatchFrame, StillStripLeavesTheImageAlone) {
    // The strip holds page content that scrolls with the rest: no scroll bar, nothing painted over.
    const Document doc = make_document(128, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90);
    const std::vector<std::uint32_t> scrolls = {0, 30, 60};
    const Stitched r = run(f, scrolls, steps_of(scrolls));
    EXPECT_EQ(r.strip, 16u);
    EXPECT_FALSE(r.scroll_bar);
    EXPECT_TRUE(r.image.pixels == expected_page(f, 60, 0, 128));
}

TEST(MatchFrame, CapStopsTheAppendMidFrameWithoutAGap) {
    struct Case {
        const char* name;
        Chrome chrome;
        std::uint32_t blank_from, blank_to; // document rows painted flat grey
        std::vector<std::uint32_t> scrolls;
        std::uint32_t rows_cap;
    };
    const std::vector<Case> cases = {
        // First frame 84 page rows above the status bar; the cap leaves room for 20 more. The status bar
        // is a real one and comes once, from the last matched frame.
        {"status bar below the capped page", {0, 6, 0, 0}, 0, 0, {0, 30}, 104},
        // Rows 60 to 89 are blank in the first two frames and pass for a footer. The third frame is cut
        // after 10 of its 30 rows, and its bottom rows hold page 20 rows further down: no footer then.
        {"blank rows taken for a footer", {}, 60, 120, {0, 30, 60}, 100},
    };
    for (const Case& c : cases) {
        Document doc = make_document(128, 400, Rows::distinct);
        for (std::uint32_t r = c.blank_from; r < c.blank_to; ++r)
            for (std::uint32_t x = 0; x < doc.width; ++x)
                put_grey(&doc.px[(std::size_t(r) * doc.width + x) * 4], 230);
        const Frames f = make_frames(doc, 90, c.chrome);
        const Stitched r = run(f, c.scrolls, steps_of(c.scrolls), c.rows_cap);
        for (const MatchResult& m : r.results)
            ASSERT_EQ(m.outcome, MatchOutcome::matched) << c.name;
        // The page's first rows up to the cap, then the last matched frame's status bar when there is one.
        Pixels want;
        const Frames tall = make_frames(doc, c.rows_cap + c.chrome.footer, c.chrome);
        append_rows(want, tall.at(0), 128, 0, c.rows_cap, 0, 128);
        append_rows(want, f.at(c.scrolls.back()), 128, 90 - c.chrome.footer, c.chrome.footer, 0, 128);
        EXPECT_EQ(r.image.height, c.rows_cap + c.chrome.footer) << c.name;
        EXPECT_TRUE(r.image.pixels == want) << c.name << ": stitched pixels differ from the page";
    }
}

TEST(AssembleFinal, NoMatchGivesTheFirstFrameUnchanged) {
    const Document doc = make_document(128, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90, {10, 6, 40, 0});
    auto state = make_stitch_state(f.at(0), f.width, f.height, k_edge, 30000);
    const Document other = make_document(128, 400, Rows::distinct, 5);
    Pixels garbage = make_frames(other, 90, {10, 6, 40, 0}).at(0);
    EXPECT_EQ(match_frame_with_retry(*state, garbage, f.width, f.height, 30).outcome,
              MatchOutcome::unmatched);
    const FinalImage image = assemble_final(std::move(*state));
    EXPECT_EQ(image.width, f.width);
    EXPECT_EQ(image.height, f.height);
    EXPECT_TRUE(image.pixels == f.at(0));
}

TEST(MakeStitchState, RefusesBytesThatAreNotTheFrame) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::uint32_t width, height;
    };
    const std::vector<Case> cases = {{"empty", 0, 0, 0},
                                     {"no rows", 0, 10, 0},
                                     {"short", 10 * 10 * 4 - 1, 10, 10},
                                     {"long", 10 * 10 * 4 + 4, 10, 10}};
    for (const Case& c : cases)
        EXPECT_FALSE(make_stitch_state(Pixels(c.bytes), c.width, c.height, k_edge, 100).has_value())
            << c.name;
    EXPECT_TRUE(make_stitch_state(Pixels(10 * 10 * 4), 10, 10, k_edge, 100).has_value());
}
