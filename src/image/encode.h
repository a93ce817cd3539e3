#pragma once
// Encoders of captured images. Pure functions, callable from any thread.
#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kr {

// A BMP file (32 bits a pixel, rows top-down) holding the image's bytes unchanged. Cannot fail; missing
// bytes of a short image buffer are written as zeros.
std::vector<std::uint8_t> encode_bmp(const BgraImage& image);

// An 8-bit RGBA PNG of premultiplied BGRA rows (width * height * 4 bytes, packed). Colours are divided by
// alpha, since PNG stores straight alpha. None when `pixels` is shorter than width * height * 4 bytes or
// the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height);
// The same, for a buffer the caller guarantees to hold width * height * 4 bytes.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width,
                                                         std::uint32_t height);

// How rows are filtered before compression: Cheap picks one filter a row from a sample (the default);
// Full is libpng's own heuristic over all five filters, kept to compare sizes against.
enum class PngFilterChoice : std::uint8_t { Cheap, Full };
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height, PngFilterChoice choice);

} // namespace kr
