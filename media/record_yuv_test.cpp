/*
 * Checks the BGRA to YUV conversion in two ways: flat colours against known values, and a gradient
 * against swscale. Both tests go through one helper that allocates the three planes, runs the
 * conversion and hands the planes back. Their rows are padded, so each test indexes them with the
 * padded stride, not the picture width.
 */
#include "record_yuv.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace cvm::rec;

namespace {
struct Converted {
    std::vector<std::uint8_t> y, u, v;
};
// Planes with strides wider than the picture, so a stride mix-up lands in the wrong row.
Converted convert(const std::vector<std::uint8_t>& bgra, int stride, int w, int h) {
    // The vectors start zeroed and are sized by stride, not width: for 6x4, luma takes 22 * 4 = 88
    // bytes and each chroma plane 11 * 4 / 2 = 22.
    Converted c{std::vector<std::uint8_t>(std::size_t(w + 16) * h), std::vector<std::uint8_t>(std::size_t(w / 2 + 8) * h / 2),
                std::vector<std::uint8_t>(std::size_t(w / 2 + 8) * h / 2)};
    bgra_to_yuv420(bgra.data(), stride, w, h, {c.y.data(), w + 16, c.u.data(), w / 2 + 8, c.v.data(), w / 2 + 8});
    return c;
}
} // namespace

TEST(RecordYuv, FlatColoursGetTheirStudioRangeValues) {
    // Pure red, for example: Y is ((66 * 255 + 128) >> 8) + 16 = 82, and V is ((112 * 1020 + 512)
    // >> 10) + 128 = 240, 1020 being the sum over four pixels.
    struct Row {
        std::uint8_t b, g, r, y, u, v;
    } rows[] = {
        {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
        {0, 255, 0, 145, 54, 34},      {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
    };
    for (const Row& row : rows) {
        // The 8 spare bytes per source row stay zero, so stepping by width instead of stride would
        // mix black into the other colours.
        const int w = 6, h = 4, stride = w * 4 + 8;
        std::vector<std::uint8_t> bgra(std::size_t(stride) * h);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                std::uint8_t* p = &bgra[std::size_t(j) * stride + i * 4];
                p[0] = row.b, p[1] = row.g, p[2] = row.r, p[3] = 0; // X leaves alpha undefined
            }
        Converted c = convert(bgra, stride, w, h);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                EXPECT_NEAR(c.y[std::size_t(j) * (w + 16) + i], row.y, 1) << int(row.r) << "," << int(row.g);
        for (int j = 0; j < h / 2; ++j)
            for (int i = 0; i < w / 2; ++i) {
                EXPECT_NEAR(c.u[std::size_t(j) * (w / 2 + 8) + i], row.u, 1) << int(row.r) << "," << int(row.g);
                EXPECT_NEAR(c.v[std::size_t(j) * (w / 2 + 8) + i], row.v, 1) << int(row.r) << "," << int(row.g);
            }
    }
}

TEST(RecordYuv, SmoothPictureMatchesSwscaleAndEachRowKeepsItsPlace) {
    const int w = 64, h = 32, stride = w * 4;
    std::vector<std::uint8_t> bgra(std::size_t(stride) * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            std::uint8_t* p = &bgra[std::size_t(j) * stride + i * 4];
            // With i up to 63 and j up to 31 no channel wraps (252, 248 and down to 129), so the
            // picture has no sharp edges.
            p[0] = std::uint8_t(i * 4), p[1] = std::uint8_t(j * 8), p[2] = std::uint8_t(255 - i * 2), p[3] = 255;
        }
    Converted c = convert(bgra, stride, w, h);
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * h / 2), v(u.size());
    // Equal sizes on both sides: only the pixel format changes.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const std::uint8_t* src[1] = {bgra.data()};
    int src_stride[1] = {stride};
    std::uint8_t* dst[3] = {y.data(), u.data(), v.data()};
    int dst_stride[3] = {w, w / 2, w / 2};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            ASSERT_NEAR(c.y[std::size_t(j) * (w + 16) + i], y[std::size_t(j) * w + i], 2) << i << "," << j;
    // Chroma of a gradient: a 2x2 average against a sampled neighbour differs by at most a step.
    for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i) {
            // U moves by about 2 per column and 2.3 per row, so a block's average stays within
            // about 2.2 of any of its pixels.
            ASSERT_NEAR(c.u[std::size_t(j) * (w / 2 + 8) + i], u[std::size_t(j) * w / 2 + i], 6) << i << "," << j;
            ASSERT_NEAR(c.v[std::size_t(j) * (w / 2 + 8) + i], v[std::size_t(j) * w / 2 + i], 6) << i << "," << j;
        }
}
