#pragma once
// Small synthetic frames for the stitcher's unit tests: a tall document of distinct rows, optional fixed
// header and footer rows, a static sidebar and a scroll-bar thumb, cut at chosen scroll offsets.
#include "stitch/image_view.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kr::stitch::test {

inline std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

using Pixels = std::vector<std::uint8_t>;

inline void put_grey(std::uint8_t* px, std::uint8_t g) {
    px[0] = px[1] = px[2] = g;
    px[3] = 255;
}

// Rows that differ strongly from each other: blocks of 4 columns with a random grey each.
inline void noise_row(std::uint8_t* row, std::uint32_t width, std::uint32_t seed) {
    for (std::uint32_t x = 0; x < width; ++x)
        put_grey(row + x * 4, std::uint8_t(40 + mix(seed * 977 + x / 4) % 180));
}

enum class Rows {
    distinct, // every row its own noise
    banded,   // runs of 20 identical rows, each run its own noise: neighbouring shifts nearly match
    blank,    // flat grey but for one noise row in 37
    table,    // 20 rows repeated, but for one row in each period that is its own: a period off, all but it match
};

struct Document {
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    Pixels px;
    [[nodiscard]] const std::uint8_t* row(std::uint32_t r) const {
        return px.data() + std::size_t(r) * width * 4;
    }
};

inline Document make_document(std::uint32_t width, std::uint32_t rows, Rows kind, std::uint32_t seed = 1) {
    Document d{width, rows, Pixels(std::size_t(width) * rows * 4)};
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* row = d.px.data() + std::size_t(r) * width * 4;
        switch (kind) {
        case Rows::distinct:
            noise_row(row, width, seed * 100003 + r);
            break;
        case Rows::banded:
            noise_row(row, width, seed * 100003 + r / 20);
            break;
        case Rows::table:
            noise_row(row, width, r % 20 == 7 ? seed * 100003 + r : seed * 100003 + 50000 + r % 20);
            break;
        case Rows::blank:
            for (std::uint32_t x = 0; x < width; ++x)
                put_grey(row + x * 4, 230);
            if (r % 37 == 5)
                noise_row(row, width, seed * 100003 + r);
            break;
        }
    }
    return d;
}

// What surrounds the scrolled document in every frame.
struct Chrome {
    std::uint32_t header = 0;    // fixed rows at the top
    std::uint32_t footer = 0;    // fixed rows at the bottom
    std::uint32_t sidebar = 0;   // static columns at the left
    std::uint32_t scrollbar = 0; // columns at the right with a thumb that moves with the scroll
};

struct Frames {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Chrome chrome;
    const Document* doc = nullptr;

    [[nodiscard]] std::uint32_t viewport() const { return height - chrome.header - chrome.footer; }

    // The frame at `scroll` document rows down.
    [[nodiscard]] Pixels at(std::uint32_t scroll) const {
        Pixels f(std::size_t(width) * height * 4);
        const std::uint32_t doc_x = chrome.sidebar;
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = f.data() + std::size_t(y) * width * 4;
            if (y < chrome.header) {
                noise_row(row, width, 7000001 + y); // a patterned toolbar
                continue;
            }
            if (y >= height - chrome.footer) {
                noise_row(row, width, 8000001 + y - (height - chrome.footer)); // a patterned status bar
                continue;
            }
            const std::uint32_t v = y - chrome.header;
            if (chrome.sidebar > 0)
                noise_row(row, chrome.sidebar, 9000001 + v); // static, never scrolls
            std::memcpy(row + std::size_t(doc_x) * 4, doc->row(scroll + v), std::size_t(doc->width) * 4);
            const std::uint32_t bar_x = doc_x + doc->width;
            for (std::uint32_t x = bar_x; x < width; ++x) {
                const bool thumb =
                    v >= thumb_top(scroll) && v < thumb_top(scroll) + 12 && x >= bar_x + 3 && x + 3 < width;
                put_grey(row + x * 4, thumb ? 90 : 235);
            }
        }
        return f;
    }

    [[nodiscard]] std::uint32_t thumb_top(std::uint32_t scroll) const {
        const std::uint32_t travel = viewport() - 12;
        const std::uint32_t max_scroll = doc->rows - viewport();
        return max_scroll == 0 ? 0 : travel * scroll / max_scroll;
    }
};

inline Frames make_frames(const Document& doc, std::uint32_t height, Chrome chrome = {}) {
    return Frames{chrome.sidebar + doc.width + chrome.scrollbar, height, chrome, &doc};
}
// Frames point at their document: it must outlive them.
Frames make_frames(Document&& doc, std::uint32_t height, Chrome chrome = {}) = delete;

// Rows [y0, y0 + n) of a frame's columns [x0, x1), appended to `out`.
inline void append_rows(Pixels& out, const Pixels& frame, std::uint32_t width, std::uint32_t y0,
                        std::uint32_t n, std::uint32_t x0, std::uint32_t x1) {
    for (std::uint32_t y = y0; y < y0 + n; ++y) {
        const std::uint8_t* src = frame.data() + (std::size_t(y) * width + x0) * 4;
        out.insert(out.end(), src, src + std::size_t(x1 - x0) * 4);
    }
}

} // namespace kr::stitch::test
