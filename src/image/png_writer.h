#pragma once
// The PNG writer behind encode_png_rgba's per-row filter choice: rows are filtered here and compressed in
// horizontal strips on several threads, each strip a run of deflate blocks of the one zlib stream.
#include <cstdint>
#include <optional>
#include <vector>

namespace kr::png_writer {

// Drop: an RGB PNG, for pixels known to be opaque (screen grabs): a quarter less to compress and decode.
enum class Alpha : std::uint8_t { Keep, Drop };

// `strips` 0 picks from the image size and the processor count; any other count is used as given (at most
// one strip a row). The pixels are premultiplied BGRA, packed, width * height * 4 bytes.
std::optional<std::vector<std::uint8_t>> encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                                unsigned strips = 0, Alpha alpha = Alpha::Keep);

} // namespace kr::png_writer
