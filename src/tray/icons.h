#pragma once
// The status-bar images: the idle icon (and its update variant) and the red recording disc. The indicator
// takes icons by name from a folder, so each image is written once as a PNG file there.
#include "base/result.h"
#include "platform/platform.h"

#include <filesystem>

namespace kr {

enum class IdleIcon : std::uint8_t { Normal, UpdatePending };

// 44 x 44, grey with alpha: a three-by-three grid of rounded squares with a diamond in the middle; the
// update variant has a filled circle in place of the top-right square.
RgbaImage idle_icon_image(IdleIcon variant);

// 36 x 36, every pixel (255, 59, 48); alpha = int(255 × clamp(9.5 − d, 0, 1)) in single precision, d the
// distance from the pixel centre to (18, 18): a disc of radius 9.5 with a one-pixel soft edge.
RgbaImage recording_disc_image();

// Straight (not premultiplied) RGBA rows, as PNG.
Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path);

} // namespace kr
