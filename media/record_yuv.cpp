#include "record_yuv.h"

#include <cstddef>

namespace cvm::rec {

// Plain loops the compiler vectorizes (the file is built at -O3). Nothing here is shared between threads:
// left out of ThreadSanitizer, whose per-byte checks made it slower than the recorder's queue can bear.
__attribute__((no_sanitize("thread"))) void bgra_to_yuv420(const std::uint8_t* bgra, int stride, int width, int height, const YuvPlanes& out) {
    for (int j = 0; j + 1 < height; j += 2) {
        const std::uint8_t* a = bgra + std::size_t(j) * stride;
        const std::uint8_t* b = a + stride;
        std::uint8_t* y0 = out.y + std::size_t(j) * out.y_stride;
        std::uint8_t* y1 = y0 + out.y_stride;
        std::uint8_t* u = out.u + std::size_t(j / 2) * out.u_stride;
        std::uint8_t* v = out.v + std::size_t(j / 2) * out.v_stride;
        for (int i = 0; i < width; ++i) {
            const std::uint8_t* p = a + i * 4;
            const std::uint8_t* q = b + i * 4;
            y0[i] = std::uint8_t(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
            y1[i] = std::uint8_t(((66 * q[2] + 129 * q[1] + 25 * q[0] + 128) >> 8) + 16);
        }
        for (int i = 0; i < width / 2; ++i) {
            const std::uint8_t* p = a + i * 8;
            const std::uint8_t* q = b + i * 8;
            int B = p[0] + p[4] + q[0] + q[4], G = p[1] + p[5] + q[1] + q[5], R = p[2] + p[6] + q[2] + q[6];
            u[i] = std::uint8_t(((-38 * R - 74 * G + 112 * B + 512) >> 10) + 128);
            v[i] = std::uint8_t(((112 * R - 94 * G - 18 * B + 512) >> 10) + 128);
        }
    }
}

} // namespace cvm::rec
