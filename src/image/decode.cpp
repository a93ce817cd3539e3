/*
 * Turns encoded image bytes into straight RGBA rows, or reports just their size, and refuses
 * oversized or truncated input with an error text. The format is recognised from the leading
 * bytes; PNG then goes to libpng and the other formats to a GdkPixbufLoader. Sizes are held
 * against the caller's limits before pixel memory is taken: from the PNG header, or in the
 * loader's size signal. BMP and HEIF headers are parsed beforehand as well, because their decoders
 * can allocate before that signal. Nothing is kept between calls.
 */
#include "image/decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

// The length test comes first, so a buffer too short to hold `magic` at `at` is a plain mismatch
// and memcmp stays inside it.
bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The formats accepted without `more_formats`; decode_image reports the others as unknown.
bool is_common(std::string_view type) {
    return type == "png" || type == "jpeg" || type == "tiff" || type == "webp";
}

// Takes over `error` and frees it, so the caller must not use it afterwards. `fallback` serves
// when no error or no message was set.
std::string take_message(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// Callers pass sides of at most 32 bits, so the 64-bit product cannot wrap. With the default cap
// of 2^28 = 268435456 pixels, 16384 x 16384 just passes and 30000 x 30000 = 900000000 is refused.
bool fits(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
    if (width == 0 || height == 0) return true; // no bitmap: the decoder's own error follows
    if (limits.max_side && (width > limits.max_side || height > limits.max_side)) return false;
    return width * height <= limits.max_pixels;
}


// decode.h promises this exact text to callers.
const char kTooLarge[] = "image too large";
// Used as a prefix: a colon and the detail follow.
const char kDamaged[] = "image damaged";

// libpng rather than the pixbuf loader: the loader accepts a PNG cut short and fills the missing rows.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    // The simplified libpng API needs a zeroed struct with its version set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reads only as far as the header, so the size is known while no pixel buffer exists.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(std::string(image.message));
    if (!fits(image.width, image.height, limits)) {
        // Leaving without the finish call means that libpng's read state has to be released by
        // hand.
        png_image_free(&image);
        return fail(std::string(kTooLarge));
    }
    // Makes libpng expand palette, grey and 16-bit images to four 8-bit channels, so the buffer
    // below is width * height * 4 bytes.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // The 0 asks for packed rows; no background colour is needed because the alpha channel is
    // kept.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string text = std::string(kDamaged) + ": " + image.message;
        png_image_free(&image);
        return fail(text);
    }
    return out;
}

// The read position in the bytes, together with the state that png_size's error branch needs after
// a jump.
struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::vector<png_byte> row; // here, not a local: its address is known to libpng, so it survives a longjmp
    // Set just before the first row is read; from then on an error is reported as damage.
    bool in_rows = false;
};

void read_from_source(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // `at` never passes the size, so the subtraction cannot wrap. png_error does not return: it
    // ends in png_failed, which jumps back into png_size.
    if (n > src->bytes.size() - src->at)
        png_error(png, "Read Error: the data ends early");
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
}

// libpng forbids an error handler to return. The message is first copied into png_size's own
// string, where the setjmp branch picks it up.
void png_failed(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message ? message : "the image could not be decoded";
    png_longjmp(png, 1);
}

// Stands in for libpng's default handler, which prints warnings to stderr.
void png_warned(png_structp, png_const_charp) {}

// The rows inflated and unfiltered one by one into a single row buffer.
Result<ImageSize> png_size(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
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
    // Errors in the libpng calls below land here, and both structs are freed in one place. What
    // this branch reads was created before setjmp and is reachable through libpng's pointers, so
    // it holds its current values after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail(source.in_rows ? std::string(kDamaged) + ": " + error : error);
    }
    png_set_read_fn(png, &source, read_from_source);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Tested before the row buffer is sized, since that size also follows from the announced
    // width.
    if (!fits(width, height, limits)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail(std::string(kTooLarge));
    }
    // Gives 1 for a plain PNG and 7 for an interlaced one, whose rows are gone through once per
    // pass. It must come before png_read_update_info, which settles the row length used next.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    source.row.resize(png_get_rowbytes(png, info));
    source.in_rows = true;
    // Each row overwrites the one before. The pixels are not wanted; reading them makes libpng
    // inflate the data and report errors in it.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, source.row.data(), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return ImageSize{width, height};
}

// Carries the limits into the size signal and the verdict back out; it lives on
// decode_with_loader's stack.
struct SizeCheck {
    const DecodeLimits* limits;
    bool too_large = false;
};

// Runs from within the loader's write or close call, when the module announces its size. A signal
// handler has no way to return an error, so it sets a flag that decode_with_loader turns into
// kTooLarge.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    if (width >= 0 && height >= 0 && fits(std::uint64_t(width), std::uint64_t(height), *check->limits))
        return;
    check->too_large = true;
    // A zero size makes the module stop before it allocates the bitmap; a 1 x 1 one does not.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Lets the loader's reference be dropped on every return path of decode_with_loader.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// Little-endian. The caller must have checked that `at + 4` bytes exist; cut_short does so before
// each use.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// The loaders of these formats decode a file cut short with made-up rows for what is missing. A whole JPEG ends
// in EOI after its scan (inside entropy-coded data every 0xFF is followed by 0x00 or a restart marker); WebP
// and BMP files state their length in their header (a BMP writer may leave it 0).
bool cut_short(std::string_view type, std::span<const std::uint8_t> b) {
    if (type == "jpeg") {
        static constexpr std::uint8_t sos[] = {0xFF, 0xDA}, eoi[] = {0xFF, 0xD9};
        auto scan = std::search(b.begin(), b.end(), std::begin(sos), std::end(sos));
        // A JPEG without any scan counts as cut short too.
        return scan == b.end() || std::search(scan, b.end(), std::begin(eoi), std::end(eoi)) == b.end();
    }
    // The RIFF length leaves out its own first 8 bytes: a field of 92 needs a file of 100. The sum
    // is taken in 64 bits so that a field near 2^32 cannot wrap to a small number; extra bytes at
    // the end are accepted.
    if (type == "webp")
        return b.size() < 12 || std::uint64_t(le32(b, 4)) + 8 > b.size();
    // A length of 0 is never greater than the size, so it passes.
    if (type == "bmp")
        return b.size() < 6 || le32(b, 2) > b.size();
    // For the remaining formats the loader's own errors are relied on.
    return false;
}

Result<RgbaImage> decode_with_loader(std::span<const std::uint8_t> bytes, std::string_view type,
                                     const DecodeLimits& limits) {
    GError* error = nullptr;
    // The view is copied because the C call needs a terminated string.
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type(std::string(type).c_str(), &error));
    if (!loader) return fail(take_message(error, "no decoder for this format"));
    SizeCheck check{&limits};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
    const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    GError* close_error = nullptr;
    // Closed always: a loader must not be finalised open, and some modules decode only here.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr);
    // `check` is destroyed before `loader`, so the handler is removed while its pointer is still
    // valid.
    g_signal_handlers_disconnect_by_data(loader.get(), &check);
    // Comes before the other outcomes, since a module stopped by a zero size may add an error of
    // its own that would hide the real reason.
    if (check.too_large) {
        if (error) g_error_free(error);
        if (close_error) g_error_free(close_error);
        return fail(std::string(kTooLarge));
    }
    if (!written) return fail(take_message(error, "the image could not be decoded"));
    if (!closed) return fail(take_message(close_error, "the image could not be decoded"));
    if (cut_short(type, bytes)) return fail(std::string(kDamaged) + ": the file ends early");
    // Borrowed from the loader, which is why the pixels are copied out before it is released.
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pix) return fail(std::string("the image could not be decoded"));
    const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
    if (w <= 0 || h <= 0) return fail(std::string("the image could not be decoded"));
    // Modules that never announce their size still must not hand on more than the cap.
    if (!fits(std::uint64_t(w), std::uint64_t(h), limits)) return fail(std::string(kTooLarge));
    const int channels = gdk_pixbuf_get_n_channels(pix);
    const bool alpha = gdk_pixbuf_get_has_alpha(pix);
    // The copy loop reads bytes 0 to 2 of a pixel, and byte 3 when there is alpha; this test makes
    // those reads valid.
    if (gdk_pixbuf_get_colorspace(pix) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pix) != 8 ||
        channels < (alpha ? 4 : 3))
        return fail(std::string("unsupported pixel format"));
    // Rows may be padded: 3 pixels of 3 channels fill 9 bytes but can have a stride of 12. The
    // source therefore advances by stride, while the output is packed.
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guint8* src = gdk_pixbuf_read_pixels(pix);
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.resize(std::size_t(out.width) * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const guint8* row = src + std::size_t(y) * stride;
        std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.width * 4;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const guint8* p = row + std::size_t(x) * channels;
            dst[x * 4 + 0] = p[0];
            dst[x * 4 + 1] = p[1];
            dst[x * 4 + 2] = p[2];
            dst[x * 4 + 3] = alpha ? p[3] : 255;
        }
    }
    return out;
}

// Also quoted in decode.h as part of the interface.
const char kUnknownFormat[] = "The image format could not be determined";

// The bitmap decoder sizes its buffer by the header's own length field before it knows the image's size, so
// a made-up length would have it reserve gigabytes: only the header lengths that exist are let through.
bool bmp_header_known(std::span<const std::uint8_t> b) {
    // The length field takes bytes 14 to 17, so 18 bytes are the least that can be judged.
    if (b.size() < 18) return false;
    const std::uint32_t length = std::uint32_t(b[14]) | std::uint32_t(b[15]) << 8 | std::uint32_t(b[16]) << 16 |
                                 std::uint32_t(b[17]) << 24;
    for (std::uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        if (length == known) return true;
    return false;
}

// Big-endian fields read in order; reading past the end marks the reader spent and yields 0.
struct BoxReader {
    std::span<const std::uint8_t> b;
    std::size_t at;
    // Exclusive, and must not pass b.size(): read checks against this bound alone.
    std::size_t end;
    bool ok = true;
    std::uint64_t read(std::size_t n) {
        // `at > end` is tested before the subtraction, which would otherwise wrap. A size of 0
        // yields 0 without moving, as absent iloc fields need; a size above 8, which a 4-bit size
        // field can state, spoils the reader.
        if (!ok || n > 8 || at > end || end - at < n) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at++];
        return v;
    }
};

// `type` points into the file's bytes and is valid only as long as they are. `body` is the offset
// just after the header, `end` is exclusive.
struct Box {
    std::string_view type;
    std::size_t body;
    std::size_t end;
};

// The boxes one after another in [from, to); stops at the first that does not fit.
std::vector<Box> boxes_in(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    // 8 bytes are the smallest header; the cap of 4096 bounds the work on a file full of tiny
    // boxes.
    while (to <= b.size() && from < to && to - from >= 8 && out.size() < 4096) {
        BoxReader r{b, from, to};
        std::uint64_t size = r.read(4);
        const std::string_view type(reinterpret_cast<const char*>(b.data()) + from + 4, 4);
        r.at = from + 8;
        // The size counts the header: 24 at offset 100 gives a body from 108 and an end at 124. A
        // 1 means that a 64-bit size follows the type, and a 0 that the box runs to the end of its
        // parent.
        if (size == 1) size = r.read(8);
        else if (size == 0) size = to - from;
        // A size below the header's own length could stall the walk, and one past `to` would reach
        // outside the parent.
        if (!r.ok || size < r.at - from || size > to - from) break;
        out.push_back({type, r.at, from + std::size_t(size)});
        from += std::size_t(size);
    }
    return out;
}

// HEIF states a grid's or an overlay's canvas in the item's own data, and the decoder allocates that canvas
// before it reads a single tile: a file of a few hundred bytes could ask for gigabytes. Every canvas and every
// image size the file states is checked against the limits first; what cannot be read is left to the decoder.
bool heif_canvases_fit(std::span<const std::uint8_t> b, const DecodeLimits& limits) {
    std::vector<Box> meta;
    // The children of meta start after 4 bytes of version and flags.
    for (const Box& top : boxes_in(b, 0, b.size()))
        if (top.type == "meta" && top.end - top.body >= 4) meta = boxes_in(b, top.body + 4, top.end);
    std::vector<std::pair<std::uint32_t, std::string_view>> canvases; // item id, its type
    std::optional<Box> idat;
    for (const Box& box : meta) {
        if (box.type == "idat") idat = box;
        if (box.type == "iprp")
            for (const Box& ipco : boxes_in(b, box.body, box.end))
                if (ipco.type == "ipco")
                    for (const Box& p : boxes_in(b, ipco.body, ipco.end))
                        if (p.type == "ispe") {
                            // Skips version and flags. If the box is too short the reader is spent
                            // and the size is ignored.
                            BoxReader r{b, p.body + 4, p.end};
                            const std::uint64_t w = r.read(4), h = r.read(4);
                            if (r.ok && !fits(w, h, limits)) return false;
                        }
        if (box.type == "iinf") {
            BoxReader r{b, box.body, box.end};
            const std::uint64_t version = r.read(1);
            r.read(3);
            // The entry count is skipped, as the entries are walked by their own box lengths.
            r.read(version == 0 ? 2 : 4);
            if (!r.ok) continue;
            for (const Box& infe : boxes_in(b, r.at, box.end)) {
                BoxReader e{b, infe.body, infe.end};
                const std::uint64_t v = e.read(1);
                e.read(3);
                // Entries below version 2 carry no four-letter item type.
                if (infe.type != "infe" || v < 2) continue;
                const auto id = std::uint32_t(e.read(v == 2 ? 2 : 4));
                e.read(2);
                if (!e.ok || e.end - e.at < 4) continue;
                const std::string_view type(reinterpret_cast<const char*>(b.data()) + e.at, 4);
                if (type == "grid" || type == "iovl") canvases.emplace_back(id, type);
            }
        }
    }
    if (canvases.empty()) return true;
    // A second pass, because iloc may stand before iinf and the wanted item ids must be known
    // first.
    for (const Box& box : meta) {
        if (box.type != "iloc") continue;
        BoxReader r{b, box.body, box.end};
        const std::uint64_t version = r.read(1);
        r.read(3);
        const std::uint64_t sizes = r.read(1), more = r.read(1);
        // Each half byte is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths.
        const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
        const std::size_t index_size = version == 1 || version == 2 ? more & 15 : 0;
        const std::uint64_t count = r.read(version < 2 ? 2 : 4);
        // Ends as soon as the reader is spent, so a made-up count cannot keep it running.
        for (std::uint64_t i = 0; i < count && r.ok; ++i) {
            const auto id = std::uint32_t(r.read(version < 2 ? 2 : 4));
            const std::uint64_t method = version == 1 || version == 2 ? r.read(2) & 15 : 0;
            r.read(2);
            const std::uint64_t base = r.read(base_size);
            const std::uint64_t extents = r.read(2);
            std::uint64_t first = 0;
            // Every extent is read in order to reach the next item, but only the first one's
            // position is kept, since the canvas fields open the item's data.
            for (std::uint64_t x = 0; x < extents && r.ok; ++x) {
                r.read(index_size);
                const std::uint64_t offset = r.read(offset_size);
                r.read(length_size);
                if (x == 0) first = base + offset;
            }
            const auto canvas = std::find_if(canvases.begin(), canvases.end(), [&](auto& c) { return c.first == id; });
            // Method 0 counts offsets from the start of the file, method 1 from the body of idat;
            // items stored in other ways are passed over.
            if (!r.ok || extents == 0 || canvas == canvases.end() || method > 1 || (method == 1 && !idat)) continue;
            const std::size_t from = method == 0 ? 0 : idat->body, to = method == 0 ? b.size() : idat->end;
            if (first > to - from) continue;
            BoxReader d{b, from + std::size_t(first), to};
            d.read(1);
            const std::uint64_t flags = d.read(1);
            d.read(canvas->second == "grid" ? 2 : 8); // rows and columns, or the four fill values
            // Bit 0 of the flags selects 32-bit sides over 16-bit ones. A canvas of 26725 x 26888
            // is 718581800 pixels, past the default cap, and is refused below.
            const std::size_t field = flags & 1 ? 4 : 2;
            const std::uint64_t w = d.read(field), h = d.read(field);
            if (d.ok && !fits(w, h, limits)) return false;
        }
    }
    return true;
}

} // namespace

// The views returned are of literals, so they outlive `b`.
std::string_view sniff_image_format(std::span<const std::uint8_t> b) {
    if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return "png";
    if (starts_with(b, 0, "\xff\xd8\xff")) return "jpeg";
    // The explicit length keeps the zero byte, at which a plain literal would end.
    if (starts_with(b, 0, std::string_view("II*\0", 4)) || starts_with(b, 0, std::string_view("MM\0*", 4)))
        return "tiff";
    // RIFF also wraps other content such as WAV, so the type at byte 8 decides.
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "webp";
    if (starts_with(b, 0, "BM")) return "bmp";
    if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return "gif";
    // Bytes 0 to 3 are the box length, and the major brand follows at byte 8.
    if (starts_with(b, 4, "ftyp")) {
        static constexpr std::string_view brands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                                      "heis", "mif1", "msf1", "avif", "avis"};
        for (auto brand : brands)
            if (starts_with(b, 8, brand)) return "heif/avif";
    }
    return {};
}

// Only PNG has the row-by-row path; any other format is decoded in full and its pixels dropped on
// return.
Result<ImageSize> decode_image_size(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    if (sniff_image_format(bytes) == "png")
        return png_size(bytes, limits);
    auto image = decode_image(bytes, limits);
    if (!image)
        return fail(image.error());
    return ImageSize{image->width, image->height};
}

Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    const std::string_view type = sniff_image_format(bytes);
    if (type.empty() || (!limits.more_formats && !is_common(type))) return fail(std::string(kUnknownFormat));
    if (type == "png") return decode_png(bytes, limits);
    // This check and the next must run before the loader sees the bytes, since its size signal
    // would come too late for them.
    if (type == "bmp" && !bmp_header_known(bytes)) return fail(std::string(kDamaged) + ": unknown bitmap header");
    if (type == "heif/avif" && !heif_canvases_fit(bytes, limits)) return fail(std::string(kTooLarge));
    return decode_with_loader(bytes, type, limits);
}

} // namespace kr
