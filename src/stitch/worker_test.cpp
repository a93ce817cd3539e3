/*
 * Runs the worker on a second thread over frames cut from generated pages, then checks the cells,
 * the returned state and the assembled pixels. `run_worker` builds the state from the first frame,
 * sends the messages, closes the channel and joins, and only then copies the cells, so a test sees
 * settled values. `page` supplies the image that correct stitching must equal byte for byte. The
 * scroll limit and the channel's closing rules are tested directly, without a worker.
 */
#include "stitch/assemble.h"
#include "stitch/test_frames.h"
#include "stitch/worker.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kr::stitch;
using namespace kr::stitch::test;

namespace {

constexpr std::uint32_t k_edge = 16;

// `step` becomes the worker's hint for the match and need not be the true scroll, so a test can
// give a wrong one on purpose.
struct Message {
    Pixels bytes;
    std::uint32_t step;
};

// Plain copies of the cells, since the atomics themselves go away when `run_worker` returns.
struct WorkerRun {
    WorkerResult result;
    bool lost = false, max = false, bottom = false;
    std::uint32_t body_rows = 0;
    std::int64_t scroll_limit = -1;
    std::uint64_t processed = 0;
    std::uint32_t last_shift = 0, last_span = 0;
    std::uint64_t last_match = 0;
};

// Feeds the messages to a worker on its own thread, as the session thread does, and waits for it.
WorkerRun run_worker(const Frames& f, const Pixels& first, std::vector<Message> messages,
                     std::uint32_t rows_cap, const PreviewHooks& hooks = {},
                     std::optional<PreviewImage> preview = std::nullopt) {
    auto state = make_stitch_state(first, f.width, f.height, k_edge, rows_cap);
    FrameChannel channel;
    StitchCells cells;
    WorkerRun out;
    // The lambda borrows the locals of this function, which holds because the thread is joined
    // before they go out of scope.
    std::thread worker([&] {
        out.result = stitch_worker(std::move(*state), channel, cells, std::move(preview), 480, hooks);
    });
    // Each send must succeed even after the worker is lost or at its cap, because it goes on
    // receiving until the channel is closed.
    for (Message& m : messages)
        EXPECT_TRUE(channel.send({std::move(m.bytes), f.width, f.height, m.step}));
    // Without the close the worker would wait for another frame and the join would never return.
    channel.close();
    worker.join();
    out.lost = cells.lost.load();
    out.max = cells.max.load();
    out.bottom = cells.bottom.load();
    out.body_rows = cells.body_rows.load();
    out.scroll_limit = cells.scroll_limit.load();
    out.processed = cells.processed.load();
    out.last_shift = cells.last_shift.load();
    out.last_span = cells.last_span.load();
    out.last_match = cells.last_match.load();
    return out;
}

// Renders the same document and chrome as one frame `rows` high at scroll 0, which is what the
// stitched frames must add up to.
Pixels page(const Frames& f, std::uint32_t rows) {
    Pixels out;
    const Frames tall = make_frames(*f.doc, rows, f.chrome);
    append_rows(out, tall.at(0), tall.width, 0, rows, 0, tall.width);
    return out;
}

} // namespace

// The step claims 30 rows but the pixels have not moved: the frame counts as unchanged, not as
// unmatched. It is processed, yet `body_rows` stays 0 because only a match stores it.
TEST(StitchWorker, IdenticalFrameReportsTheBottom) {
    const Document doc = make_document(128, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90);
    const WorkerRun r = run_worker(f, f.at(0), {{f.at(0), 30}}, 30000);
    EXPECT_TRUE(r.bottom);
    EXPECT_FALSE(r.lost);
    EXPECT_FALSE(r.max);
    EXPECT_EQ(r.processed, 1u);
    EXPECT_EQ(r.body_rows, 0u) << "no match yet";
    EXPECT_EQ(r.result.unmatched, 0u);
}

// The expected height is the last matched scroll plus the 90 rows of a frame, so a match at 60
// gives 150 and one at 70 gives 160. Frames from the other document share no place with the page
// and stand for a failed match.
TEST(StitchWorker, UnmatchedFramesAreRetriedAndTwoInARowAreLost) {
    const Document doc = make_document(128, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90);
    const Document other_doc = make_document(128, 400, Rows::distinct, 77);
    const Frames other = make_frames(other_doc, 90);
    struct Case {
        const char* name;
        std::vector<std::pair<const Frames*, std::uint32_t>> frames; // source and scroll; steps of 30
        bool lost;
        std::uint64_t processed;
        std::uint32_t unmatched;
        std::uint32_t stitched_rows;
    };
    // In the first case the unmatched frame carries its step of 30, so the next hint is 30 + 30 =
    // 60, the true scroll. In the fourth, the second failure sets `lost`; the frames at 90 and 120
    // are received but not processed, which leaves 2 processed and the first 90 rows.
    const std::vector<Case> cases = {
        {"one unmatched, then a match", {{&other, 10}, {&f, 60}}, false, 2, 0, 150},
        {"one unmatched at the end", {{&f, 30}, {&other, 10}}, false, 2, 1, 120},
        {"two unmatched in a row", {{&other, 10}, {&other, 20}}, true, 2, 2, 90},
        {"frames after lost are dropped", {{&other, 10}, {&other, 20}, {&f, 90}, {&f, 120}}, true, 2, 2, 90},
        // A step of 30 searches shifts below 70 only; the retry over the whole body finds the jump of 70.
        {"wrong hint found by the retry", {{&f, 70}}, false, 1, 0, 160},
    };
    for (const Case& c : cases) {
        std::vector<Message> messages;
        for (auto [source, scroll] : c.frames)
            messages.push_back({source->at(scroll), 30});
        WorkerRun r = run_worker(f, f.at(0), std::move(messages), 30000);
        EXPECT_EQ(r.lost, c.lost) << c.name;
        EXPECT_EQ(r.processed, c.processed) << c.name;
        EXPECT_EQ(r.result.unmatched, c.unmatched) << c.name;
        // Comes after the check of `unmatched`, because assembling takes the state out of the
        // result.
        const FinalImage image = assemble_final(std::move(r.result.state));
        EXPECT_EQ(image.height, c.stitched_rows) << c.name;
        EXPECT_TRUE(image.pixels == page(f, c.stitched_rows)) << c.name << ": not the page";
    }
}

// The steps are all 0, so the expected shifts can only come from the pixels. A frame placed by its
// hint would leave the three cells as they were.
TEST(StitchWorker, LastMatchTellsItsShiftTheFramesItSpannedAndWhichFrameItWas) {
    const Document doc = make_document(128, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90);
    const Document other_doc = make_document(128, 400, Rows::distinct, 77);
    const Frames other = make_frames(other_doc, 90);
    struct Case {
        const char* name;
        std::vector<std::pair<const Frames*, std::uint32_t>> frames; // source and scroll
        std::uint32_t shift, span;
        std::uint64_t frame;
    };
    // Shifts count from the match before: scrolls of 25 and 45 give 45 - 25 = 20. In the fourth
    // case the match at 50 follows one at 20 with a failed frame between them, so the shift is 30,
    // the span is 1 + 1 = 2 and the frame number is 3. A repeated frame changes none of the three.
    const std::vector<Case> cases = {
        {"no match yet", {{&f, 0}}, 0, 0, 0},
        {"one match", {{&f, 25}}, 25, 1, 1},
        {"the later of two matches", {{&f, 25}, {&f, 45}}, 20, 1, 2},
        {"a match after an unmatched frame spans both", {{&f, 20}, {&other, 5}, {&f, 50}}, 30, 2, 3},
        {"an unchanged frame after a match leaves it", {{&f, 30}, {&f, 30}}, 30, 1, 1},
    };
    for (const Case& c : cases) {
        std::vector<Message> messages;
        for (auto [source, scroll] : c.frames)
            messages.push_back({source->at(scroll), 0});
        const WorkerRun r = run_worker(f, f.at(0), std::move(messages), 30000);
        EXPECT_EQ(r.last_shift, c.shift) << c.name;
        EXPECT_EQ(r.last_span, c.span) << c.name;
        EXPECT_EQ(r.last_match, c.frame) << c.name;
    }
}

TEST(StitchWorker, FrameAfterAnUnmatchedOneIsSearchedWithBothSteps) {
    // A nearly blank page: only the hint can place the frame, so the hint must be the whole scroll since
    // the last match (20 + 20), not the last step alone.
    const Document doc = make_document(128, 400, Rows::blank);
    const Frames f = make_frames(doc, 90);
    // Rows full of distinct content do not fit a blank page, so this frame fails to match and its
    // step of 20 is carried.
    const Document noise_doc = make_document(128, 400, Rows::distinct, 3);
    const Frames noise = make_frames(noise_doc, 90);
    WorkerRun r = run_worker(f, f.at(0), {{noise.at(0), 20}, {f.at(40), 20}}, 30000);
    EXPECT_FALSE(r.lost);
    EXPECT_EQ(r.result.unmatched, 0u);
    EXPECT_EQ(r.body_rows, 80u) << "the blank bottom rows unchanged in place are taken for a footer";
    const FinalImage image = assemble_final(std::move(r.result.state));
    // The scroll of 40 plus the 90 rows of one frame.
    EXPECT_EQ(image.height, 130u);
    EXPECT_TRUE(image.pixels == page(f, 130));
}

// The cap may fall inside a frame. With a cap of 100, the frame at scroll 30 would bring the image
// to 120 rows, but only 10 of its 30 new rows are kept; `max` is then set and the frame at 60 is
// dropped, so 1 is processed.
TEST(StitchWorker, CapIsHonouredMidFrame) {
    const Document doc = make_document(128, 900, Rows::distinct);
    struct Case {
        const char* name;
        std::uint32_t rows_cap;
        Chrome chrome;
        std::vector<std::uint32_t> scrolls; // after the first frame at 0
        bool max;
        std::uint64_t processed;
        // The cap in the returned state. It differs from `rows_cap` only where the header plus ten
        // bodies comes to less.
        std::uint32_t rows_cap_after;
        std::uint32_t stitched_height;
    };
    // In the last case the first frame gives 10 + 74 = 84 rows above the status bar. Eleven steps
    // of 60 bring that to 744, and the twelfth would make 804, so it is cut at 750.
    const std::vector<Case> cases = {
        {"cap inside the first appended frame", 100, {}, {30, 60}, true, 1, 100, 100},
        {"cap exactly at a frame's end", 120, {}, {30, 60}, true, 1, 120, 120},
        {"cap not reached", 200, {}, {30, 60}, false, 2, 200, 150},
        // Ten bodies of 74 rows below a 10-row toolbar: 750 rows, reached inside the twelfth step of 60;
        // the thirteenth frame is dropped.
        {"cap lowered to ten bodies",
         30000,
         {10, 6, 0, 0},
         {60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 660, 720, 780},
         true,
         12,
         750,
         750},
    };
    for (const Case& c : cases) {
        const Frames f = make_frames(doc, 90, c.chrome);
        std::vector<Message> messages;
        std::uint32_t previous = 0;
        // Each step is the difference between neighbouring scrolls, so the hints are exact and
        // only the cap decides the result.
        for (std::uint32_t s : c.scrolls) {
            messages.push_back({f.at(s), s - previous});
            previous = s;
        }
        WorkerRun r = run_worker(f, f.at(0), std::move(messages), c.rows_cap);
        EXPECT_EQ(r.max, c.max) << c.name;
        EXPECT_EQ(r.processed, c.processed) << c.name;
        EXPECT_EQ(r.result.state.rows_cap, c.rows_cap_after) << c.name;
        EXPECT_EQ(r.result.state.stitched_height, c.stitched_height) << c.name;
        const std::uint32_t footer = c.chrome.footer;
        const FinalImage image = assemble_final(std::move(r.result.state));
        // The page down to the cap, then the status bar.
        Pixels want = page(f, c.stitched_height + footer);
        // `page` draws its own footer at the bottom of the tall frame. The buffer is cut back to
        // the stitched rows, at 128 * 4 bytes a row, and the footer of the first frame is put
        // below them: 750 rows plus 6 in the last case.
        if (footer > 0) {
            want.resize(std::size_t(c.stitched_height) * 128 * 4);
            append_rows(want, f.at(0), 128, 90 - footer, footer, 0, 128);
        }
        EXPECT_TRUE(image.pixels == want) << c.name;
    }
}

// The limit is the twelfth content row from the bottom, less the top rows. With content everywhere
// that is row 88, or row 78 above a footer of 10, and 78 - 20 = 58 below a header. With every
// fifth row it is eleven steps of 5 above row 95, which is 40.
TEST(StitchWorker, ScrollLimitKeepsTwelveContentRowsInView) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> content_rows;
        std::optional<std::uint32_t> footer;
        std::uint32_t top_rows;
        std::int64_t limit;
    };
    std::vector<std::uint32_t> all, every_fifth, eleven, top_only;
    for (std::uint32_t r = 0; r < 100; ++r)
        all.push_back(r);
    for (std::uint32_t r = 0; r < 100; r += 5)
        every_fifth.push_back(r);
    for (std::uint32_t r = 50; r < 61; ++r)
        eleven.push_back(r);
    for (std::uint32_t r = 0; r < 20; ++r)
        top_only.push_back(r);
    // The last two cases tell the two small results apart: 0 means the twelfth row lies right at
    // the header's edge, while -1 means there are fewer than twelve to find.
    const std::vector<Case> cases = {
        {"every row", all, std::nullopt, 0, 88},
        {"above a footer", all, 10, 0, 78},
        {"below a header", all, 10, 20, 58},
        {"every fifth row", every_fifth, std::nullopt, 0, 40},
        {"eleven rows", eleven, std::nullopt, 0, -1},
        {"content only in the header", top_only, std::nullopt, 20, -1},
        {"twelfth row is the header's edge", all, 10, 78, 0},
    };
    for (const Case& c : cases) {
        // Only the fields that `scroll_limit` reads are filled in, so no frames or matching are
        // needed.
        StitchState s;
        s.frame_height = 100;
        s.prev_signatures.assign(100, RowSignature{});
        for (std::uint32_t r : c.content_rows)
            s.prev_signatures[r].content = 1;
        s.footer = c.footer;
        s.top_rows = c.top_rows;
        EXPECT_EQ(scroll_limit(s), c.limit) << c.name;
    }
}

// The first match gives 90 + 25 = 115 rows and has to replace the initial preview; the second adds
// 25 rows, for 140. The second row count reaches the preview by joining, so `make` must see only
// those 25 rows.
TEST(StitchWorker, PreviewIsMadeWholeOnceThenGrownByTheNewRows) {
    const Document doc = make_document(128, 400, Rows::distinct);
    const Frames f = make_frames(doc, 90, {0, 0, 40, 0});
    struct Made {
        std::uint32_t width, height, preview_width;
        Pixels first_row;
    };
    struct Published {
        bool has_preview;
        std::uint32_t preview_height, width, height;
    };
    std::vector<Made> made;
    std::vector<Published> published;
    PreviewHooks hooks;
    // Both hooks run on the worker thread and write to these vectors without a lock; the test
    // reads them only after `run_worker` has joined that thread.
    hooks.make = [&](ImageView source, std::uint32_t width) {
        made.push_back(
            {source.width, source.height, width, Pixels(source.row(0), source.row(0) + source.width * 4)});
        // Keeps the source height unscaled, so preview heights compare directly with stitched
        // rows. The buffer has to hold width * height * 4 bytes, or the worker would refuse to
        // join it.
        return PreviewImage{Pixels(std::size_t(width) * source.height * 4), width, source.height};
    };
    hooks.publish = [&](const PreviewImage* p, std::uint32_t w, std::uint32_t h) {
        published.push_back({p != nullptr, p ? p->height : 0, w, h});
    };
    // 480 wide, while the later previews are 128 wide: rows joined to this one would be turned
    // away, so a published height of 115 shows that it was replaced.
    const PreviewImage initial{Pixels(480 * 10 * 4), 480, 10};
    const WorkerRun r =
        run_worker(f, f.at(0), {{f.at(25), 25}, {f.at(25), 25}, {f.at(50), 25}}, 30000, hooks, initial);

    // A fatal check, because the lines below index both entries.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].width, 128u);  // the crop, without the sidebar
    EXPECT_EQ(made[0].height, 115u); // the whole image at the first match
    EXPECT_EQ(made[0].preview_width, 128u);
    EXPECT_TRUE(made[0].first_row == Pixels(doc.row(0), doc.row(0) + 128 * 4));
    EXPECT_EQ(made[1].height, 25u); // only the appended rows
    EXPECT_TRUE(made[1].first_row == Pixels(doc.row(115), doc.row(115) + 128 * 4));

    // The unchanged frame in between publishes nothing.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].preview_height, 115u);
    EXPECT_EQ(published[0].width, 128u);
    EXPECT_EQ(published[0].height, 115u);
    EXPECT_EQ(published[1].preview_height, 140u);
    EXPECT_EQ(published[1].height, 140u);
    // Set by the repeated frame in the middle and not cleared by the match that follows it.
    EXPECT_TRUE(r.bottom);
}

// A message queued before the close is still delivered; the empty result after it is what ends the
// worker's loop. Sending fails once the receiver has been dropped.
TEST(FrameChannel, SendFailsOnceTheReceiverIsGone) {
    FrameChannel channel;
    EXPECT_TRUE(channel.send({Pixels(4), 1, 1, 0}));
    channel.close();
    EXPECT_TRUE(channel.receive().has_value());
    EXPECT_FALSE(channel.receive().has_value());
    channel.drop_receiver();
    EXPECT_FALSE(channel.send({Pixels(4), 1, 1, 0}));
}
