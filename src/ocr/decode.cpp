#include "ocr/decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>
#include <memory>

namespace kr::ocr {
namespace {

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

struct SizeCheck {
    std::uint64_t max_pixels;
    bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    if (width > 0 && height > 0 &&
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= check->max_pixels)
        return;
    check->too_large = width > 0 && height > 0;
    // A zero size tells the module to allocate nothing more and expect to be closed.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

} // namespace

std::string_view sniff_image_type(std::span<const std::uint8_t> b) {
    if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return "png";
    if (starts_with(b, 0, "\xff\xd8\xff")) return "jpeg";
    if (starts_with(b, 0, std::string_view("II*\0", 4)) || starts_with(b, 0, std::string_view("MM\0*", 4)))
        return "tiff";
    if (starts_with(b, 0, "BM")) return "bmp";
    if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return "gif";
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "webp";
    if (starts_with(b, 4, "ftyp")) {
        static constexpr std::array<std::string_view, 10> brands{"heic", "heix", "hevc", "hevx", "heim",
                                                                 "heis", "mif1", "msf1", "avif", "avis"};
        for (auto brand : brands)
            if (starts_with(b, 8, brand)) return "heif/avif";
    }
    return {};
}

PResult<GrayImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    std::string_view type = sniff_image_type(bytes);
    // GdkPixbuf's own wording for content it cannot place.
    if (type.empty()) return fail(PlatformError::failed("Unrecognized image file format"));

    GError* raw = nullptr;
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(std::string(type).c_str(), &raw));
    ErrorPtr err(raw);
    if (!loader) return fail(PlatformError::failed(err ? err->message : "no image loader"));

    SizeCheck check{max_pixels};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);

    raw = nullptr;
    bool wrote = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw);
    ErrorPtr write_err(raw);
    raw = nullptr;
    // Close always: the loader must not be finalised open, and modules that buffer decode only here.
    bool closed = gdk_pixbuf_loader_close(loader.get(), wrote ? &raw : nullptr);
    ErrorPtr close_err(raw);
    if (check.too_large) return fail(PlatformError::failed("image too large"));
    if (!wrote) return fail(PlatformError::failed(write_err ? write_err->message : "unreadable image"));
    if (!closed) return fail(PlatformError::failed(close_err ? close_err->message : "unreadable image"));

    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf) return fail(PlatformError::failed("unreadable image"));
    int w = gdk_pixbuf_get_width(pixbuf);
    int h = gdk_pixbuf_get_height(pixbuf);
    if (w <= 0 || h <= 0) return fail(PlatformError::failed("unreadable image"));
    // Modules that never announce their size still must not hand on more than the cap.
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > max_pixels)
        return fail(PlatformError::failed("image too large"));
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return fail(PlatformError::failed("unsupported pixel format"));

    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    if (channels < (alpha ? 4 : 3)) return fail(PlatformError::failed("unsupported pixel format"));
    const guint8* src = gdk_pixbuf_read_pixels(pixbuf);

    GrayImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        const guint8* row = src + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        for (int x = 0; x < w; ++x) {
            const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
            unsigned gray = (p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u;
            if (alpha) gray = (gray * p[3] + 255u * (255u - p[3]) + 127u) / 255u;
            dst[x] = static_cast<std::uint8_t>(gray);
        }
    }
    return out;
}

} // namespace kr::ocr
