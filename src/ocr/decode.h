#pragma once
// Decoding of encoded images for text recognition, through the shared decoder with the format taken from the content.
// Safe on any thread: it touches no GTK state, only the pixbuf loaders.
#include "platform/platform.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kr::ocr {

// 8-bit grey, rows top to bottom without gaps; transparent pixels are laid on white.
struct GrayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// A small file can describe an enormous bitmap; beyond this the bytes are refused before the pixels exist.
inline constexpr std::uint64_t kMaxPixels = 100'000'000;

// The GdkPixbuf loader name for the bytes (png, jpeg, tiff, bmp, gif, webp, heif/avif), empty when none.
[[nodiscard]] std::string_view sniff_image_type(std::span<const std::uint8_t> bytes);

// Failed "image too large" beyond max_pixels, Failed with the decoder's description for unreadable bytes.
[[nodiscard]] PResult<GrayImage> decode_image(std::span<const std::uint8_t> bytes,
                                              std::uint64_t max_pixels = kMaxPixels);

} // namespace kr::ocr
