#pragma once
// Decoding of images that pages, the clipboard, files and the network hand us, recognised from the bytes.
// Every decoder here checks the size the image announces against one cap before any pixel buffer exists:
// a file of a few bytes can describe a bitmap of gigabytes.
#include "base/result.h"
#include "platform/platform.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kr {

// 1 GiB of RGBA: far beyond every screen and scrolling capture, short of a decompression bomb.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

// What a caller accepts. The error past the size limits is "image too large".
struct DecodeLimits {
    std::uint64_t max_pixels = kMaxImagePixels;
    std::uint32_t max_side = 0; // 0: any side within max_pixels
    // PNG, JPEG, TIFF and WebP always; with this also GIF, BMP, HEIF and AVIF, for readers of picture files.
    bool more_formats = false;
};

// The format's loader name (png, jpeg, tiff, webp, gif, bmp, heif/avif), empty when the bytes are none of them.
std::string_view sniff_image_format(std::span<const std::uint8_t> bytes);

// Straight-alpha RGBA rows. The error is the decoder's message; "The image format could not be determined"
// for bytes of no accepted format. An image cut short is an error, never one with made-up rows. Any thread.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Decodes every row as `decode_image` does and refuses what it refuses, but holds one row of a PNG at a
// time: for a caller that needs only to know the image is whole, and its size. Any thread.
Result<ImageSize> decode_image_size(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

} // namespace kr
