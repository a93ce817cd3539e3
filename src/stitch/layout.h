#pragma once
// Pixel-level layout analysis of the first frame against a scrolled one: which columns scroll, so that a
// sidebar and the frame around the content are left out of the stitched image. Runs only until the first
// match; afterwards the crop is fixed.
#include "stitch/image_view.h"

#include <cstdint>
#include <vector>

namespace kr::stitch {

struct Layout {
    std::uint32_t crop_left = 0;
    std::uint32_t crop_right = 0;
    std::uint32_t shift = 0;           // the voted scroll between the two frames, 0 when none was found
    std::uint32_t header_estimate = 0; // first row that differs at the same position
    std::uint32_t body_end = 0;        // frame height minus the rows that agree at the bottom
};

// Holds the previous frame's luminance and column backgrounds, so repeated attempts against the same
// first frame do that work once, and the per-pass buffers, so no attempt allocates per row or column.
// The previous frame's bytes are viewed, not copied: they must outlive the analyser's use of them.
class LayoutAnalyser {
  public:
    void set_previous(ImageView prev);
    [[nodiscard]] Layout analyse(ImageView next);

  private:
    enum class ColumnClass : std::uint8_t { empty, moving, fixed };

    void compare_frames(ImageView next);
    [[nodiscard]] std::uint32_t vote_shift(std::uint32_t header_est, std::uint32_t body_end);
    void classify_columns(ImageView next, std::uint32_t shift, std::uint32_t header_est,
                          std::uint32_t body_end);
    [[nodiscard]] Layout crop_from_classes(Layout layout) const;

    ImageView m_prev;
    std::vector<std::uint8_t> m_prev_lum;
    std::vector<std::uint8_t> m_prev_content;
    std::vector<std::uint8_t> m_background;

    std::vector<std::uint8_t> m_next_lum;
    std::vector<std::uint8_t> m_next_content;
    std::vector<std::uint8_t> m_moving;
    std::vector<std::uint32_t> m_first_diff; // per column; height when none
    std::vector<std::uint32_t> m_last_diff;  // per column; height when none
    std::vector<std::uint8_t> m_row_differs;
    std::vector<ColumnClass> m_class;
    std::vector<std::uint32_t> m_counts; // scratch counters, several per column
    std::vector<std::uint64_t> m_votes;
    std::vector<std::uint32_t> m_profile_prev, m_profile_next, m_sorted, m_content_rows;
};

// One-off analysis, for tests and tools.
[[nodiscard]] Layout analyse_layout(ImageView prev, ImageView next);

} // namespace kr::stitch
