// The shadow widening on synthetic first images.
#include "capture/window_shot.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::capture;

namespace {

// A w x h image: transparent, with a shadow (alpha 60) over [sl, w - sr) x [st, h - sb) and an opaque body
// over [bl, w - br) x [bt, h - bb).
BgraImage shadowed(std::uint32_t w, std::uint32_t h, std::uint32_t sl, std::uint32_t sr, std::uint32_t st,
                   std::uint32_t sb, std::uint32_t bl, std::uint32_t br, std::uint32_t bt, std::uint32_t bb,
                   std::uint8_t body_alpha = 255) {
    BgraImage img{std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0), w, h};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &img.bytes[(std::size_t(y) * w + x) * 4];
            if (x >= bl && x < w - br && y >= bt && y < h - bb)
                p[0] = p[1] = p[2] = body_alpha, p[3] = body_alpha;
            else if (x >= sl && x < w - sr && y >= st && y < h - sb)
                p[3] = 60;
        }
    return img;
}

TEST(WidenedFrame, ShadowMarginWidensFrameAroundTheBody) {
    // A 100 x 80 point window squeezed with its shadow into 100 x 80 pixels: the body spans 50 pixels, so a
    // pixel stands for 2 points.
    BgraImage first = shadowed(100, 80, 5, 5, 2, 8, 25, 25, 20, 20);
    auto wider = widened_frame(first, {300, 200, 100, 80});
    ASSERT_TRUE(wider);
    EXPECT_DOUBLE_EQ(wider->w, 90 * 2.0);  // bounding box 5..94
    EXPECT_DOUBLE_EQ(wider->h, 70 * 2.0);  // bounding box 2..71
    EXPECT_DOUBLE_EQ(wider->x, 300 - (25 - 5) * 2.0);
    EXPECT_DOUBLE_EQ(wider->y, 200 - (20 - 2) * 2.0);
}

TEST(WidenedFrame, KeepsTheFirstImageWhenNothingToWiden) {
    const struct {
        const char* what;
        BgraImage image;
        Rect frame;
    } rows[] = {
        {"translucent window: no opaque middle row", shadowed(100, 80, 0, 0, 0, 0, 10, 10, 10, 10, 200),
         {0, 0, 100, 80}},
        {"no shadow: opaque edge to edge", shadowed(100, 80, 0, 0, 0, 0, 0, 0, 0, 0), {0, 0, 100, 80}},
        // A 100-point body (a point a pixel) with a one-point margin: 101 points wide at most.
        {"margin of one point", shadowed(101, 80, 0, 0, 0, 0, 1, 0, 0, 0), {0, 0, 100, 80}},
        {"fully transparent", BgraImage{std::vector<std::uint8_t>(100 * 80 * 4, 0), 100, 80}, {0, 0, 100, 80}},
        {"one pixel wide body", shadowed(100, 80, 0, 0, 0, 0, 50, 49, 10, 10), {0, 0, 100, 80}},
        {"empty image", BgraImage{{}, 0, 0}, {0, 0, 100, 80}},
        {"short buffer", BgraImage{std::vector<std::uint8_t>(40, 255), 100, 80}, {0, 0, 100, 80}},
    };
    for (const auto& r : rows)
        EXPECT_FALSE(widened_frame(r.image, r.frame)) << r.what;
}

TEST(WidenedFrame, MarginOfTwoPointsWidens) {
    auto wider = widened_frame(shadowed(102, 80, 0, 0, 0, 0, 1, 1, 0, 0), {0, 0, 100, 80});
    ASSERT_TRUE(wider);
    EXPECT_DOUBLE_EQ(wider->w, 102);
    EXPECT_DOUBLE_EQ(wider->x, -1);
}

} // namespace
