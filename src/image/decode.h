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

} // namespace kr
