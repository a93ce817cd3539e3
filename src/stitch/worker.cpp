/*
 * Drains a channel of frames into one stitched image: each frame is matched against the state, the
 * outcome goes into the shared cells, and the preview grows by the rows just added. Scroll that
 * could not be placed travels forward in `carried`, so the next hint covers it too. Once `lost` or
 * `max` is set the loop still receives but drops what it gets, so only a closed and empty channel
 * ends it. `scroll_limit` and `body_is_blank` both count rows with the content flag, the first in
 * the state's previous frame, the second in a frame cut to the body published in the cells.
 */
#include "stitch/worker.h"

#include "stitch/match.h"

#include <algorithm>

namespace kr::stitch {

namespace {

// Stops at the largest 64-bit value instead of wrapping, so a huge sum of steps cannot turn into a
// small hint.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > ~0ull - b ? ~0ull : a + b;
}

// The new preview rows go below the old ones; a preview of another width cannot be joined and stays.
void extend_preview(PreviewImage& preview, PreviewImage&& tail) {
    // The byte count must also fit the stated size, or `height` would no longer describe the
    // joined buffer.
    if (tail.width != preview.width || tail.rgba.size() != std::size_t{tail.width} * tail.height * 4)
        return;
    preview.rgba.insert(preview.rgba.end(), tail.rgba.begin(), tail.rgba.end());
    preview.height += tail.height;
}

} // namespace

// Counts content rows upward from just above the footer. With 100 content rows, a footer of 10 and
// 20 top rows, the scan starts at row 89, meets its twelfth at row 78 and returns 78 - 20 = 58.
std::int64_t scroll_limit(const StitchState& state) {
    const std::uint32_t footer = std::min(state.footer.value_or(0), state.frame_height);
    // The number of signatures bounds the scan too, so a short or empty list is not read past its
    // end.
    const std::uint32_t end =
        std::min<std::size_t>(state.frame_height - footer, state.prev_signatures.size());
    std::uint32_t flagged = 0;
    // The test comes before the decrement, so r runs from end - 1 down to top_rows inclusive, even
    // when that is 0.
    for (std::uint32_t r = end; r-- > state.top_rows;)
        if (state.prev_signatures[r].content && ++flagged == 12)
            return std::int64_t{r} - state.top_rows;
    return -1;
}

bool body_is_blank(const StitchCells& cells, ImageView frame) {
    const std::uint32_t top = cells.body_top.load(), end = cells.body_end.load();
    const std::uint32_t x0 = cells.crop_left.load(), x1 = cells.crop_x1.load();
    // Before the first match the cells are all 0, which makes the body empty here; the upper
    // bounds keep a smaller frame from being cut outside its pixels.
    if (end <= top || x1 <= x0 || end > frame.height || x1 > frame.width)
        return false;
    const Signatures sig = row_signatures(frame.rows(top, end - top), x0, x1);
    std::uint32_t flagged = 0;
    for (const RowSignature& r : sig)
        if (r.content && ++flagged >= 2)
            return false;
    return true;
}

WorkerResult stitch_worker(StitchState state, FrameChannel& channel, StitchCells& cells,
                           std::optional<PreviewImage> preview, std::uint32_t preview_width,
                           const PreviewHooks& hooks) {
    std::uint64_t carried = 0;
    std::uint32_t unmatched = 0;
    std::uint32_t since_match = 0; // blank and unmatched frames since the last match: its span less one
    std::uint64_t received = 0;
    while (std::optional<FrameMessage> message = channel.receive()) {
        ++received;
        // Dropped frames still count in `received`, but not in `processed`.
        if (cells.lost.load() || cells.max.load())
            continue;
        if (message->blank) {
            // Nothing to match in a blank stretch: the next frame with content is placed over the whole way.
            carried = saturating_add(message->step, carried);
            ++since_match;
            cells.processed.fetch_add(1);
            continue;
        }
        const std::uint64_t hint = saturating_add(message->step, carried);
        const MatchResult result =
            match_frame_with_retry(state, message->pixels, message->width, message->height, hint);
        switch (result.outcome) {
        case MatchOutcome::unmatched:
            // The next frame is searched over the whole scroll since the last match.
            if (++unmatched > 1)
                cells.lost.store(true);
            ++since_match;
            carried = hint;
            break;
        // `bottom` stays set for the rest of the run, because nothing in the loop clears it.
        case MatchOutcome::unchanged:
            cells.bottom.store(true);
            carried = 0;
            break;
        case MatchOutcome::matched:
            // A fresh state lowers the cap to the header plus ten bodies: 10 + 10 * 74 = 750 rows.
            // The sum is done in 64 bits so that it cannot overflow before the smaller cap is
            // taken. The preview is then made from the whole image, replacing the one passed in.
            if (state.fresh) {
                state.rows_cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                    state.rows_cap, std::uint64_t{state.header.value_or(0)} + 10ull * state.body_rows));
                preview_width = std::min(state.crop_width(), 480u);
                if (hooks.make)
                    preview = hooks.make(state.image_view(), preview_width);
            } else if (preview && state.added_rows != 0 && hooks.make) {
                // The new rows are the last `added_rows` of the image; only these are scaled, not
                // the whole image again.
                const ImageView added =
                    state.image_view().rows(state.stitched_height - state.added_rows, state.added_rows);
                extend_preview(*preview, hooks.make(added, preview_width));
            }
            if (hooks.publish)
                hooks.publish(preview ? &*preview : nullptr, state.crop_width(), state.stitched_height);
            // The bounds must go out before `body_rows`: these stores are sequentially consistent,
            // so a reader that finds `body_rows` nonzero also finds bounds that are set.
            cells.body_top.store(state.top_rows);
            cells.body_end.store(state.top_rows + state.body_rows);
            cells.crop_left.store(state.crop_left);
            cells.crop_x1.store(state.crop_right - state.strip);
            cells.body_rows.store(state.body_rows);
            // A frame placed by the expected scroll tells nothing about a wheel click's size.
            if (!result.by_hint) {
                cells.last_shift.store(result.shift);
                cells.last_span.store(since_match + 1);
                cells.last_match.store(received, std::memory_order_release);
            }
            unmatched = 0;
            since_match = 0;
            // Checked after the publish, so the frame that reaches the cap is still shown and
            // counted; the ones after it are dropped.
            if (state.stitched_height >= state.rows_cap)
                cells.max.store(true);
            carried = 0;
            break;
        }
        // Stored before `processed` goes up, so a reader that waits for the count finds this
        // frame's limit and flags already in place.
        cells.scroll_limit.store(scroll_limit(state));
        cells.processed.fetch_add(1);
    }
    // From here on a send fails instead of queueing a frame that nobody will take.
    channel.drop_receiver();
    return {std::move(state), unmatched};
}

} // namespace kr::stitch
