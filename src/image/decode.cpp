#include "image/decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

const char* sniff(std::span<const std::uint8_t> b) {
    auto starts = [&](const char* magic, std::size_t n, std::size_t at = 0) {
        return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
    if (starts("\xff\xd8\xff", 3)) return "jpeg";
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tiff";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "webp";
    return nullptr;
}

std::string take_message(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// 1 GiB of RGBA: far beyond every screen and scrolling capture, short of a decompression bomb.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// libpng rather than the pixbuf loader: the loader accepts a PNG cut short and fills the missing rows.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(std::string(image.message));
    if (std::uint64_t(image.width) * image.height > kMaxPixels) {
        png_image_free(&image);
        return fail(std::string("image too large"));
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string text = image.message;
        png_image_free(&image);
        return fail(text);
    }
    return out;
}

struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::vector<png_byte> row; // here, not a local: its address is known to libpng, so it survives a longjmp
};

void read_from_source(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->bytes.size() - src->at)
        png_error(png, "Read Error: the data ends early");
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
}

void png_failed(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message ? message : "the image could not be decoded";
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// The rows inflated and unfiltered one by one into a single row buffer.
Result<ImageSize> png_size(std::span<const std::uint8_t> bytes) {
    std::string error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_failed, png_warned);
    if (!png)
        return fail(std::string("out of memory"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail(std::string("out of memory"));
    }
    PngSource source{bytes, 0, {}};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail(error);
    }
    png_set_read_fn(png, &source, read_from_source);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (std::uint64_t(width) * height > kMaxPixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail(std::string("image too large"));
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    source.row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, source.row.data(), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return ImageSize{width, height};
}

} // namespace

Result<ImageSize> decode_image_size(std::span<const std::uint8_t> bytes) {
    const char* type = sniff(bytes);
    if (type && std::string_view(type) == "png")
        return png_size(bytes);
    auto image = decode_image(bytes);
    if (!image)
        return fail(image.error());
    return ImageSize{image->width, image->height};
}

Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
    const char* type = sniff(bytes);
    if (!type) return fail(std::string("The image format could not be determined"));
    if (std::string_view(type) == "png") return decode_png(bytes);
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) return fail(take_message(error, "no decoder for this format"));
    const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (!written || !closed) {
        g_object_unref(loader);
        return fail(take_message(error, "the image could not be decoded"));
    }
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pix) {
        g_object_unref(loader);
        return fail(std::string("the image could not be decoded"));
    }
    if (std::uint64_t(gdk_pixbuf_get_width(pix)) * std::uint64_t(gdk_pixbuf_get_height(pix)) > kMaxPixels) {
        g_object_unref(loader);
        return fail(std::string("image too large"));
    }
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pix));
    out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pix));
    const int channels = gdk_pixbuf_get_n_channels(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guint8* src = gdk_pixbuf_read_pixels(pix);
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const guint8* row = src + std::size_t(y) * stride;
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.width * 4;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const guint8* p = row + std::size_t(x) * channels;
            dst[x * 4 + 0] = p[0];
            dst[x * 4 + 1] = p[1];
            dst[x * 4 + 2] = p[2];
            dst[x * 4 + 3] = channels == 4 ? p[3] : 255;
        }
    }
    g_object_unref(loader);
    return out;
}

} // namespace kr
