#include "ocr/decode.h"
#include "ocr/test_images.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::ocr;

namespace {

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 0; s <= 24; s += 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

// A PNG signature and a valid IHDR announcing width x height, then a little IDAT garbage.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> v{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> chunk{'I', 'H', 'D', 'R'};
    put_be32(chunk, width);
    put_be32(chunk, height);
    chunk.insert(chunk.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    put_be32(v, 13);
    v.insert(v.end(), chunk.begin(), chunk.end());
    put_be32(v, crc32(chunk.data(), chunk.size()));
    v.insert(v.end(), {0, 0, 0, 4, 'I', 'D', 'A', 'T', 1, 2, 3, 4, 0, 0, 0, 0});
    return v;
}

// A 24-bit BMP header announcing width x height with no pixel data behind it.
std::vector<std::uint8_t> bmp_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> v{'B', 'M'};
    put_le32(v, 54);
    put_le32(v, 0);
    put_le32(v, 54);
    put_le32(v, 40);
    put_le32(v, width);
    put_le32(v, height);
    v.insert(v.end(), {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i) put_le32(v, 0);
    v.resize(v.size() + 64, 0);
    return v;
}

// A GIF whose logical screen and first frame are width x height.
std::vector<std::uint8_t> gif_header(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> v{'G', 'I', 'F', '8', '9', 'a'};
    auto le16 = [&](std::uint16_t x) { v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)}); };
    le16(width);
    le16(height);
    v.insert(v.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
    le16(0);
    le16(0);
    le16(width);
    le16(height);
    v.insert(v.end(), {0, 2, 2, 0x4c, 0x01, 0, ';'});
    return v;
}

void put_le16(std::vector<std::uint8_t>& v, std::uint16_t x) { v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)}); }

// A grey TIFF announcing width x height with one 16-byte strip.
std::vector<std::uint8_t> tiff_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> v{'I', 'I', '*', 0};
    put_le32(v, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    } entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                   {273, 4, 200},   {277, 3, 1},      {278, 4, height}, {279, 4, 16}};
    put_le16(v, 9);
    for (auto e : entries) {
        put_le16(v, e.tag);
        put_le16(v, e.type);
        put_le32(v, 1);
        if (e.type == 4) {
            put_le32(v, e.value);
        } else {
            put_le16(v, static_cast<std::uint16_t>(e.value));
            put_le16(v, 0);
        }
    }
    put_le32(v, 0);
    v.resize(200, 0);
    v.resize(216, 0x80);
    return v;
}

// A baseline JPEG whose frame header announces width x height, with a token table and scan.
std::vector<std::uint8_t> jpeg_header(std::uint16_t width, std::uint16_t height) {
    std::vector<std::uint8_t> v{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    for (int i = 1; i <= 64; ++i) v.push_back(static_cast<std::uint8_t>(i));
    v.insert(v.end(), {0xFF, 0xC0, 0, 11, 8, std::uint8_t(height >> 8), std::uint8_t(height),
                       std::uint8_t(width >> 8), std::uint8_t(width), 1, 1, 0x11, 0});
    v.insert(v.end(), {0xFF, 0xC4, 0, 31, 0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 12; ++i) v.push_back(static_cast<std::uint8_t>(i));
    v.insert(v.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0});
    v.resize(v.size() + 100, 0);
    v.insert(v.end(), {0xFF, 0xD9});
    return v;
}

// A lossless WebP announcing width x height (each at most 16384).
std::vector<std::uint8_t> webp_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> vp8l{0x2F};
    put_le32(vp8l, (width - 1) | ((height - 1) << 14));
    vp8l.resize(vp8l.size() + 20, 0);
    std::vector<std::uint8_t> v{'R', 'I', 'F', 'F'};
    put_le32(v, static_cast<std::uint32_t>(4 + 8 + vp8l.size()));
    v.insert(v.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    put_le32(v, static_cast<std::uint32_t>(vp8l.size()));
    v.insert(v.end(), vp8l.begin(), vp8l.end());
    return v;
}

std::vector<std::uint8_t> half_black(const std::string& format, const char* background = "xc:white") {
    return fixtures::run_convert({"-size", "40x30", background, "-fill", "black", "-draw", "rectangle 0,0 19,29"},
                                format);
}

} // namespace

TEST(OcrDecode, EveryListedFormatIsRecognisedFromItsContent) {
    for (const char* format : {"png", "jpeg", "tiff", "bmp", "gif", "webp", "heic"}) {
        auto bytes = half_black(format);
        ASSERT_FALSE(bytes.empty()) << "ImageMagick could not write " << format;
        auto image = decode_image(bytes);
        ASSERT_TRUE(image.has_value()) << format << ": " << image.error().text;
        EXPECT_EQ(image->width, 40u) << format;
        EXPECT_EQ(image->height, 30u) << format;
        EXPECT_LT(image->pixels[5 * 40 + 5], 60) << format << ": left half is black";
        EXPECT_GT(image->pixels[5 * 40 + 35], 200) << format << ": right half is white";
    }
}

TEST(OcrDecode, TransparentPixelsAreLaidOnWhiteNotReadAsBlack) {
    auto bytes = half_black("png", "xc:none");
    auto image = decode_image(bytes);
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_LT(image->pixels[5 * 40 + 5], 60);
    EXPECT_EQ(image->pixels[5 * 40 + 35], 255);
}

TEST(OcrDecode, SmallFilesAnnouncingHugeBitmapsAreRefusedBeforeDecoding) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        {"PNG 20000 x 20000", png_header(20000, 20000)},
        {"PNG 100000 x 1001", png_header(100000, 1001)},
        {"BMP 20000 x 20000", bmp_header(20000, 20000)},
        {"GIF 65535 x 65535", gif_header(65535, 65535)},
        {"TIFF 20000 x 20000", tiff_header(20000, 20000)},
        {"JPEG 60000 x 60000", jpeg_header(60000, 60000)},
        {"WebP 16000 x 16000", webp_header(16000, 16000)},
    };
    for (const auto& r : rows) {
        auto image = decode_image(r.bytes);
        ASSERT_FALSE(image.has_value()) << r.name;
        EXPECT_EQ(image.error(), PlatformError::failed("image too large")) << r.name;
    }
}

TEST(OcrDecode, TheCapIsOnThePixelCountInclusive) {
    auto bytes = fixtures::run_convert({"-size", "100x100", "xc:white"});
    struct Row {
        std::uint64_t cap;
        bool ok;
    } rows[] = {{10000, true}, {9999, false}, {kMaxPixels, true}};
    for (const auto& r : rows) {
        auto image = decode_image(bytes, r.cap);
        EXPECT_EQ(image.has_value(), r.ok) << r.cap;
        if (!r.ok) {
            EXPECT_EQ(image.error().text, "image too large");
        }
    }
}

TEST(OcrDecode, CorruptBytesFailWithTheDecodersDescription) {
    auto png = half_black("png");
    std::vector<std::uint8_t> garbled = png;
    for (std::size_t i = 33; i < garbled.size(); ++i) garbled[i] ^= 0x5a; // every chunk after IHDR
    std::vector<std::uint8_t> bad_crc = png;
    bad_crc[20] ^= 0xFF; // inside IHDR: its checksum no longer matches
    std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string want; // empty: any non-empty description from the decoder
    } rows[] = {
        {"empty", {}, "Unrecognized image file format"},
        {"not an image", text, "Unrecognized image file format"},
        {"PNG with garbled chunks", garbled, ""},
        {"PNG with a broken header checksum", bad_crc, ""},
        {"JPEG marker only", {0xFF, 0xD8, 0xFF}, ""},
    };
    for (const auto& r : rows) {
        auto image = decode_image(r.bytes);
        ASSERT_FALSE(image.has_value()) << r.name;
        EXPECT_EQ(image.error().kind, PlatformError::Kind::Failed) << r.name;
        if (r.want.empty()) {
            EXPECT_FALSE(image.error().text.empty()) << r.name;
            EXPECT_NE(image.error().text, "image too large") << r.name;
            EXPECT_NE(image.error().text, "unreadable image") << r.name << ": the decoder's own words are lost";
        } else {
            EXPECT_EQ(image.error().text, r.want) << r.name;
        }
    }
}
