/*
 * Plays a scrolling session over a synthetic scene with the real stitch worker on a second thread.
 * The calling thread picks a distance, turns it into clicks, renders the frame and sends it
 * through the channel; the worker answers through the cells, whose counts and flags set the next
 * step or end the loop. The worker's result belongs to its thread until the join, after which the
 * final image is assembled from it.
 */
#include "stitch/testing/session.h"

#include "stitch/signature.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kr::stitch::corpus {

ScrollModel random_scroll_model(const Scene& scene, std::uint64_t seed, int mismatch_percent) {
    Rng rng(seed * 2654435761ull + 5);
    ScrollModel m;
    m.seed = seed;
    // Small frames get small clicks, as a real viewport would against its own click size.
    m.assumed = std::clamp<std::uint32_t>(scene.viewport_rows() / 8, 12, 40);
    // With assumed 30 and a ratio of 85, a click really moves 30 * 85 / 100 = 25 pixels.
    // mismatch_percent must not exceed 100, as a negative ratio would wrap in the unsigned
    // conversion.
    const int ratio_percent = 100 + rng.range(-mismatch_percent, mismatch_percent);
    m.click = std::max<std::uint32_t>(1, m.assumed * std::uint32_t(ratio_percent) / 100);
    m.jitter = rng.chance(30) ? std::uint32_t(rng.range(1, 4)) : 0;
    return m;
}

namespace {

std::uint32_t round_to_pixels(double v) {
    // Written as a negated test so that NaN gives 0 as well as zero and negative values.
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return 0xFFFFFFFFu;
    return std::uint32_t(std::llround(v));
}

bool within_change_bound(std::uint32_t changed, std::uint32_t height) {
    // At most 2 percent of the rows may differ: for height 240, 4 rows pass (400 <= 480) and 5 do
    // not. The 64-bit products cannot overflow.
    return std::uint64_t(changed) * 100 <= std::uint64_t(height) * 2;
}

} // namespace

SessionRun run_session(const Scene& scene, const ScrollModel& model, const PreviewHooks& hooks) {
    SessionRun run;
    const SceneParams& params = scene.params();
    const std::uint32_t width = params.width;
    const std::uint32_t height = params.height;
    const double scale = 1.0;
    const std::uint32_t edge = std::uint32_t(16 * scale);
    // Keeps width times rows within 120 million pixels. The 30000 limit decides up to width 4000,
    // the area beyond it.
    const std::uint32_t rows_cap = std::min<std::uint32_t>(120000000u / std::max(width, 1u), 30000u);

    std::vector<std::uint8_t> previous = scene.frame(0);
    auto state = make_stitch_state(previous, width, height, edge, rows_cap);
    // Returns before the thread starts, so there is nothing to join.
    if (!state) {
        run.reason = "failed";
        return run;
    }
    FrameChannel channel;
    StitchCells cells;
    WorkerResult result;
    std::thread worker([&] {
        result = stitch_worker(std::move(*state), channel, cells, std::nullopt, std::min(width, 480u), hooks);
    });

    Rng jitter(model.seed * 977 + 1);
    std::uint32_t scroll = 0;
    double scrolled = 0;
    std::uint64_t sent = 0;
    std::string reason = "bottom";
    std::vector<std::uint8_t> current;
    for (std::uint32_t k = 0; k < 400; ++k) {
        // Deterministic stand-in for the capture delays: let the worker finish every frame sent so far.
        while (cells.processed.load() != sent && !cells.lost.load() && !cells.max.load())
            std::this_thread::yield();
        // The wait above also ends on lost or max, with frames possibly unprocessed, so these
        // flags are tested before anything else is read from the cells.
        if (cells.lost.load()) {
            reason = "lost";
            break;
        }
        if (cells.max.load()) {
            reason = "max";
            break;
        }
        if (cells.bottom.load()) {
            reason = "bottom";
            break;
        }
        // A body of 200 rows gives a step of 90. While the body is still 0, 30 percent of the
        // frame height is used instead.
        const std::uint32_t body = cells.body_rows.load();
        double step = body > 0 ? body / scale * 0.45 : params.height * 0.3;
        step = std::max(step, 30.0);
        // A negative limit means none. The limit is applied after the floor of 30 and may go below
        // it, down to 10: a limit of 20 gives 17.
        const std::int64_t limit = cells.scroll_limit.load();
        if (limit >= 0 && cells.processed.load() == k)
            step = std::max(std::min(step, limit * 0.85 / scale), 10.0);

        // The application scrolls in whole clicks, which seldom add up to the distance asked for.
        const std::uint32_t asked = round_to_pixels(step * scale);
        // Rounds to the nearest whole click: 90 asked at 40 per click is (90 + 20) / 40 = 2. The
        // hint stays 90 whatever the page really moves.
        const std::uint32_t clicks = std::max<std::uint32_t>(1, (asked + model.assumed / 2) / model.assumed);
        std::int64_t moved = std::int64_t(clicks) * model.click;
        if (model.jitter > 0)
            moved += jitter.range(-int(model.jitter), int(model.jitter));
        // Jitter may not scroll backwards, nor a step pass the end. At the end moved is 0, the
        // frame repeats, and the change test below stops the loop.
        moved = std::clamp<std::int64_t>(moved, 0, std::int64_t(scene.max_scroll()) - scroll);
        const std::uint32_t before = scroll;
        scroll += std::uint32_t(moved);

        scene.render_frame(scroll, current);
        const ImageView prev_view{previous.data(), width, height};
        const ImageView cur_view{current.data(), width, height};
        // Twice in the real session (300 ms apart); a synthetic page is settled at once.
        if (within_change_bound(count_changed_rows(prev_view, cur_view, edge), height)) {
            reason = "bottom";
            break;
        }
        // The copy must come before the send, which moves current away; the next round compares
        // against it.
        previous = current;
        run.hints.push_back(asked);
        run.shifts.push_back(scroll - before);
        if (!channel.send({std::move(current), width, height, asked}))
            break;
        ++sent;
        // Adds up requested distances, not real ones, so the stop at ten frame heights does not
        // depend on the click mismatch.
        scrolled += step * scale;
        if (scrolled >= 10.0 * height) {
            reason = "max";
            break;
        }
    }
    // Closing marks the end of the frames, so it comes before the join. Only after the join may
    // result be read here.
    channel.close();
    worker.join();

    // The session's settling of the reason.
    if (cells.lost.load() || result.unmatched != 0)
        reason = "lost";
    else if (cells.max.load())
        reason = "max";
    // The fields are copied out first because assemble_final takes the state by move.
    run.reason = reason;
    run.frames_sent = std::uint32_t(sent);
    run.crop_left = result.state.crop_left;
    run.crop_right = result.state.crop_right;
    run.strip = result.state.strip;
    run.scroll_bar = result.state.scroll_bar;
    run.header = result.state.header;
    run.footer = result.state.footer;
    run.image = assemble_final(std::move(result.state));
    return run;
}

} // namespace kr::stitch::corpus
