#pragma once
// Small files whose headers announce enormous bitmaps, for the tests of every image decoder: each format's
// header is valid as far as its size, with little or no pixel data behind it.
#include <cstdint>
#include <string>
#include <vector>

namespace kr::huge_headers {

inline std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

inline void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
inline void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 0; s <= 24; s += 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

// A PNG signature and a valid IHDR announcing width x height, then a little IDAT garbage.
inline std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> v{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> chunk{'I', 'H', 'D', 'R'};
    put_be32(chunk, width);
    put_be32(chunk, height);
    chunk.insert(chunk.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    put_be32(v, 13);
    v.insert(v.end(), chunk.begin(), chunk.end());
    put_be32(v, crc32(chunk.data(), chunk.size()));
    v.insert(v.end(), {0, 0, 0, 4, 'I', 'D', 'A', 'T', 1, 2, 3, 4, 0, 0, 0, 0});
    return v;
}

// A 24-bit BMP header announcing width x height with no pixel data behind it.
inline std::vector<std::uint8_t> bmp_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> v{'B', 'M'};
    put_le32(v, 54);
    put_le32(v, 0);
    put_le32(v, 54);
    put_le32(v, 40);
    put_le32(v, width);
    put_le32(v, height);
    v.insert(v.end(), {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i) put_le32(v, 0);
    v.resize(v.size() + 64, 0);
    return v;
}

// A GIF whose logical screen and first frame are width x height.
inline std::vector<std::uint8_t> gif_header(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> v{'G', 'I', 'F', '8', '9', 'a'};
    auto le16 = [&](std::uint16_t x) { v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)}); };
    le16(width);
    le16(height);
    v.insert(v.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
    le16(0);
    le16(0);
    le16(width);
    le16(height);
    v.insert(v.end(), {0, 2, 2, 0x4c, 0x01, 0, ';'});
    return v;
}

inline void put_le16(std::vector<std::uint8_t>& v, std::uint16_t x) { v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)}); }

// A grey TIFF announcing width x height with one 16-byte strip.
inline std::vector<std::uint8_t> tiff_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> v{'I', 'I', '*', 0};
    put_le32(v, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    } entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                   {273, 4, 200},   {277, 3, 1},      {278, 4, height}, {279, 4, 16}};
    put_le16(v, 9);
    for (auto e : entries) {
        put_le16(v, e.tag);
        put_le16(v, e.type);
        put_le32(v, 1);
        if (e.type == 4) {
            put_le32(v, e.value);
        } else {
            put_le16(v, static_cast<std::uint16_t>(e.value));
            put_le16(v, 0);
        }
    }
    put_le32(v, 0);
    v.resize(200, 0);
    v.resize(216, 0x80);
    return v;
}

// A baseline JPEG whose frame header announces width x height, with a token table and scan.
inline std::vector<std::uint8_t> jpeg_header(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> v{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    for (int i = 1; i <= 64; ++i) v.push_back(static_cast<std::uint8_t>(i));
    v.insert(v.end(), {0xFF, 0xC0, 0, 11, 8, std::uint8_t(height >> 8), std::uint8_t(height),
                       std::uint8_t(width >> 8), std::uint8_t(width), 1, 1, 0x11, 0});
    v.insert(v.end(), {0xFF, 0xC4, 0, 31, 0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 12; ++i) v.push_back(static_cast<std::uint8_t>(i));
    v.insert(v.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0});
    v.resize(v.size() + 100, 0);
    v.insert(v.end(), {0xFF, 0xD9});
    return v;
}

// A lossless WebP announcing width x height (each at most 16384).
inline std::vector<std::uint8_t> webp_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> vp8l{0x2F};
    put_le32(vp8l, (width - 1) | ((height - 1) << 14));
    vp8l.resize(vp8l.size() + 20, 0);
    std::vector<std::uint8_t> v{'R', 'I', 'F', 'F'};
    put_le32(v, static_cast<std::uint32_t>(4 + 8 + vp8l.size()));
    v.insert(v.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    put_le32(v, static_cast<std::uint32_t>(vp8l.size()));
    v.insert(v.end(), vp8l.begin(), vp8l.end());
    return v;
}

// An extended WebP whose canvas is width x height (each up to 2^24), with a lossless frame of 1 x 1.
inline std::vector<std::uint8_t> webp_canvas(std::uint32_t width, std::uint32_t height) {
    auto le24 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
        v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(x >> 16)});
    };
    std::vector<std::uint8_t> body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    put_le32(body, 10);
    body.insert(body.end(), {0, 0, 0, 0});
    le24(body, width - 1);
    le24(body, height - 1);
    std::vector<std::uint8_t> frame = webp_header(1, 1);
    body.insert(body.end(), frame.begin() + 12, frame.end());
    std::vector<std::uint8_t> v{'R', 'I', 'F', 'F'};
    put_le32(v, static_cast<std::uint32_t>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// An SVG document of width x height user units with one filled rectangle.
inline std::string svg_document(std::uint32_t width, std::uint32_t height) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    return "<svg xmlns='http://www.w3.org/2000/svg' width='" + w + "' height='" + h + "'><rect width='" + w +
           "' height='" + h + "' fill='red'/></svg>";
}

} // namespace kr::huge_headers
