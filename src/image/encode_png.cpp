// PNG encoding. The per-row filter choice (the default) is our own writer in png_writer.cpp, which compresses
// strips of rows on several threads; libpng with its heuristic over all five filters stays as the reference
// for file sizes.
#include "image/encode.h"
#include "image/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <new>

namespace kr {
namespace {

// libpng hands its callbacks one untyped pointer; this is what it points to.
struct Sink {
    std::vector<std::uint8_t>* out;
};

// Appends each piece of output to the vector. An exception must not travel through libpng's C
// frames, so all are caught here and turned into a libpng error.
void write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool ok = true;
    try {
        sink->out->insert(sink->out->end(), data, data + n);
    } catch (...) {
        ok = false;
    }
    // Raised outside the catch block, because png_error leaves by longjmp and would skip the end
    // of the exception's handling.
    if (!ok)
        png_error(png, "out of memory");
}
void flush_nothing(png_structp) {}
// Jumps to the setjmp in write_png; libpng does not allow an error handler to return.
void on_error(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void on_warning(png_structp, png_const_charp) {}

// One premultiplied BGRA row to straight RGBA.
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
    for (std::uint32_t i = 0; i < width; ++i, src += 4, dst += 4) {
        std::uint32_t a = src[3];
        // Opaque pixels need no division, and with alpha 0 it would be a division by zero, so both
        // only have their channels reordered.
        if (a == 255 || a == 0) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        } else {
            auto un = [a](std::uint32_t c) {
                // Adding a / 2 rounds to nearest: c = 64 at a = 128 gives (16320 + 64) / 128 =
                // 128. A colour greater than its alpha is not valid premultiplied data and would
                // pass 255, hence the clamp.
                std::uint32_t v = (c * 255 + a / 2) / a;
                return std::uint8_t(v > 255 ? 255 : v);
            };
            dst[0] = un(src[2]);
            dst[1] = un(src[1]);
            dst[2] = un(src[0]);
        }
        dst[3] = std::uint8_t(a);
    }
}

// Kept free of C++ objects with destructors: libpng leaves through longjmp on failure.
bool write_png(std::vector<std::uint8_t>& out, const std::uint8_t* pixels, std::uint8_t* rows, std::uint32_t width,
               std::uint32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    Sink sink{&out};
    const std::size_t stride = std::size_t(width) * 4;
    // Any libpng failure from here on arrives at this branch. `png`, `info` and `sink` are set
    // before it and not changed until the structs are destroyed, so their values hold after the
    // jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, write_bytes, flush_nothing);
    // The fastest level of compression that zlib offers.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows + (y & 1) * stride;
        convert_row(pixels + std::size_t(y) * stride, row, width);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Both public routes end here. `pixels` must hold width * height * 4 bytes, which this function
// cannot check.
std::optional<std::vector<std::uint8_t>> encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                                PngFilterChoice choice) {
    // PNG allows 2^31 - 1 a side; libpng's own default limit is a million.
    if (width == 0 || height == 0 || width > 1'000'000 || height > 1'000'000)
        return std::nullopt;
    if (choice == PngFilterChoice::Cheap)
        return png_writer::encode(pixels, width, height);
    try {
        // Allocated here and not in write_png, so that a longjmp there skips no destructor.
        std::vector<std::uint8_t> rows(std::size_t(width) * 8); // this row and the one above
        std::vector<std::uint8_t> out;
        // A starting guess of a quarter of the raw size; the vector grows when the output needs
        // more.
        out.reserve(std::size_t(width) * height + 1024);
        if (!write_png(out, pixels, rows.data(), width, height))
            return std::nullopt;
        // Reached only after a complete write; a partly written file is dropped with `out`.
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace

// Sides so large that even this product wraps are turned away by the side limit in encode, so both
// tests are needed.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height, PngFilterChoice choice) {
    // Compared in 64 bits: width * height * 4 can pass 2^32.
    if (std::uint64_t(pixels.size()) < std::uint64_t(width) * height * 4)
        return std::nullopt;
    return encode(pixels.data(), width, height, choice);
}

std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height) {
    return encode_png_rgba(pixels, width, height, PngFilterChoice::Cheap);
}

// Without a length only null can be refused here; a buffer that is too short would be read past
// its end.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width,
                                                         std::uint32_t height) {
    if (!pixels)
        return std::nullopt;
    return encode(pixels, width, height, PngFilterChoice::Cheap);
}

} // namespace kr
