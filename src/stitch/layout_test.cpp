/*
 * Checks the crop, the voted shift and the header and body estimates on generated documents seen
 * through a window at two scroll positions. The frames can carry fixed rows and a fixed side
 * panel, so the expected edges follow from the sizes each test chooses. Most tests go through a
 * helper that builds both frames and runs a one-off analysis; the last one drives a kept analyser
 * directly to show that its reused buffers carry nothing over.
 */
#include "stitch/layout.h"
#include "stitch/test_frames.h"

#include <gtest/gtest.h>

using namespace kr::stitch;
using namespace kr::stitch::test;

namespace {

// Flips each row left to right while copying the four bytes of a pixel as a unit, so the channel
// order survives. At width 128, column 0 receives column 127.
Pixels mirrored(const Pixels& f, std::uint32_t width, std::uint32_t height) {
    Pixels out(f.size());
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            std::memcpy(&out[(std::size_t(y) * width + x) * 4],
                        &f[(std::size_t(y) * width + (width - 1 - x)) * 4], 4);
    return out;
}

// Both frames are flipped together, which moves the panel to the other side and leaves the
// vertical scroll as it was. The local pixel buffers stay alive for the whole call, as the views
// need.
Layout analyse(const Frames& frames, std::uint32_t from, std::uint32_t to, bool mirror = false) {
    Pixels a = frames.at(from), b = frames.at(to);
    if (mirror) {
        a = mirrored(a, frames.width, frames.height);
        b = mirrored(b, frames.width, frames.height);
    }
    return analyse_layout({a.data(), frames.width, frames.height}, {b.data(), frames.width, frames.height});
}

} // namespace

TEST(LayoutAnalysis, CropKeepsOnlyTheScrollingColumns) {
    struct Case {
        const char* name;
        std::uint32_t doc_width;
        Chrome chrome;
        bool mirror; // the static panel on the right instead
        std::uint32_t left, right;
    };
    // The frame width is the document plus the panel: 120 + 40 gives 160, with the content
    // starting at 40. Mirrored, 88 + 40 puts the content at 0 to 88. The last case has exactly the
    // minimum of 32 columns, which is still accepted.
    const std::vector<Case> cases = {
        {"no panel", 128, {}, false, 0, 128},
        {"sidebar", 120, {0, 0, 40, 0}, false, 40, 160},
        {"sidebar under a toolbar", 120, {10, 6, 40, 0}, false, 40, 160},
        {"panel on the right", 88, {0, 0, 40, 0}, true, 0, 88},
        // 28 scrolling columns are fewer than max(128 / 4, 32): the whole width is kept.
        {"scrolling part too narrow", 28, {0, 0, 100, 0}, false, 0, 128},
        {"scrolling part just wide enough", 32, {0, 0, 96, 0}, false, 96, 128},
    };
    for (const Case& c : cases) {
        const Document doc = make_document(c.doc_width, 300, Rows::distinct);
        const Frames frames = make_frames(doc, 90, c.chrome);
        const Layout layout = analyse(frames, 0, 30, c.mirror);
        EXPECT_EQ(layout.shift, 30u) << c.name;
        EXPECT_EQ(layout.crop_left, c.left) << c.name;
        EXPECT_EQ(layout.crop_right, c.right) << c.name;
    }
}

TEST(LayoutAnalysis, VotedShiftIsTheScrollEvenWithManyRuns) {
    // 600 columns make 38 runs, of which 24 vote.
    const Document doc = make_document(600, 400, Rows::distinct);
    // The height of 120 makes 104 the largest shift the vote tries, so the list runs from the
    // smallest to the largest possible.
    const Frames frames = make_frames(doc, 120);
    for (std::uint32_t shift : {1u, 7u, 40u, 90u, 104u})
        EXPECT_EQ(analyse(frames, 0, shift).shift, shift) << shift;
}

TEST(LayoutAnalysis, FixedRowsAtTopAndBottomBoundTheBody) {
    const Document doc = make_document(100, 300, Rows::distinct);
    const Frames frames = make_frames(doc, 90, {12, 7, 0, 0});
    // Every document row is distinct, so the rows next to the fixed ones differ and the estimates
    // land exactly on the borders.
    const Layout layout = analyse(frames, 0, 20);
    EXPECT_EQ(layout.header_estimate, 12u);
    EXPECT_EQ(layout.body_end, 90u - 7u);
}

TEST(LayoutAnalysis, IdenticalFramesKeepTheFullWidth) {
    const Document doc = make_document(100, 300, Rows::distinct);
    const Frames frames = make_frames(doc, 90, {0, 0, 30, 0});
    // The same scroll position twice, so no row differs: the header estimate becomes the full
    // height of 90, and the 30 panel columns stay within the 130.
    const Layout layout = analyse(frames, 10, 10);
    EXPECT_EQ(layout.shift, 0u);
    EXPECT_EQ(layout.crop_left, 0u);
    EXPECT_EQ(layout.crop_right, 130u);
    EXPECT_EQ(layout.header_estimate, 90u);
}

TEST(LayoutAnalysis, FramesOfAnotherSizeKeepTheFullWidth) {
    const Document doc = make_document(100, 300, Rows::distinct);
    const Pixels a = make_frames(doc, 90).at(0);
    // Both views share one buffer of 90 rows; the second merely claims 80, so only the size check
    // can cause the result.
    const Layout layout = analyse_layout({a.data(), 100, 90}, {a.data(), 100, 80});
    EXPECT_EQ(layout.crop_left, 0u);
    EXPECT_EQ(layout.crop_right, 100u);
    EXPECT_EQ(layout.shift, 0u);
}

TEST(LayoutAnalysis, SparseScrolledColumnsAreNotTakenForAFixedPanel) {
    // Columns 100 to 111 hold a dot every 29 rows, scrolling with the rest; a toolbar above adds rows that
    // never follow the scroll. Too little content to show motion is no evidence of a fixed panel: the crop
    // must not end at column 100 and cut those dots off.
    Document doc = make_document(128, 300, Rows::distinct);
    // With 29 rows between dots, an 80-row frame shows at most three of them in a column, well
    // below the 8 content rows needed to judge it. Columns 112 to 127 are plain background.
    for (std::uint32_t r = 0; r < doc.rows; ++r)
        for (std::uint32_t x = 100; x < 128; ++x)
            put_grey(doc.px.data() + (std::size_t(r) * 128 + x) * 4, (x < 112 && r % 29 == 0) ? 30 : 230);
    const Frames frames = make_frames(doc, 80, {10, 0, 0, 0});
    const Layout layout = analyse(frames, 0, 24);
    EXPECT_EQ(layout.shift, 24u);
    EXPECT_EQ(layout.crop_left, 0u);
    EXPECT_EQ(layout.crop_right, 128u);
}

TEST(LayoutAnalysis, ReusedAnalyserGivesTheSameAnswerAsAFreshOne) {
    const Document doc = make_document(120, 300, Rows::distinct);
    const Frames frames = make_frames(doc, 90, {8, 0, 40, 0});
    // Has to outlive the analyser's use, which reads these bytes again on each attempt.
    const Pixels first = frames.at(0);
    LayoutAnalyser analyser;
    analyser.set_previous({first.data(), frames.width, frames.height});
    // The shifts go down and up again, so results left over from an earlier attempt would show.
    for (std::uint32_t shift : {30u, 5u, 50u}) {
        const Pixels next = frames.at(shift);
        const Layout reused = analyser.analyse({next.data(), frames.width, frames.height});
        const Layout fresh = analyse_layout({first.data(), frames.width, frames.height},
                                            {next.data(), frames.width, frames.height});
        EXPECT_EQ(reused.shift, fresh.shift);
        EXPECT_EQ(reused.crop_left, fresh.crop_left);
        EXPECT_EQ(reused.crop_right, fresh.crop_right);
        // Compares with the true scroll as well, since two equally wrong answers would pass the
        // checks above.
        EXPECT_EQ(reused.shift, shift);
    }
}
