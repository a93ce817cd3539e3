// Encoders: the BMP header byte for byte, and PNGs decoded back with libpng to straight-alpha RGBA.
#include "image/encode.h"
#include "image/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace kr;

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

struct Decoded {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

std::optional<Decoded> decode(const std::vector<std::uint8_t>& png) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
        return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    Decoded d{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr))
        return std::nullopt;
    return d;
}

TEST(EncodeBmp, ThreeByTwoGoldenHeaderAndUnchangedPixels) {
    BgraImage img{{}, 3, 2};
    for (int i = 0; i < 24; ++i)
        img.bytes.push_back(std::uint8_t(i * 10));
    auto bmp = encode_bmp(img);
    const std::uint8_t header[54] = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                     3,   0,   0,  0, 0xfe, 0xff, 0xff, 0xff, 1, 0, 32, 0, 0, 0, 0, 0,
                                     24,  0,   0,  0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(bmp.size(), 78u);
    EXPECT_EQ(std::memcmp(bmp.data(), header, 54), 0);
    EXPECT_EQ(std::int32_t(le32(bmp, 22)), -2);
    EXPECT_EQ(le32(bmp, 38), 2835u);
    EXPECT_TRUE(std::equal(img.bytes.begin(), img.bytes.end(), bmp.begin() + 54));
}

TEST(EncodeBmp, ShortBufferIsPaddedNeverOverread) {
    BgraImage img{{1, 2, 3, 4}, 2, 1};
    auto bmp = encode_bmp(img);
    ASSERT_EQ(bmp.size(), 62u);
    EXPECT_EQ(std::vector<std::uint8_t>(bmp.begin() + 54, bmp.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(EncodePng, ShortOrSizelessBufferGivesNone) {
    struct Case {
        std::size_t bytes;
        std::uint32_t w, h;
    } cases[] = {{15, 2, 2}, {0, 1, 1}, {16, 0, 4}, {16, 4, 0}, {64, 0x40000000u, 4}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> px(c.bytes, 0x80);
        EXPECT_FALSE(encode_png_rgba(std::span<const std::uint8_t>(px), c.w, c.h)) << c.bytes << " " << c.w << "x" << c.h;
    }
}

// Premultiplied BGRA in, straight RGBA out: translucent colours are divided by alpha.
TEST(EncodePng, TranslucentPixelsAreUnpremultipliedNotDarkened) {
    struct Case {
        std::uint8_t bgra[4];
        std::uint8_t rgba[4];
    } cases[] = {
        {{128, 128, 128, 128}, {255, 255, 255, 128}}, // half-transparent white
        {{10, 20, 30, 255}, {30, 20, 10, 255}},       // opaque: reordered only
        {{0, 0, 0, 0}, {0, 0, 0, 0}},                 // transparent
        {{0, 64, 1, 128}, {2, 128, 0, 128}},
        {{200, 0, 0, 100}, {0, 0, 255, 100}},         // out-of-range premultiplied value saturates
        {{1, 1, 1, 1}, {255, 255, 255, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> px(c.bgra, c.bgra + 4);
        auto png = encode_png_rgba(px.data(), 1, 1);
        ASSERT_TRUE(png);
        auto d = decode(*png);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->rgba, std::vector<std::uint8_t>(c.rgba, c.rgba + 4)) << int(c.bgra[0]) << "," << int(c.bgra[3]);
    }
}

// Rows with every filter choice (flat, gradients, noise) decode back to the same pixels.
TEST(EncodePng, RoundTripsEveryRowKind) {
    const std::uint32_t w = 67, h = 41;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::uint32_t seed = 7;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            seed = seed * 1103515245u + 12345u;
            switch (y % 4) {
            case 0: p[0] = 10, p[1] = 20, p[2] = 30; break;
            case 1: p[0] = std::uint8_t(x * 3), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x + y); break;
            case 2: p[0] = std::uint8_t(seed >> 24), p[1] = std::uint8_t(seed >> 16), p[2] = std::uint8_t(seed >> 8); break;
            default: p[0] = std::uint8_t(y * 5), p[1] = 0, p[2] = 255; break;
            }
            p[3] = 255;
        }
    for (auto choice : {PngFilterChoice::Cheap, PngFilterChoice::Full}) {
        auto png = encode_png_rgba(px, w, h, choice);
        ASSERT_TRUE(png);
        auto d = decode(*png);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->width, w);
        ASSERT_EQ(d->height, h);
        for (std::size_t i = 0; i < px.size(); i += 4) {
            ASSERT_EQ(d->rgba[i], px[i + 2]) << i;
            ASSERT_EQ(d->rgba[i + 1], px[i + 1]) << i;
            ASSERT_EQ(d->rgba[i + 2], px[i]) << i;
            ASSERT_EQ(d->rgba[i + 3], 255) << i;
        }
    }
}

} // namespace

namespace {

// Rows of noise that are the row above plus one (Up filters them to a constant), with a smooth ramp (Sub's
// case) every 16th row: every row must still be able to use Up after a row that did not, or the noise goes
// into the file nearly raw.
TEST(EncodePng, RowsSwitchingFiltersStillCompress) {
    const std::uint32_t w = 512, h = 256;
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::vector<std::uint8_t> noise(w * 4);
    std::uint32_t seed = 99;
    for (auto& n : noise) {
        seed = seed * 1664525u + 1013904223u;
        n = std::uint8_t(seed >> 24);
    }
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w * 4; ++x)
            px[std::size_t(y) * w * 4 + x] = y % 16 == 8 ? std::uint8_t(x / 4) : std::uint8_t(noise[x] + y);
    for (std::size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    auto png = encode_png_rgba(px, w, h);
    ASSERT_TRUE(png);
    EXPECT_LT(png->size(), px.size() / 8) << "raw " << px.size();
}

} // namespace

namespace {

// The IDAT bytes joined: the one zlib stream of the image.
std::vector<std::uint8_t> idat_stream(const std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> z;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::size_t n = (std::size_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            z.insert(z.end(), png.begin() + std::ptrdiff_t(at + 8), png.begin() + std::ptrdiff_t(at + 8 + n));
        at += n + 12;
    }
    return z;
}

// Strips compressed on separate threads must join into one valid stream (checksum included) whatever their
// number, also when a strip is a single row or the rows are shorter than the dictionary window; opaque images
// written without alpha decode to the same pixels.
TEST(EncodePng, StripsJoinIntoOneStreamForEveryStripCount) {
    struct Case {
        std::uint32_t w, h;
        unsigned strips;
        png_writer::Alpha alpha = png_writer::Alpha::Keep;
    };
    const auto drop = png_writer::Alpha::Drop;
    const Case cases[] = {{300, 200, 1},       {300, 200, 2},       {300, 200, 3},      {300, 200, 7},
                          {5, 9, 9},           {2000, 40, 4},       {300, 200, 1, drop}, {300, 200, 3, drop},
                          {7, 5, 5, drop}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> px(std::size_t(c.w) * c.h * 4);
        std::uint32_t seed = c.w * 31 + c.strips;
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                std::uint8_t* p = &px[(std::size_t(y) * c.w + x) * 4];
                seed = seed * 1103515245u + 12345u;
                bool noisy = (y / 3) % 2;
                p[3] = x % 11 == 0 && c.alpha == png_writer::Alpha::Keep ? std::uint8_t(128) : 255;
                for (int k = 0; k < 3; ++k)
                    p[k] = std::min(p[3], std::uint8_t(noisy ? seed >> (8 * k) : x + y * k));
            }
        auto png = png_writer::encode(px.data(), c.w, c.h, c.strips, c.alpha);
        ASSERT_TRUE(png) << c.w << "x" << c.h << "/" << c.strips;
        auto z = idat_stream(*png);
        const std::size_t bpp = c.alpha == png_writer::Alpha::Keep ? 4 : 3;
        std::vector<std::uint8_t> raw(std::size_t(c.w * bpp + 1) * c.h + 1);
        uLongf raw_size = raw.size();
        ASSERT_EQ(uncompress(raw.data(), &raw_size, z.data(), z.size()), Z_OK) << c.w << "x" << c.h << "/" << c.strips;
        EXPECT_EQ(raw_size, std::size_t(c.w * bpp + 1) * c.h);
        EXPECT_EQ((*png)[25], bpp == 4 ? 6 : 2) << "colour type";
        auto d = decode(*png);
        ASSERT_TRUE(d);
        auto straight = decode(*encode_png_rgba(px, c.w, c.h, PngFilterChoice::Full));
        ASSERT_TRUE(straight);
        EXPECT_EQ(d->rgba, straight->rgba) << c.w << "x" << c.h << "/" << c.strips;
    }
}

} // namespace
