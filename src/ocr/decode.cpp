/*
 * Turns encoded image bytes into 8-bit grey. Bytes of no recognised format are refused first; the
 * shared decoder then applies the pixel cap and yields four bytes per pixel, which are weighted to
 * grey and blended by alpha.
 */
#include "ocr/decode.h"

#include "image/decode.h"

namespace kr::ocr {

std::string_view sniff_image_type(std::span<const std::uint8_t> b) { return sniff_image_format(b); }

PResult<GrayImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    // GdkPixbuf's own wording for content it cannot place.
    if (sniff_image_type(bytes).empty()) return fail(PlatformError::failed("Unrecognized image file format"));
    auto rgba = kr::decode_image(bytes, DecodeLimits{.max_pixels = max_pixels, .more_formats = true});
    if (!rgba) return fail(PlatformError::failed(rgba.error()));

    GrayImage out;
    out.width = rgba->width;
    out.height = rgba->height;
    out.pixels.resize(std::size_t(out.width) * out.height);
    const std::uint8_t* p = rgba->pixels.data();
    for (std::size_t i = 0; i < out.pixels.size(); ++i, p += 4) {
        // The weights add up to 1000 and the 500 rounds to nearest: pure red gives (76245 + 500) /
        // 1000 = 76.
        unsigned gray = (p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u;
        // Transparent pixels are laid on white.
        gray = (gray * p[3] + 255u * (255u - p[3]) + 127u) / 255u;
        out.pixels[i] = static_cast<std::uint8_t>(gray);
    }
    return out;
}

} // namespace kr::ocr
