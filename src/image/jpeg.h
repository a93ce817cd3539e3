#pragma once
// Baseline JFIF encoding with libjpeg-turbo: the IJG quality scaling, no chroma subsampling, translucent
// pixels flattened onto white first.
#include "base/result.h"
#include "platform/platform.h"

#include <cstdint>
#include <vector>

namespace kr {

// c' = floor((c * a + 255 * (255 - a)) / 255) per channel; alpha dropped. RGB rows.
std::vector<std::uint8_t> flatten_on_white(const RgbaImage& image);

// Quality is clamped to 1..100. The error is the encoder's message (for example an empty image).
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, std::uint8_t quality);

} // namespace kr
