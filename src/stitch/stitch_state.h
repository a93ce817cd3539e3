#pragma once
// The stitcher's state for one scrolling session. The worker thread owns it for the whole session and
// hands it back when the frame channel closes; nothing else touches it meanwhile.
#include "base/result.h"
#include "stitch/image_view.h"
#include "stitch/layout.h"
#include "stitch/signature.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kr::stitch {

// Per-attempt buffers, kept across frames so matching allocates nothing once the session is warm.
struct MatchScratch {
    struct ShiftScore {
        std::uint32_t shift;
        std::uint32_t moved_matched;
        std::uint32_t moved;
    };
    struct Candidate {
        std::uint32_t shift;
        std::uint32_t matched;
        std::uint32_t missed;
    };
    Signatures next;                // the new frame over the attempt's columns
    Signatures reference;           // the first frame over the same columns, before the first match
    std::vector<std::uint8_t> same; // per row: equal to the previous frame at the same position
    std::vector<std::uint32_t> content_rows;
    std::vector<ShiftScore> scores;
    std::vector<Candidate> candidates;
    LayoutAnalyser layout;
    const std::uint8_t* layout_of = nullptr; // the previous-frame bytes the analyser was set to
    std::uint32_t crop_left = 0, crop_right = 0, strip = 0;
};

struct StitchState {
    std::optional<std::uint32_t> footer; // fixed rows at the bottom, found at the first match
    std::optional<std::uint32_t> header; // fixed rows at the top, stored at the first match
    std::vector<std::uint8_t> image;     // stitched pixels, (crop_right - crop_left) wide
    Signatures prev_signatures;          // of the last matched frame over the crop minus the strip
    std::vector<std::uint8_t> prev_frame;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::uint32_t edge = 0;
    std::uint32_t crop_left = 0;
    std::uint32_t crop_right = 0;
    std::uint32_t strip = 0;
    std::uint32_t stitched_height = 0;
    std::uint32_t added_rows = 0;
    std::uint32_t body_rows = 0;
    std::uint32_t top_rows = 0;
    std::uint32_t rows_cap = 0;
    bool established = false;
    bool fresh = false;
    bool scroll_bar = false;
    bool blank_footer = false; // the footer found was one blank row repeated: possibly page, not a bar
    bool cut_by_cap = false;   // the last match appended fewer rows than it revealed

    MatchScratch scratch;

    [[nodiscard]] std::uint32_t crop_width() const { return crop_right - crop_left; }
    [[nodiscard]] ImageView prev_view() const { return {prev_frame.data(), frame_width, frame_height}; }
    [[nodiscard]] ImageView image_view() const { return {image.data(), crop_width(), stitched_height}; }
};

// The state for a session whose first frame is `first` (width x height packed 4-byte pixels, taken over).
// `edge` is the scroll-bar width in pixels, `rows_cap` the most rows the stitched image may have.
// Fails when the bytes do not hold exactly such a frame.
[[nodiscard]] kr::Result<StitchState> make_stitch_state(std::vector<std::uint8_t> first, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t edge,
                                                        std::uint32_t rows_cap);

} // namespace kr::stitch
