/*
 * Builds a BMP file in memory: a 54-byte header written field by field, then the image bytes as
 * they are.
 */
#include "image/encode.h"

#include <algorithm>
#include <cstring>

namespace kr {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
// Byte by byte, so the file is little-endian on any host.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

} // namespace

std::vector<std::uint8_t> encode_bmp(const BgraImage& image) {
    constexpr std::uint32_t kHeader = 54;
    // The length is 32-bit, as the file format's fields are.
    std::uint32_t len = image.width * image.height * 4u;
    // The zero fill supplies the header fields not set below and the bytes that a short image
    // lacks.
    std::vector<std::uint8_t> out(std::size_t(kHeader) + len, 0);
    std::uint8_t* h = out.data();
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, kHeader + len);
    put32(h + 10, kHeader);
    put32(h + 14, 40);
    put32(h + 18, image.width);
    // A height of 2 is stored as -2, that is 0xFFFFFFFE.
    put32(h + 22, std::uint32_t(-std::int32_t(image.height))); // negative: rows stored top-down
    put16(h + 26, 1);
    put16(h + 28, 32);
    put32(h + 34, len);
    put32(h + 38, 2835);
    put32(h + 42, 2835);
    // Bounded by both buffers, so neither is overrun.
    std::size_t n = std::min<std::size_t>(len, image.bytes.size());
    if (n)
        std::memcpy(h + kHeader, image.bytes.data(), n);
    return out;
}

} // namespace kr
