/*
 * Makes the tray's images in memory and saves them as PNG. The idle icon is drawn with Cairo and
 * then converted from Cairo's premultiplied words, while the recording disc is computed pixel by
 * pixel, which keeps its values exact. Both give packed RGBA rows of width × 4 bytes, the layout
 * write_png requires before it lends the buffer to GdkPixbuf.
 */
#include "tray/icons.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kr {
namespace {

// Three cells and two gaps, 3 × 12 + 2 × 4 = 44, so the grid reaches the image's edges. A change
// to the cell or gap size must change this too.
constexpr int kIdleSize = 44;
constexpr int kCell = 12, kGap = 4, kRadius = 3;
constexpr double kGrey = 0x9a / 255.0;

// Only adds the outline; the caller fills it. cairo_arc joins each quarter circle to the end of
// the last one with a straight line, and those lines are the sides.
void rounded_square(cairo_t* cr, double x, double y) {
    const double s = kCell, r = kRadius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + s - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + s - r, y + s - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Cairo draws premultiplied BGRA words; the indicator and the tests want straight RGBA bytes.
RgbaImage from_cairo(cairo_surface_t* surface) {
    // Finishes pending drawing, so the memory read below holds the final pixels.
    cairo_surface_flush(surface);
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    // Cairo's rows may be longer than w × 4 bytes, so the source is stepped by stride while the
    // output is packed.
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    RgbaImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t px;
            // Cairo stores each pixel as a native-endian word. Reading it whole and shifting gives
            // the right channels on either byte order.
            std::memcpy(&px, data + y * stride + x * 4, 4);
            const std::uint8_t a = px >> 24;
            // Divides the alpha back out, rounding to nearest. For alpha 128 and a stored channel
            // of 77, (77 × 255 + 64) / 128 gives 153, one off the drawn 154 because the stored
            // value was already rounded. Alpha 0 has no colour to recover and must not reach the
            // division.
            auto straight = [a](std::uint32_t c) -> std::uint8_t {
                return a == 0
                           ? 0
                           : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
            };
            std::uint8_t* out = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            out[0] = straight((px >> 16) & 0xff);
            out[1] = straight((px >> 8) & 0xff);
            out[2] = straight(px & 0xff);
            out[3] = a;
        }
    return img;
}

} // namespace

RgbaImage idle_icon_image(IdleIcon variant) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIdleSize, kIdleSize);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgba(cr, kGrey, kGrey, kGrey, 1.0);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            // Cells start every 16 pixels, at 0, 16 and 32, so the last one ends at 44.
            const double x = col * (kCell + kGap), y = row * (kCell + kGap);
            const double cx = x + kCell / 2.0, cy = y + kCell / 2.0;
            if (row == 1 && col == 1) {
                // The small diamond in the middle.
                const double h = kCell / 2.0 - 1;
                // Half of 12 less 1 makes h = 5, so the diamond's points stay one pixel inside its
                // cell.
                cairo_move_to(cr, cx, cy - h);
                cairo_line_to(cr, cx + h, cy);
                cairo_line_to(cr, cx, cy + h);
                cairo_line_to(cr, cx - h, cy);
                cairo_close_path(cr);
            } else if (row == 0 && col == 2 && variant == IdleIcon::UpdatePending) {
                cairo_new_sub_path(cr);
                cairo_arc(cr, cx, cy, kCell / 2.0, 0, 2 * M_PI);
            } else {
                rounded_square(cr, x, y);
            }
            // Filling also clears the path, so the next cell starts from an empty one.
            cairo_fill(cr);
        }
    cairo_destroy(cr);
    // The surface has to live until its pixels are copied out.
    RgbaImage img = from_cairo(surface);
    cairo_surface_destroy(surface);
    return img;
}

RgbaImage recording_disc_image() {
    constexpr int kSize = 36;
    RgbaImage img{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
    for (int row = 0; row < kSize; ++row)
        for (int col = 0; col < kSize; ++col) {
            // The half moves from the pixel's corner to its centre. Columns 17 and 18 then lie
            // equally far from 18, which keeps the disc symmetric.
            const float dx = static_cast<float>(col) + 0.5f - 18.0f;
            const float dy = static_cast<float>(row) + 0.5f - 18.0f;
            const float d = std::sqrt(dx * dx + dy * dy);
            // Full up to d = 8.5, nothing from 9.5. At column 24, row 24, both offsets are 6.5, so
            // d = 9.1924 and c = 0.3076.
            const float c = std::clamp(9.5f - d, 0.0f, 1.0f);
            std::uint8_t* px = &img.pixels[(static_cast<std::size_t>(row) * kSize + col) * 4];
            px[0] = 255;
            px[1] = 59;
            px[2] = 48;
            // The cast truncates: 255 × 0.3076 = 78.44 becomes 78.
            px[3] = static_cast<std::uint8_t>(255.0f * c);
        }
    return img;
}

Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path) {
    // GdkPixbuf gets a bare pointer and trusts the dimensions, so a buffer that is too short would
    // be read past its end. Widening to size_t first keeps the product from wrapping in 32 bits.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return fail(std::string("bad image"));
    // The pixbuf borrows the image's bytes and has no destroy function, so it must be released
    // while the image is still alive.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    const gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        // The message is copied before g_clear_error frees it.
        std::string text = error ? error->message : "cannot write " + path.string();
        g_clear_error(&error);
        return fail(std::move(text));
    }
    return {};
}

} // namespace kr
