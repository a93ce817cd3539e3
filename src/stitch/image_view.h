#pragma once
// A non-owning view of 4-byte pixels as the capture delivers them (blue, green, red, alpha on X11), rows
// top-down. Nothing in the stitcher depends on which of bytes 0 and 2 is red: luminance weighs them alike.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kr::stitch {

struct ImageView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0; // bytes from one row to the next, at least width * 4

    ImageView() = default;
    ImageView(const std::uint8_t* d, std::uint32_t w, std::uint32_t h, std::size_t s)
        : data(d), width(w), height(h), stride(s) {}
    ImageView(const std::uint8_t* d, std::uint32_t w, std::uint32_t h)
        : data(d), width(w), height(h), stride(std::size_t{w} * 4) {}

    // A packed buffer seen as w x h; an empty view when the buffer is too small, so a short buffer is
    // never read past its end.
    static ImageView packed(std::span<const std::uint8_t> bytes, std::uint32_t w, std::uint32_t h) {
        if (bytes.size() < std::size_t{w} * h * 4)
            return {};
        return {bytes.data(), w, h};
    }

    [[nodiscard]] bool empty() const { return width == 0 || height == 0 || data == nullptr; }
    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const { return data + y * stride; }
    [[nodiscard]] const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const { return row(y) + x * 4; }

    // Rows [y0, y0 + n) of this view, sharing its bytes.
    [[nodiscard]] ImageView rows(std::uint32_t y0, std::uint32_t n) const {
        return {data + y0 * stride, width, n, stride};
    }
};

// Integer luminance: green counts twice, alpha not at all.
inline std::uint32_t luminance(const std::uint8_t* px) {
    return (px[0] + 2u * px[1] + px[2]) / 4u;
}

inline std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : b - a;
}

// Two pixels are close when each colour byte differs by at most 4.
inline bool pixels_close(const std::uint8_t* a, const std::uint8_t* b) {
    return abs_diff(a[0], b[0]) <= 4 && abs_diff(a[1], b[1]) <= 4 && abs_diff(a[2], b[2]) <= 4;
}

} // namespace kr::stitch
