#pragma once
// BGRA to YUV 4:2:0 (BT.601, limited range, chroma from each 2x2 block) for recorder frames kept at their
// size. It does the same work as swscale's unscaled path in about half the time, which is a tenth of a core
// at 1080p30; scaled frames still go through swscale.
#include <cstdint>

namespace cvm::rec {

struct YuvPlanes {
    std::uint8_t* y;
    int y_stride;
    std::uint8_t* u;
    int u_stride;
    std::uint8_t* v;
    int v_stride;
};

// `width` and `height` even; `stride` in bytes.
void bgra_to_yuv420(const std::uint8_t* bgra, int stride, int width, int height, const YuvPlanes& out);

} // namespace cvm::rec
