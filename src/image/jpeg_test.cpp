/*
 * Checks the JPEG encoder from flattening to the marker bytes it writes, then the shared decoders
 * on whole, damaged and unrecognised input. Encoder settings are read straight from the file's
 * segments, so a changed quality scale or subsampling shows up without comparing pixels. The
 * decoder tests damage a good image in chosen ways and expect the full and size-only decoders to
 * accept or refuse alike.
 */
#include "image/decode.h"
#include "image/jpeg.h"
#include "shot/testing/images.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kr;

namespace {

// The payload of the first marker `code` (after its length bytes), or empty.
std::vector<std::uint8_t> segment(const std::vector<std::uint8_t>& jpg, std::uint8_t code) {
    // Starts past the two-byte SOI marker, which has no length field.
    std::size_t i = 2;
    while (i + 4 <= jpg.size() && jpg[i] == 0xFF) {
        const std::uint8_t m = jpg[i + 1];
        // The big-endian length counts its own two bytes, so the payload runs from i + 4 to i + 2
        // + len and the next marker follows directly.
        const std::size_t len = (std::size_t(jpg[i + 2]) << 8) | jpg[i + 3];
        if (m == code) return {jpg.begin() + i + 4, jpg.begin() + i + 2 + len};
        // Entropy-coded data follows the scan header, so marker lengths can no longer be walked
        // from here.
        if (m == 0xDA) break;
        i += 2 + len;
    }
    return {};
}

TEST(Jpeg, TranslucentPixelsAreFlattenedOntoWhiteByTheIntegerRule) {
    struct Case {
        std::uint8_t c, a, out;
    };
    // 10 at alpha 254 gives 2795 / 255 = 10.96 and must come out as 10, which tells flooring from
    // rounding.
    const Case cases[] = {
        {0, 0, 255}, {200, 255, 200}, {0, 128, 127}, {255, 1, 255}, {100, 128, 177}, {10, 254, 10},
    };
    for (const auto& k : cases) {
        RgbaImage img{1, 1, {k.c, k.c, k.c, k.a}};
        auto rgb = flatten_on_white(img);
        EXPECT_EQ(rgb[0], k.out) << int(k.c) << "/" << int(k.a);
        EXPECT_EQ(rgb.size(), 3u);
    }
}

TEST(Jpeg, BaselineJfifWithoutChromaSubsamplingAndTheIjgQualityScale) {
    struct Case {
        int quality;
        int first_luma_entry; // 16 scaled: q<50: 5000/q, else 200-2q; (16*s+50)/100 clamped to 1..255
    };
    // Quality 90 scales by 20: (16 * 20 + 50) / 100 = 3. Quality 100 scales by 0 and the entry is
    // raised to 1; quality 0 is clamped to 1, whose 800 is cut to 255.
    const Case cases[] = {{90, 3}, {50, 16}, {100, 1}, {10, 80}, {0, 255}, {1, 255}};
    const RgbaImage img = test_images::gradient(16, 8);
    for (const auto& c : cases) {
        auto jpg = encode_jpeg(img, std::uint8_t(c.quality));
        ASSERT_TRUE(jpg.has_value()) << jpg.error();
        ASSERT_GT(jpg->size(), 20u);
        EXPECT_EQ((*jpg)[0], 0xFF);
        EXPECT_EQ((*jpg)[1], 0xD8);
        auto app0 = segment(*jpg, 0xE0);
        ASSERT_GE(app0.size(), 5u) << "no JFIF header";
        EXPECT_EQ(std::memcmp(app0.data(), "JFIF\0", 5), 0);
        auto sof0 = segment(*jpg, 0xC0);
        // A baseline frame header holds precision, height, width and the component count in 6
        // bytes, then 3 bytes for each component: 6 + 3 * 3 = 15.
        ASSERT_EQ(sof0.size(), 15u) << "not baseline, or not three components";
        EXPECT_EQ(sof0[5], 3);
        // The second byte of each component packs its horizontal and vertical factors; 0x11 is 1
        // by 1.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(sof0[6 + k * 3 + 1], 0x11) << "component " << k << " subsampled";
        auto dqt = segment(*jpg, 0xDB);
        ASSERT_GE(dqt.size(), 2u);
        // Byte 0 of the segment names the table, so the first quantiser entry is byte 1.
        EXPECT_EQ(dqt[1], c.first_luma_entry) << "quality " << c.quality;
    }
}

TEST(Jpeg, TheEncodedImageDecodesToTheSameSizeAndNearlyTheSameColours) {
    const RgbaImage img = test_images::gradient(6, 4);
    auto jpg = encode_jpeg(img, 100);
    ASSERT_TRUE(jpg.has_value());
    auto back = decode_image(*jpg);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->width, 6u);
    EXPECT_EQ(back->height, 4u);
    // Compares red and blue of the pixel at x = 2, y = 1; the tolerance of 12 allows for lossy
    // coding even at quality 100.
    EXPECT_NEAR(back->pixels[(1 * 6 + 2) * 4 + 0], 80, 12);
    EXPECT_NEAR(back->pixels[(1 * 6 + 2) * 4 + 2], 200, 12);
}

TEST(Jpeg, AnEmptyImageFailsWithTheEncodersMessage) {
    // Zero width needs zero bytes, so the encoder's own buffer check passes and the error has to
    // come from libjpeg.
    auto r = encode_jpeg(RgbaImage{0, 5, {}}, 90);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
}

TEST(Decode, OnlyPngJpegTiffAndWebpAreRecognisedAndABrokenOneGivesTheDecodersMessage) {
    // Alpha 128 makes the comparison sensitive to any premultiplying on the way through.
    const RgbaImage img = test_images::gradient(3, 2, 128);
    auto png = decode_image(test_images::png_of(img));
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(png->pixels, img.pixels) << "straight alpha comes back unchanged";

    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    auto refused = decode_image(std::vector<std::uint8_t>(svg.begin(), svg.end()));
    EXPECT_EQ(refused.error(), "The image format could not be determined");
    EXPECT_EQ(decode_image({}).error(), "The image format could not be determined");

    // The pixbuf loader accepted a PNG whose image data was cut short and made up the missing rows.
    auto truncated = test_images::png_of(test_images::gradient(40, 30));
    // The closing IEND chunk takes 12 bytes, so removing 20 also cuts into the chunk before it.
    truncated.resize(truncated.size() - 20);
    auto broken = decode_image(truncated);
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(broken.error().empty());
}

// The size-only decoder holds one row at a time, yet must refuse every image the full decoder refuses: a pin
// made from a broken image would show nothing.
TEST(Decode, TheSizeOnlyDecoderRefusesWhatTheFullDecoderRefusesAndAgreesOnTheSize) {
    // Bitwise form of the CRC that PNG chunks use; the subtraction makes an all-ones mask when the
    // low bit is set, so the polynomial is applied without a branch.
    auto crc32 = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    const auto good = test_images::png_of(test_images::gradient(40, 30));
    // Finds the chunk's type field, not its length; 0 means not found, which the assertion below
    // catches.
    const std::size_t idat = [&] {
        for (std::size_t i = 8; i + 8 < good.size(); i++)
            if (std::memcmp(&good[i], "IDAT", 4) == 0)
                return i;
        return std::size_t(0);
    }();
    ASSERT_GT(idat, 0u);
    auto cut_short = good;
    cut_short.resize(good.size() - 20);
    auto bad_crc = good;
    // The stored checksum is not recomputed, so the chunk no longer matches it.
    bad_crc[idat + 8] ^= 0x55;
    // 8 signature bytes plus the 25-byte IHDR chunk: length 4, type 4, data 13, CRC 4.
    const std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 33);
    // An IHDR of 70000 x 70000 with a correct CRC: past the decoder's pixel limit.
    auto huge = good;
    // Width and height sit at offsets 16 and 20, big-endian; 0x00011170 is 70000.
    for (std::size_t at : {16u, 20u}) {
        huge[at] = 0, huge[at + 1] = 0x01, huge[at + 2] = 0x11, huge[at + 3] = 0x70;
    }
    // The CRC covers the type and data, 4 + 13 = 17 bytes from offset 12. It must be renewed, or
    // the image would be refused for its checksum before its size mattered.
    const std::uint32_t c = crc32(&huge[12], 17);
    huge[29] = std::uint8_t(c >> 24), huge[30] = std::uint8_t(c >> 16), huge[31] = std::uint8_t(c >> 8),
    huge[32] = std::uint8_t(c);
    const auto jpg = *encode_jpeg(test_images::gradient(24, 16), 90);
    auto jpg_cut = jpg;
    jpg_cut.resize(jpg.size() / 3);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool whole;
    } cases[] = {
        {"a whole PNG", good, true},
        {"a large PNG", test_images::png_of(test_images::gradient(1920, 1080)), true},
        {"a PNG cut short in its image data", cut_short, false},
        {"a PNG with a damaged image chunk", bad_crc, false},
        {"only a PNG header", header_only, false},
        {"a PNG past the pixel limit", huge, false},
        {"a JPEG", jpg, true},
        {"not an image", std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}, false},
        {"nothing", {}, false},
    };
    // Both decoders must match the expected verdict; the dimensions are compared only for whole
    // images, since a refused one has none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto full = decode_image(c.bytes);
        auto size = decode_image_size(c.bytes);
        EXPECT_EQ(full.has_value(), c.whole);
        ASSERT_EQ(size.has_value(), c.whole) << (size ? "" : size.error());
        if (!c.whole) {
            EXPECT_FALSE(size.error().empty());
            continue;
        }
        EXPECT_EQ(size->width, full->width);
        EXPECT_EQ(size->height, full->height);
    }
}

} // namespace
