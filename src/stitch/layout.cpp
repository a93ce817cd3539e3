/*
 * Compares two equally sized frames to find how far the content scrolled, then works out which
 * columns to keep. The previous frame is turned once into luminance, a background per column and a
 * content mask. Each analysis then diffs the new frame in place, lets groups of changed columns
 * vote on a shift, tests every column against that shift and turns the column classes into a crop.
 * These steps pass results through member buffers, so their order matters, and m_counts is scratch
 * that each step lays out anew. When no shift is found, the full width is kept.
 */
#include "stitch/layout.h"

#include <algorithm>

namespace kr::stitch {

namespace {

// Also the size of the fixed column array in vote_shift, so a run can never hold more columns than
// that array has room for.
constexpr std::uint32_t k_run_width = 16;
// Caps the cost of voting on wide frames, since each run tries every possible shift.
constexpr std::uint32_t k_max_runs = 24;

// A column or run needs this many content rows before its motion counts.
std::uint32_t min_content_rows(std::uint32_t height) {
    // The floor of 8 applies up to a height of 449; a height of 1000 asks for 20 rows.
    return std::max(height / 50, 8u);
}

} // namespace

// Must run before analyse, and again whenever the previous frame changes, because the luminance,
// background and content mask are derived here and not refreshed later.
void LayoutAnalyser::set_previous(ImageView prev) {
    m_prev = prev;
    const std::uint32_t w = prev.width;
    const std::uint32_t h = prev.height;
    m_prev_lum.resize(std::size_t{w} * h);
    m_prev_content.resize(std::size_t{w} * h);
    m_background.assign(w, 0);
    if (prev.empty())
        return;

    // Each column's background is its most frequent luminance, in bins of 4 (the higher bin on a tie).
    m_counts.assign(std::size_t{w} * 64, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = prev.row(y);
        std::uint8_t* lum = &m_prev_lum[std::size_t{y} * w];
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t l = luminance(row + x * 4);
            lum[x] = static_cast<std::uint8_t>(l);
            // Dropping the low two bits puts luminance 200 to 203 in bin 50, so slight shading
            // within a bin still counts as one background.
            ++m_counts[std::size_t{x} * 64 + (l >> 2)];
        }
    }
    for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t* hist = &m_counts[std::size_t{x} * 64];
        std::uint32_t best = 0;
        std::uint32_t best_bin = 0;
        for (std::uint32_t k = 0; k < 64; ++k)
            if (hist[k] >= best) {
                best = hist[k];
                best_bin = k;
            }
        // Stores the middle of the winning bin: bin 50 becomes 202. The highest bin gives 254,
        // which still fits in a byte.
        m_background[x] = static_cast<std::uint8_t>(4 * best_bin + 2);
    }
    // Needs a second pass because a column's background is known only after all its rows are
    // counted. With background 202, luminance 190 to 214 is background and anything outside is
    // content.
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* lum = &m_prev_lum[std::size_t{y} * w];
        std::uint8_t* content = &m_prev_content[std::size_t{y} * w];
        for (std::uint32_t x = 0; x < w; ++x)
            content[x] = abs_diff(lum[x], m_background[x]) > 12 ? 1 : 0;
    }
}

// One pass over both frames at the same position: the next frame's luminance and content pixels, which
// columns move, and where each column and row first and last differ.
void LayoutAnalyser::compare_frames(ImageView next) {
    const std::uint32_t w = next.width;
    const std::uint32_t h = next.height;
    m_next_lum.resize(std::size_t{w} * h);
    m_next_content.resize(std::size_t{w} * h);
    // The height is no valid row index, so it serves as the mark for a column that never differs;
    // classify_columns relies on it.
    m_first_diff.assign(w, h);
    m_last_diff.assign(w, h);
    m_row_differs.assign(h, 0);
    // One buffer holds two counters per column: the first w entries count content rows, the next w
    // count those that stayed the same.
    m_counts.assign(std::size_t{w} * 2, 0);
    std::uint32_t* with_content = m_counts.data();
    std::uint32_t* unchanged = m_counts.data() + w;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* prow = m_prev.row(y);
        const std::uint8_t* nrow = next.row(y);
        const std::uint8_t* pcontent = &m_prev_content[std::size_t{y} * w];
        std::uint8_t* nlum = &m_next_lum[std::size_t{y} * w];
        std::uint8_t* ncontent = &m_next_content[std::size_t{y} * w];
        std::uint8_t differs = 0;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t l = luminance(nrow + x * 4);
            nlum[x] = static_cast<std::uint8_t>(l);
            // Measured against the previous frame's background, so both masks use the same
            // reference and a changed backdrop in the new frame shows up as content.
            ncontent[x] = abs_diff(l, m_background[x]) > 12 ? 1 : 0;
            const bool close = pixels_close(prow + x * 4, nrow + x * 4);
            if (!close) {
                differs = 1;
                // Rows are visited top down, so the first difference is stored once while the last
                // is overwritten until the final one remains.
                if (m_first_diff[x] == h)
                    m_first_diff[x] = y;
                m_last_diff[x] = y;
            }
            // Content in either frame counts, so text that appeared or vanished is included. Rows
            // that are background in both would agree anyway and hide the motion of a sparse
            // column.
            if (pcontent[x] | ncontent[x]) {
                ++with_content[x];
                if (close)
                    ++unchanged[x];
            }
        }
        m_row_differs[y] = differs;
    }
    m_moving.resize(w);
    const std::uint64_t need = min_content_rows(h);
    for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint64_t m = with_content[x];
        const std::uint64_t a = unchanged[x];
        // A column moves when fewer than 95 percent of its content rows stayed the same: of 100
        // rows, 94 unchanged counts as moving and 95 does not.
        m_moving[x] = (a * 20 < m * 19 && m >= need) ? 1 : 0;
    }
}

// Each run of 16 columns votes for the shift that best maps its luminance profile of the next frame onto
// that of the previous one; the shift with the most weight wins (the larger on a tie), 0 when none.
std::uint32_t LayoutAnalyser::vote_shift(std::uint32_t header_est, std::uint32_t body_end) {
    const std::uint32_t w = m_prev.width;
    const std::uint32_t h = m_prev.height;
    std::vector<std::uint32_t> runs; // at most width / 16 entries, once per analysis
    // The last run is narrower when the width is no multiple of 16.
    for (std::uint32_t start = 0; start < w; start += k_run_width) {
        const std::uint32_t end = std::min(start + k_run_width, w);
        std::uint32_t moving = 0;
        for (std::uint32_t x = start; x < end; ++x)
            moving += m_moving[x];
        // At least 4 moving columns are needed, so a stray changed column or two gets no vote.
        if (moving > 3)
            runs.push_back(start);
    }
    if (runs.empty())
        return 0;
    if (runs.size() > k_max_runs) {
        std::vector<std::uint32_t> picked(k_max_runs);
        // Spreads the picks evenly over the width. With 38 runs the indices go 0, 1, 3, 4 and so
        // on up to 36; none repeats, as the step is above one.
        for (std::size_t k = 0; k < k_max_runs; ++k)
            picked[k] = runs[k * runs.size() / k_max_runs];
        runs = std::move(picked);
    }

    // Avoids unsigned wrap-around when there is no body between the two estimates.
    const std::uint32_t span = body_end > header_est ? body_end - header_est : 0;
    // The bound is exclusive. A height of 120 with no fixed rows gives 105, so 104 is the largest
    // shift tried. Staying below the span also keeps body_end - s above header_est in the loop
    // further down.
    const std::uint32_t max_shift = std::min(h - h / 8, span);
    m_votes.assign(h + 1, 0);
    m_profile_prev.resize(h);
    m_profile_next.resize(h);
    for (const std::uint32_t start : runs) {
        const std::uint32_t end = std::min(start + k_run_width, w);
        std::uint32_t columns = 0;
        std::uint32_t picked[k_run_width];
        for (std::uint32_t x = start; x < end; ++x)
            if (m_moving[x])
                picked[columns++] = x;
        // Row by row, so the luminance planes are read along their rows.
        for (std::uint32_t y = 0; y < h; ++y) {
            // Only the moving columns are summed, so fixed columns sharing the run do not blur the
            // profile.
            const std::uint8_t* prev_row = &m_prev_lum[std::size_t{y} * w];
            const std::uint8_t* next_row = &m_next_lum[std::size_t{y} * w];
            std::uint32_t p = 0, n = 0;
            for (std::uint32_t i = 0; i < columns; ++i) {
                p += prev_row[picked[i]];
                n += next_row[picked[i]];
            }
            m_profile_prev[y] = p;
            m_profile_next[y] = n;
        }
        // The most frequent profile value is the run's background.
        m_sorted.assign(m_profile_next.begin(), m_profile_next.end());
        std::sort(m_sorted.begin(), m_sorted.end());
        std::uint32_t background = m_sorted.empty() ? 0 : m_sorted[0];
        std::size_t best_len = 0;
        for (std::size_t i = 0; i < m_sorted.size();) {
            std::size_t j = i;
            while (j < m_sorted.size() && m_sorted[j] == m_sorted[i])
                ++j;
            // The strict comparison keeps the darkest value when several are equally frequent, as
            // the values are sorted ascending.
            if (j - i > best_len) {
                best_len = j - i;
                background = m_sorted[i];
            }
            i = j;
        }
        // Allows an average of 2 luminance levels per column, so 16 columns tolerate a difference
        // of 32 in the sum.
        const std::uint32_t tolerance = 2 * columns;
        m_content_rows.clear();
        // Rows outside the body are left out because they agree in place and would speak against
        // any real shift. The list comes out ascending, which the early break below depends on.
        for (std::uint32_t r = header_est; r < body_end; ++r)
            if (abs_diff(m_profile_next[r], background) > tolerance)
                m_content_rows.push_back(r);

        std::uint32_t best_shift = 0;
        std::uint64_t best_matches = 0;
        for (std::uint32_t s = 1; s < max_shift; ++s) {
            std::uint64_t compared = 0;
            std::uint64_t matched = 0;
            for (const std::uint32_t r : m_content_rows) {
                // From here on r + s would fall at or below body_end, into the unchanged bottom
                // rows or past the frame, and all later rows would too.
                if (r >= body_end - s)
                    break;
                ++compared;
                if (abs_diff(m_profile_next[r], m_profile_prev[r + s]) <= tolerance)
                    ++matched;
            }
            // A shift needs 8 compared rows and 90 percent of them matching, for instance 36 of
            // 40. Ranking by matched rows favours shifts with more evidence; on a tie the smaller
            // shift stays, as it was tried first.
            if (compared >= 8 && matched * 10 >= compared * 9 && matched > best_matches) {
                best_matches = matched;
                best_shift = s;
            }
        }
        // The run votes with its number of matched rows, so a run full of text outweighs a nearly
        // blank one.
        if (best_shift != 0)
            m_votes[best_shift] += best_matches;
    }
    std::uint32_t shift = 0;
    std::uint64_t most = 0;
    for (std::uint32_t s = 1; s < m_votes.size(); ++s)
        if (m_votes[s] > 0 && m_votes[s] >= most) {
            most = m_votes[s];
            shift = s;
        }
    return shift;
}

// With the voted shift, each column is moving (follows the scroll), fixed (stays put while something
// else moved) or empty (too little content to tell).
void LayoutAnalyser::classify_columns(ImageView next, std::uint32_t shift, std::uint32_t header_est,
                                      std::uint32_t body_end) {
    const std::uint32_t w = next.width;
    const std::uint32_t h = next.height;
    // Five counters per column, laid end to end. This overwrites what compare_frames counted,
    // which by now lives on in m_moving.
    m_counts.assign(std::size_t{w} * 5, 0);
    std::uint32_t* seen = m_counts.data();
    std::uint32_t* followed = seen + w;
    std::uint32_t* seen_late = followed + w;
    std::uint32_t* followed_late = seen_late + w;
    std::uint32_t* prev_content_rows = followed_late + w;

    // Row a of the new frame is laid over row a + shift of the previous one, across the whole
    // overlap including any fixed rows at top and bottom.
    for (std::uint32_t a = 0; a + shift < h; ++a) {
        const std::uint8_t* prow = m_prev.row(a + shift);
        const std::uint8_t* nrow = next.row(a);
        const std::uint8_t* pcontent = &m_prev_content[std::size_t{a + shift} * w];
        const std::uint8_t* ncontent = &m_next_content[std::size_t{a} * w];
        for (std::uint32_t x = 0; x < w; ++x) {
            if (!(pcontent[x] | ncontent[x]))
                continue;
            const bool close = pixels_close(prow + x * 4, nrow + x * 4);
            ++seen[x];
            if (close)
                ++followed[x];
            // The rows between the column's first change and its unchanged bottom, scored apart: a column
            // that is fixed at the top and scrolls below shows its motion there.
            const std::uint32_t first = m_first_diff[x];
            // With first 10, last 80 and shift 30, this takes a from 10 to 50, so both rows of the
            // pair lie within the changed stretch.
            if (first != h && a >= first && std::uint64_t{a} + shift < std::uint64_t{m_last_diff[x]} + 1) {
                ++seen_late[x];
                if (close)
                    ++followed_late[x];
            }
        }
    }
    // Used for columns that never differ: content here tells a fixed panel from a blank margin.
    for (std::uint32_t y = header_est; y < body_end; ++y) {
        const std::uint8_t* pcontent = &m_prev_content[std::size_t{y} * w];
        for (std::uint32_t x = 0; x < w; ++x)
            prev_content_rows[x] += pcontent[x];
    }

    m_class.resize(w);
    const std::uint64_t need = min_content_rows(h);
    for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint64_t c = seen[x];
        const std::uint64_t k = followed[x];
        ColumnClass cls;
        // The order of these tests matters: following the shift in 90 percent of the content rows
        // settles a column before its lack of change or its changed stretch is considered.
        if (c < 2)
            cls = ColumnClass::empty;
        else if (k * 10 >= c * 9)
            cls = ColumnClass::moving;
        else if (m_first_diff[x] == h)
            cls = prev_content_rows[x] >= 2 ? ColumnClass::fixed : ColumnClass::empty;
        else {
            // Within the changed stretch 60 percent is enough, for example 24 of 40 rows, since
            // fixed content may still be mixed in there.
            const std::uint64_t c2 = seen_late[x];
            const std::uint64_t k2 = followed_late[x];
            // Too few content rows to show motion says nothing either way: calling such a column fixed
            // would end the crop inside the page (the last letters of short lines, a sparse margin).
            if (c2 < need)
                cls = ColumnClass::empty;
            else
                cls = k2 * 10 >= c2 * 6 ? ColumnClass::moving : ColumnClass::fixed;
        }
        m_class[x] = cls;
    }
}

// The crop starts after the last fixed column before the first column that opens a window of 8 holding at
// least 3 moving columns, and ends the same way from the right.
Layout LayoutAnalyser::crop_from_classes(Layout layout) const {
    const auto w = static_cast<std::uint32_t>(m_class.size());
    auto moving = [&](std::uint32_t x) { return m_class[x] == ColumnClass::moving ? 1u : 0u; };

    std::uint32_t left = 0;
    std::uint32_t last_fixed = 0;
    bool seen_fixed = false;
    // Empty columns neither open the content nor move the edge, so a blank margin beside the
    // scrolling part stays in the crop: fixed up to 35, empty 36 to 39 and moving from 40 gives a
    // left edge of 36.
    for (std::uint32_t x = 0; x < w; ++x) {
        if (m_class[x] == ColumnClass::moving) {
            std::uint32_t count = 0;
            for (std::uint32_t i = x; i < std::min(x + 8, w); ++i)
                count += moving(i);
            if (count >= 3) {
                left = seen_fixed ? last_fixed + 1 : 0;
                break;
            }
        } else if (m_class[x] == ColumnClass::fixed) {
            last_fixed = x;
            seen_fixed = true;
        }
    }
    std::uint32_t right = w;
    seen_fixed = false;
    // The decrement inside the condition lets the unsigned index reach column 0 and stop without
    // wrapping.
    for (std::uint32_t i = w; i-- > 0;) {
        if (m_class[i] == ColumnClass::moving) {
            std::uint32_t count = 0;
            for (std::uint32_t j = (i >= 7 ? i - 7 : 0); j <= i; ++j)
                count += moving(j);
            if (count >= 3) {
                // The right edge is exclusive, so the fixed column itself is the bound, with no
                // adjustment by one as on the left.
                right = seen_fixed ? last_fixed : w;
                break;
            }
        } else if (m_class[i] == ColumnClass::fixed) {
            last_fixed = i;
            seen_fixed = true;
        }
    }
    // A quarter of the width but at least 32 columns, and never more than the frame has: 160 gives
    // 40, 100 gives 32, 20 gives 20.
    const std::uint32_t narrowest = std::min(std::max(w / 4, 32u), w);
    // Testing for crossed edges first keeps the unsigned subtraction from wrapping.
    if (right <= left || right - left < narrowest) {
        left = 0;
        right = w;
    }
    layout.crop_left = left;
    layout.crop_right = right;
    return layout;
}

// Every early return keeps the full width, so callers always get a usable crop; a shift of 0 tells
// them that no scroll was found.
Layout LayoutAnalyser::analyse(ImageView next) {
    Layout layout;
    layout.crop_right = next.width;
    // The later steps index both frames with one width and height, so a mismatch has to stop here.
    if (next.empty() || next.width != m_prev.width || next.height != m_prev.height)
        return layout;
    const std::uint32_t h = next.height;

    compare_frames(next);
    std::uint32_t header_est = h;
    for (std::uint32_t y = 0; y < h; ++y)
        if (m_row_differs[y]) {
            header_est = y;
            break;
        }
    std::uint32_t footer_est = 0;
    // Counted only if some row differs, so the walk stops at that row at the latest and body_end
    // stays above the header estimate. For identical frames both end up at the height.
    if (header_est != h)
        while (footer_est < h && !m_row_differs[h - 1 - footer_est])
            ++footer_est;
    layout.header_estimate = header_est;
    layout.body_end = h - footer_est;

    layout.shift = vote_shift(header_est, layout.body_end);
    if (layout.shift == 0)
        return layout;
    classify_columns(next, layout.shift, header_est, layout.body_end);
    return crop_from_classes(layout);
}

// The analyser lives only for this call, so neither frame's bytes need to outlast it.
Layout analyse_layout(ImageView prev, ImageView next) {
    LayoutAnalyser analyser;
    analyser.set_previous(prev);
    return analyser.analyse(next);
}

} // namespace kr::stitch
