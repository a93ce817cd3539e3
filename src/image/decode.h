#pragma once
// Decoding of images that pages and the clipboard hand us: PNG, JPEG, TIFF and WebP, recognised from the
// bytes. Other formats are refused before any loader sees them.
#include "base/result.h"
#include "platform/platform.h"

#include <cstdint>
#include <span>

namespace kr {

// Straight-alpha RGBA rows. The error is the decoder's message. Any thread.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Decodes every row as `decode_image` does and refuses what it refuses, but holds one row of a PNG at a
// time: for a caller that needs only to know the image is whole, and its size. Any thread.
Result<ImageSize> decode_image_size(std::span<const std::uint8_t> bytes);

} // namespace kr
