#pragma once
// The stitch worker: one thread per scrolling session, fed frames by the session thread through a
// FrameChannel, reporting through StitchCells, publishing previews through hooks the session passes in.
#include "stitch/channel.h"
#include "stitch/stitch_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kr::stitch {

// Written only by the worker, read by the session thread between steps.
struct StitchCells {
    std::atomic<bool> lost{false};
    std::atomic<bool> max{false};
    std::atomic<bool> bottom{false};
    std::atomic<std::uint32_t> body_rows{0};    // 0 until the first match
    std::atomic<std::int64_t> scroll_limit{-1}; // pixels; negative when there is none
    std::atomic<std::uint64_t> processed{0};    // frames handled, dropped frames not counted
    // The last match, for learning how far one wheel click scrolls: its shift in rows, how many frames it
    // spanned (1 + the unmatched frames before it) and which frame it was (1-based over every frame received;
    // written last, so a reader that sees it sees the other two).
    std::atomic<std::uint32_t> last_shift{0};
    std::atomic<std::uint32_t> last_span{0};
    std::atomic<std::uint64_t> last_match{0};
    // Where the scrolling body lies in a frame since the first match (all 0 before it): rows [body_top,
    // body_end) over columns [crop_left, crop_x1), written before `body_rows`.
    std::atomic<std::uint32_t> body_top{0};
    std::atomic<std::uint32_t> body_end{0};
    std::atomic<std::uint32_t> crop_left{0};
    std::atomic<std::uint32_t> crop_x1{0};
};

// Whether a frame's scrolling body (as the cells give it) shows nothing but background: fewer than two rows
// with the content flag. False before the first match or for a frame of another size.
[[nodiscard]] bool body_is_blank(const StitchCells& cells, ImageView frame);

struct PreviewImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The scrolling capture's preview functions, called on the worker thread. `make` scales pixels to the
// given width; `publish` stores a preview (or keeps the old one when given none) and reports the stitched
// size. Either may be empty; neither may throw.
struct PreviewHooks {
    std::function<PreviewImage(ImageView source, std::uint32_t width)> make;
    std::function<void(const PreviewImage* preview, std::uint32_t width, std::uint32_t height)> publish;
};

struct WorkerResult {
    StitchState state;
    std::uint32_t unmatched = 0; // frames since the last match that failed to match
};

// Runs until the channel is closed and empty, then returns the state. Threading: call on the worker
// thread; `channel`, `cells` and `hooks` must outlive the call.
WorkerResult stitch_worker(StitchState state, FrameChannel& channel, StitchCells& cells,
                           std::optional<PreviewImage> preview, std::uint32_t preview_width,
                           const PreviewHooks& hooks);

// The scroll limit after a frame: how far the content may move and still leave the 12th content row
// from the bottom of the body in view; negative when fewer than 12 rows have content.
[[nodiscard]] std::int64_t scroll_limit(const StitchState& state);

} // namespace kr::stitch
