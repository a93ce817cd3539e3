#pragma once
// Synthetic scrolling documents for the stitcher's tests and measurements. A scene is a long document
// (text, tables with repeated rows, near-blank stretches, CJK-like glyph blocks) seen through a frame that
// may hold a fixed header, a fixed footer, a static sidebar and a scroll bar whose thumb moves.
//
// Every document row, header row and footer row carries its own number in 8 pixels of a mid-page gutter,
// written as small opposite changes of bytes 0 and 2 around a grey (at most 2 each way). Luminance and
// pixel closeness cannot see them, and they stay below the content-flag threshold, so the stitcher works
// on the document as if unmarked, while a test reads every row of its result back to its source.
#include "stitch/image_view.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kr::stitch::corpus {

// Deterministic on every platform (the standard distributions are not).
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next();
    std::uint32_t below(std::uint32_t n); // [0, n), 0 when n is 0
    int range(int lo, int hi);            // [lo, hi]
    bool chance(std::uint32_t percent);

  private:
    std::uint64_t m_state;
};

struct SceneParams {
    std::uint64_t seed = 0;
    std::uint32_t width = 0;     // frame, pixels
    std::uint32_t height = 0;    // frame, pixels
    std::uint32_t header = 0;    // fixed rows at the top, 0 for none
    std::uint32_t footer = 0;    // fixed rows at the bottom
    std::uint32_t sidebar = 0;   // static columns at the left
    std::uint32_t scrollbar = 0; // scroll-bar columns at the right
    bool dark = false;
    std::uint32_t screens = 3; // document length in viewports (about)
};

// Draws the parameters of a scene at random: sizes small enough for CI, every feature on in part of the
// scenes. `size_percent` scales the frame (not the glyphs or bars), to measure at real screen sizes.
[[nodiscard]] SceneParams random_params(std::uint64_t seed, std::uint32_t size_percent = 100);

class Scene {
  public:
    explicit Scene(const SceneParams& params);

    // The frame at `scroll` document rows down, as the capture would give it (width x height, packed).
    void render_frame(std::uint32_t scroll, std::vector<std::uint8_t>& out) const;
    [[nodiscard]] std::vector<std::uint8_t> frame(std::uint32_t scroll) const;

    [[nodiscard]] const SceneParams& params() const { return m_params; }
    [[nodiscard]] std::uint32_t viewport_rows() const { return m_viewport; }
    [[nodiscard]] std::uint32_t doc_rows() const { return m_doc_rows; }
    [[nodiscard]] std::uint32_t doc_width() const { return m_doc_width; }
    [[nodiscard]] std::uint32_t max_scroll() const { return m_doc_rows - m_viewport; }
    // Frame columns that hold document content: a crop must keep all of them.
    [[nodiscard]] std::uint32_t content_left() const { return m_params.sidebar + k_margin; }
    [[nodiscard]] std::uint32_t content_right() const {
        return m_params.sidebar + m_doc_width - k_right_margin + 1;
    }
    // The frame column where the row numbers start.
    [[nodiscard]] std::uint32_t code_column() const { return m_params.sidebar + code_x(); }
    [[nodiscard]] ImageView document() const { return {m_doc.data(), m_doc_width, m_doc_rows}; }

    static constexpr std::uint32_t k_margin = 14;      // blank document columns at the left
    static constexpr std::uint32_t k_right_margin = 6; // and at the right

  private:
    // The document column where the row numbers start: mid-page.
    [[nodiscard]] std::uint32_t code_x() const { return m_doc_width / 2 - 4; }
    void build_document();
    void build_chrome();

    SceneParams m_params;
    std::uint32_t m_viewport = 0;
    std::uint32_t m_doc_width = 0;
    std::uint32_t m_doc_rows = 0;
    std::vector<std::uint8_t> m_doc;     // m_doc_width x m_doc_rows
    std::vector<std::uint8_t> m_header;  // width x header
    std::vector<std::uint8_t> m_footer;  // width x footer
    std::vector<std::uint8_t> m_sidebar; // sidebar x viewport
    std::uint8_t m_track = 0, m_thumb = 0;
};

// Row numbers: document rows are themselves, header and footer rows are offset.
constexpr std::uint32_t k_header_code = 200000;
constexpr std::uint32_t k_footer_code = 300000;
constexpr std::uint32_t k_code_pixels = 8;
void write_row_code(std::uint8_t* px, std::uint32_t code);
[[nodiscard]] std::optional<std::uint32_t> read_row_code(const std::uint8_t* px);

// What a stitched result holds, row by row, against what it should: the header once, document rows
// from the first without a gap or a repeat, the footer once.
struct RowCheck {
    std::uint32_t rows = 0;
    std::uint32_t unreadable = 0; // rows whose number cannot be read (cut off, smeared, mixed)
    std::uint32_t duplicated = 0; // document rows that appear again
    std::uint32_t missing = 0;    // document rows skipped between the first and the last shown
    std::uint32_t header_errors = 0;
    std::uint32_t footer_errors = 0;
    std::uint32_t first_doc_row = 0;
    std::uint32_t last_doc_row = 0;
    bool any_doc_row = false;
    [[nodiscard]] bool exact() const {
        return unreadable == 0 && duplicated == 0 && missing == 0 && header_errors == 0 &&
               footer_errors == 0 && any_doc_row && first_doc_row == 0;
    }
};

// `code_column` is the result column where the numbers start (the scene's code column minus the crop's left).
[[nodiscard]] RowCheck check_rows(const Scene& scene, ImageView result, std::int64_t code_column);

} // namespace kr::stitch::corpus
