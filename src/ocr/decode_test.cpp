/*
 * Checks image decoding from bytes to grey pixels, with pictures made by ImageMagick at run time
 * and bare headers that announce huge sizes. Pixels are read by index, row times width plus
 * column, to tell the black half from the background. The failure cases compare error texts, so
 * that a refusal for size, an unknown format and a decoder error stay distinguishable.
 */
#include "ocr/decode.h"
#include "ocr/test_images.h"
#include "image/huge_headers.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::ocr;
using namespace kr::huge_headers;

namespace {

// The rectangle's corners are inclusive, so columns 0 to 19 of 40 turn black over all 30 rows and
// the right half keeps the background.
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
        // Row 5, column 5, well away from the edge at column 20; the loose bounds leave room for
        // lossy formats.
        EXPECT_LT(image->pixels[5 * 40 + 5], 60) << format << ": left half is black";
        EXPECT_GT(image->pixels[5 * 40 + 35], 200) << format << ": right half is white";
    }
}

TEST(OcrDecode, TransparentPixelsAreLaidOnWhiteNotReadAsBlack) {
    auto bytes = half_black("png", "xc:none");
    auto image = decode_image(bytes);
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_LT(image->pixels[5 * 40 + 5], 60);
    // Exact, unlike the bounds above: alpha 0 drops the colour, and (0 + 255 * 255 + 127) / 255 is
    // 255.
    EXPECT_EQ(image->pixels[5 * 40 + 35], 255);
}

// The 100000 x 1001 row is the tight one: 100,100,000 pixels, just over the default cap of
// 100,000,000.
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
    // The picture has 100 * 100 = 10000 pixels, so a cap of 10000 still passes and 9999 does not.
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
    // The 8-byte signature and the 25-byte IHDR chunk end at offset 33, so the format is still
    // recognised and the failure comes from the decoder.
    for (std::size_t i = 33; i < garbled.size(); ++i) garbled[i] ^= 0x5a; // every chunk after IHDR
    std::vector<std::uint8_t> bad_crc = png;
    // Byte 20 is the top byte of the height, so 30 becomes 0xFF00001E; the error must still not be
    // the size refusal.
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
