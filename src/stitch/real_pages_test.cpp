// What real pages do that the first corpus did not: blank stretches taller than the view, content moved by
// half a pixel, and frames placed by the expected scroll that must not teach the click size.
#include "stitch/assemble.h"
#include "stitch/match.h"
#include "stitch/test_frames.h"
#include "stitch/worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace kr::stitch;
using namespace kr::stitch::test;

namespace {

constexpr std::uint32_t k_edge = 16;
constexpr std::uint32_t k_width = 128, k_height = 90;

// Distinct rows, then a flat stretch of `blank` rows, then distinct rows again.
Document page_with_blank(std::uint32_t before, std::uint32_t blank, std::uint32_t after) {
    Document d = make_document(k_width, before + blank + after, Rows::distinct, 3);
    for (std::uint32_t r = before; r < before + blank; ++r)
        for (std::uint32_t x = 0; x < k_width; ++x)
            put_grey(d.px.data() + (std::size_t(r) * k_width + x) * 4, 230);
    return d;
}

Pixels doc_rows(const Document& d, std::uint32_t from, std::uint32_t n) {
    return Pixels(d.px.begin() + std::ptrdiff_t(from) * k_width * 4,
                  d.px.begin() + std::ptrdiff_t(from + n) * k_width * 4);
}

} // namespace

TEST(RealPages, ABlankStretchTallerThanTheViewIsPlacedByTheStepOrNotAtAll) {
    const Document doc = page_with_blank(100, 300, 200);
    const Frames f = make_frames(doc, k_height);
    struct Case {
        const char* name;
        std::uint64_t hint; // for the frame past the blank stretch
        MatchOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"the known scroll places it, the unseen rows are the background", 340, MatchOutcome::matched},
        {"no known scroll: unmatched rather than a guess", 0, MatchOutcome::unmatched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = make_stitch_state(f.at(0), f.width, f.height, k_edge, 30000);
        ASSERT_TRUE(state);
        Pixels second = f.at(40);
        ASSERT_EQ(match_frame_with_retry(*state, second, f.width, f.height, 40).outcome, MatchOutcome::matched);
        Pixels third = f.at(380); // 20 blank rows, then the page again
        const MatchResult r = match_frame_with_retry(*state, third, f.width, f.height, c.hint);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome != MatchOutcome::matched)
            continue;
        EXPECT_TRUE(r.by_hint);
        EXPECT_EQ(r.shift, 340u);
        const FinalImage img = assemble_final(std::move(*state));
        ASSERT_EQ(img.height, 470u);
        EXPECT_TRUE(img.pixels == doc_rows(doc, 0, 470)) << "rows repeated, dropped or not blank";
    }
}

TEST(RealPages, ContentMovedByHalfAPixelStillMatchesNearTheStep) {
    const Document doc = make_document(k_width, 400, Rows::distinct, 5);
    const Frames f = make_frames(doc, k_height);
    struct Case {
        std::uint32_t scroll; // the half-pixel frame shows rows scroll + r and scroll + r + 1 blended
        std::uint64_t hint;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {{30, 31, 31}, {30, 30, 30}, {52, 0, 53}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scroll);
        auto state = make_stitch_state(f.at(0), f.width, f.height, k_edge, 30000);
        ASSERT_TRUE(state);
        Pixels half(std::size_t(k_width) * k_height * 4);
        for (std::uint32_t r = 0; r < k_height; ++r)
            for (std::uint32_t i = 0; i < k_width * 4; ++i)
                half[std::size_t(r) * k_width * 4 + i] = std::uint8_t(
                    (doc.row(c.scroll + r)[i] + doc.row(c.scroll + r + 1)[i] + 1) / 2);
        const MatchResult r = match_frame_with_retry(*state, half, f.width, f.height, c.hint);
        EXPECT_EQ(r.outcome, MatchOutcome::matched);
        EXPECT_EQ(r.shift, c.expected);
        EXPECT_FALSE(r.by_hint);
    }
}

TEST(RealPages, BlankFramesCarryTheirStepAndPlacedFramesTeachNoClickSize) {
    const Document doc = page_with_blank(100, 300, 200);
    const Frames f = make_frames(doc, k_height);
    auto state = make_stitch_state(f.at(0), f.width, f.height, k_edge, 30000);
    ASSERT_TRUE(state);
    FrameChannel channel;
    StitchCells cells;
    WorkerResult result;
    std::thread worker([&] { result = stitch_worker(std::move(*state), channel, cells, std::nullopt, 480, {}); });
    struct Step {
        std::uint32_t scroll, step;
        bool blank;
    };
    // Matched on content; placed by the step on a blank view; two blank views carried; placed past the
    // stretch by the sum; matched on content again.
    const std::vector<Step> steps = {{40, 40, false},  {120, 80, false}, {200, 80, true},
                                     {280, 80, true},  {360, 80, false}, {400, 40, false}};
    for (const Step& s : steps) {
        FrameMessage m{f.at(s.scroll), f.width, f.height, s.step};
        m.blank = s.blank;
        ASSERT_TRUE(channel.send(std::move(m)));
    }
    channel.close();
    worker.join();
    EXPECT_FALSE(cells.lost.load());
    EXPECT_FALSE(cells.bottom.load()) << "a blank view is not the end";
    EXPECT_EQ(cells.processed.load(), steps.size());
    EXPECT_EQ(cells.last_match.load(), 6u) << "only frames matched on content teach the click size";
    EXPECT_EQ(cells.last_shift.load(), 40u);
    EXPECT_EQ(cells.last_span.load(), 1u);
    EXPECT_EQ(result.unmatched, 0u);
    const FinalImage img = assemble_final(std::move(result.state));
    ASSERT_EQ(img.height, 490u);
    EXPECT_TRUE(img.pixels == doc_rows(doc, 0, 490));
}

TEST(RealPages, BodyIsBlankOnlyForABackgroundBodyOnceTheLayoutIsKnown) {
    const Document doc = page_with_blank(100, 300, 200);
    const Frames f = make_frames(doc, k_height);
    StitchCells cells;
    const Pixels blank = f.at(200), text = f.at(40);
    const ImageView blank_view{blank.data(), f.width, f.height}, text_view{text.data(), f.width, f.height};
    EXPECT_FALSE(body_is_blank(cells, blank_view)) << "before the first match nothing is known";
    cells.body_top = 0;
    cells.body_end = k_height;
    cells.crop_left = 0;
    cells.crop_x1 = k_width - k_edge;
    EXPECT_TRUE(body_is_blank(cells, blank_view));
    EXPECT_FALSE(body_is_blank(cells, text_view));
}

// A page whose flow moves by a fraction of a pixel (a header that shrinks by 77.4 px when it pins) snaps each
// line to the nearest pixel on its own: between two frames some lines moved by one whole shift, the rest by
// the next. The frame belongs at the nearer of the two, where most lines sit; the farther one would put every
// later row a row off and give the page a row it does not have.
TEST(RealPages, LinesSnappedAroundAFractionalScrollArePlacedAtTheNearestWholeRow) {
    constexpr std::uint32_t width = 128, height = 240, line = 5;
    constexpr double pitch = 7.37; // lines at fractional places, as laid-out text is
    const auto frame_at = [&](double scroll) {
        Pixels f(std::size_t(width) * height * 4);
        for (std::uint32_t i = 0; i < std::size_t(width) * height; ++i)
            put_grey(f.data() + std::size_t(i) * 4, 230);
        for (std::uint32_t n = 0; n * pitch < scroll + height; ++n) {
            const auto top = std::int64_t(std::floor(n * pitch - scroll + 0.5));
            for (std::uint32_t r = 0; r < line; ++r)
                if (top + r >= 0 && top + r < height)
                    noise_row(f.data() + std::size_t(top + r) * width * 4, width, 5000 + n * 8 + r);
        }
        return f;
    };
    struct Case {
        double scroll;
        std::uint64_t hint; // the step asked for, far from the real move when the header changed size
        std::uint32_t shift;
    };
    const std::vector<Case> cases = {
        {143.41, 66, 143}, {143.41, 0, 143}, {60.7, 0, 61}, {60.3, 60, 60}, {52.6, 52, 53}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scroll);
        auto state = make_stitch_state(frame_at(0), width, height, k_edge, 30000);
        ASSERT_TRUE(state);
        Pixels next = frame_at(c.scroll);
        const MatchResult r = match_frame_with_retry(*state, next, width, height, c.hint);
        ASSERT_EQ(r.outcome, MatchOutcome::matched);
        EXPECT_EQ(r.shift, c.shift);
        EXPECT_FALSE(r.by_hint);
    }
}
