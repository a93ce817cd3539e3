// Every entry point that decodes outside images, fed small files whose headers announce enormous bitmaps and
// files cut short: each ends with an error (or its documented fallback) and the process's peak memory hardly
// moves, since no decoder may allocate a bitmap before its size is checked.
#include "account/tray_avatar.h"
#include "clips/x11_clipboard.h"
#include "image/decode.h"
#include "image/huge_headers.h"
#include "ocr/decode.h"
#include "ocr/test_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace kr {
namespace {

using namespace huge_headers;

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field))
            return std::stoull(line.substr(std::string(field).size()));
    return 0;
}

// The peak resident size starts again from the present one.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

std::vector<std::uint8_t> corpus_file(const char* name) {
    std::ifstream in(std::string(KR_CORPUS_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A 2 x 2 bitmap whose header gives `length` as its own length.
std::vector<std::uint8_t> bmp_with_header_length(std::uint32_t length) {
    std::vector<std::uint8_t> v = bmp_header(2, 2);
    v.resize(std::max<std::size_t>(v.size(), 160), 0);
    for (int i = 0; i < 4; ++i)
        v[14 + std::size_t(i)] = std::uint8_t(length >> (8 * i));
    return v;
}

struct EntryPoint {
    const char* name;
    std::function<bool(const std::vector<std::uint8_t>&)> decodes; // true when it made a picture
};

const EntryPoint kEntryPoints[] = {
    {"shared decoder", [](const auto& b) { return decode_image(b).has_value(); }},
    {"shared size check", [](const auto& b) { return decode_image_size(b).has_value(); }},
    {"shared decoder, every format",
     [](const auto& b) { return decode_image(b, DecodeLimits{.more_formats = true}).has_value(); }},
    {"text recognition", [](const auto& b) { return ocr::decode_image(b).has_value(); }},
    {"account picture", [](const auto& b) { return account::avatar_square(text_of(b)).has_value(); }},
    {"clipboard offer", [](const auto& b) { return clipboard_image_to_png(text_of(b)).has_value(); }},
};

TEST(DecodeLimits, NoDecoderAllocatesAnAnnouncedBitmapBeforeItsSizeIsChecked) {
    auto cut = [](std::vector<std::uint8_t> v) {
        v.resize(v.size() * 2 / 3);
        return v;
    };
    auto made = [](const char* format) {
        return ocr::fixtures::run_convert({"-size", "300x200", "plasma:red-blue"}, format);
    };
    const auto photo = made("jpeg");
    const auto drawing = made("png");
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(drawing.empty());
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } files[] = {
        {"PNG 60000 x 60000", png_header(60000, 60000)},
        {"PNG 30000 x 30000", png_header(30000, 30000)},
        {"JPEG 60000 x 60000", jpeg_header(60000, 60000)},
        {"TIFF 60000 x 60000", tiff_header(60000, 60000)},
        {"WebP canvas 60000 x 60000", webp_canvas(60000, 60000)},
        {"WebP 16383 x 16383", webp_header(16383, 16383)},
        {"GIF 65535 x 65535", gif_header(65535, 65535)},
        {"BMP 60000 x 60000", bmp_header(60000, 60000)},
        {"SVG 60000 x 60000", bytes_of(svg_document(60000, 60000))},
        {"PNG cut short", cut(drawing)},
        {"JPEG cut short", cut(photo)},
        {"WebP cut short", cut(made("webp"))},
        {"TIFF cut short", cut(made("tiff"))},
        {"GIF cut short", cut(made("gif"))},
        {"BMP cut short", cut(made("bmp"))},
        // Its header claims to be 4 GB long: the bitmap decoder would reserve that before any size is known.
        {"BMP with a 4 GB header", bmp_with_header_length(0xff000000u)},
        // 520 bytes whose grid item asks for a 26725 x 26888 canvas; the decoder made it before any tile.
        {"HEIF grid with a huge canvas", corpus_file("grid-canvas-huge.heic")},
    };
    const auto heic = corpus_file("seed.heic");
    ASSERT_FALSE(files[std::size(files) - 1].bytes.empty());
    EXPECT_TRUE(decode_image(heic, DecodeLimits{.more_formats = true}).has_value()) << "a sound HEIF still decodes";
    // The loaders' modules are loaded once, outside the measure.
    for (const auto& entry : kEntryPoints) {
        EXPECT_TRUE(entry.decodes(photo)) << entry.name;
        EXPECT_TRUE(entry.decodes(drawing)) << entry.name;
    }
    ASSERT_TRUE(reset_peak());
    const std::uint64_t before = status_kib("VmRSS:");
    for (const auto& file : files)
        for (const auto& entry : kEntryPoints)
            EXPECT_FALSE(entry.decodes(file.bytes)) << entry.name << ": " << file.name;
    const std::uint64_t peak = status_kib("VmHWM:");
    // AddressSanitizer keeps freed blocks in quarantine and shadows every byte, so the same decodes hold about
    // twice as much there; any bitmap a header claims would still be gigabytes.
#ifdef __SANITIZE_ADDRESS__
    constexpr std::uint64_t kGrowthKib = 200u * 1024;
#else
    constexpr std::uint64_t kGrowthKib = 50u * 1024;
#endif
    EXPECT_LT(peak - std::min(peak, before), kGrowthKib) << "peak growth in KiB";
}

} // namespace
} // namespace kr
