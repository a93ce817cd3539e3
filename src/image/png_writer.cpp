// Filtering and compression take nearly all of a PNG's time. Each row gets None, Sub or Up chosen from a
// sample of its bytes; the rows are compressed at level 1 in strips on their own threads, each strip primed
// with the window of the rows before it and ended by a sync flush, so the strips join into one zlib stream
// (checksums combined) that any decoder reads as usual.
#include "image/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace kr::png_writer {
namespace {

// Deflate can refer back at most this many bytes, so a longer dictionary would gain nothing.
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kChunkBytes = 256 * 1024; // filtered rows handed to deflate at a time
constexpr std::size_t kStripBytes = 512 * 1024; // the least pixel bytes worth a thread
constexpr unsigned kMaxStrips = 4;

enum Filter : std::uint8_t { None = 0, Sub = 1, Up = 2 };

// Four pixels at a time in a vector register (plain C++ elsewhere): these loops run over every byte.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
using Bytes = std::uint8_t __attribute__((vector_size(16)));

// One premultiplied BGRA row to straight RGBA.
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
    // Gathers, lane by lane, whether any pixel has alpha 1 to 254, so rows without one skip the
    // division pass.
    Lanes translucent_lanes{};
    std::uint32_t i = 0;
    for (; i + 4 <= width; i += 4) {
        Lanes v;
        std::memcpy(&v, src + std::size_t(i) * 4, 16);
        // Subtracting 1 wraps alpha 0 to the largest value, so a single comparison excludes both 0
        // and 255.
        translucent_lanes |= Lanes((v >> 24) - 1u < 254u);
        // Swaps the lowest and third bytes and leaves green and alpha in place: 0xAARRGGBB becomes
        // 0xAABBGGRR.
        v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
        std::memcpy(dst + std::size_t(i) * 4, &v, 16);
    }
    std::uint32_t translucent = translucent_lanes[0] | translucent_lanes[1] | translucent_lanes[2] | translucent_lanes[3];
    // Handles the last width % 4 pixels with the same steps.
    for (; i < width; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + std::size_t(i) * 4, 4);
        translucent |= std::uint32_t((v >> 24) - 1u < 254u);
        v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
        std::memcpy(dst + std::size_t(i) * 4, &v, 4);
    }
    if (!translucent)
        return;
    // PNG stores straight alpha: colours are divided by alpha, rounded.
    for (std::uint32_t i = 0; i < width; ++i) {
        // Reads from src because dst already holds the swapped channels.
        const std::uint8_t* s = src + std::size_t(i) * 4;
        std::uint32_t a = s[3];
        if (a == 255 || a == 0)
            continue;
        auto un = [a](std::uint32_t c) {
            // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
            // colour above its alpha, such as 200 at 100, gives 510 and is capped at 255.
            std::uint32_t v = (c * 255 + a / 2) / a;
            return std::uint8_t(v > 255 ? 255 : v);
        };
        std::uint8_t* d = dst + std::size_t(i) * 4;
        d[0] = un(s[2]);
        d[1] = un(s[1]);
        d[2] = un(s[0]);
    }
}

// One BGRA row to RGB, for images known to be opaque.
void convert_row_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
    // Alpha is dropped unread, so the caller must know that the image is opaque.
    for (std::uint32_t i = 0; i < width; ++i, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

// Sum of the filtered bytes' magnitudes (as signed bytes) over every 8th pixel for None, Sub and Up; the
// smallest wins.
Filter choose(const std::uint8_t* row, const std::uint8_t* above, std::uint32_t width, unsigned bpp) {
    // Differences wrap as filtered bytes do: 250 counts as -6, magnitude 6.
    auto mag = [](int v) {
        auto s = std::int8_t(std::uint8_t(v));
        return s < 0 ? -int(s) : int(s);
    };
    std::uint64_t none = 0, sub = 0, up = 0;
    // Starts at pixel 1 so that the left neighbour read for Sub lies inside the row. A row one
    // pixel wide leaves all sums at 0, giving Up if there is a row above and None otherwise.
    for (std::uint32_t px = 1; px < width; px += 8) {
        const std::uint8_t* p = row + std::size_t(px) * bpp;
        for (unsigned c = 0; c < bpp; ++c) {
            none += mag(p[c]);
            sub += mag(p[c] - p[int(c) - int(bpp)]);
            if (above)
                up += mag(p[c] - above[std::size_t(px) * bpp + c]);
        }
    }
    // Ties go to Up, and between the other two to None.
    if (above && up <= sub && up <= none)
        return Up;
    return sub < none ? Sub : None;
}

// out = a - b, byte by byte.
void subtract(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n) {
    std::size_t i = 0;
    // Bytes wrap modulo 256 as PNG filtering requires, so 3 - 5 is stored as 254; the scalar loop
    // below finishes what is left of the last 16.
    for (; i + 16 <= n; i += 16) {
        Bytes x, y;
        std::memcpy(&x, a + i, 16);
        std::memcpy(&y, b + i, 16);
        x -= y;
        std::memcpy(out + i, &x, 16);
    }
    for (; i < n; ++i)
        out[i] = std::uint8_t(a[i] - b[i]);
}

// The filter-type byte and the filtered row.
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t stride, unsigned bpp,
                std::uint8_t* out) {
    Filter f = choose(row, above, std::uint32_t(stride / bpp), bpp);
    *out++ = f;
    switch (f) {
    case None:
        std::memcpy(out, row, stride);
        break;
    case Sub:
        // The first pixel has no left neighbour and is stored as it is.
        std::memcpy(out, row, std::min<std::size_t>(bpp, stride));
        subtract(row + bpp, row, out + bpp, stride - std::min<std::size_t>(bpp, stride));
        break;
    case Up:
        // above is not null here, since choose returns Up only when there is a row above.
        subtract(row, above, out, stride);
        break;
    }
}

// One band of rows, y0 included and y1 excluded, with its compression result. Each strip is
// written by a single run_strip call and read by encode only after the threads are joined, so it
// needs no lock.
struct Strip {
    std::uint32_t y0 = 0, y1 = 0;
    bool last = false;
    std::vector<std::uint8_t> out; // deflate blocks, out_size bytes used
    std::size_t out_size = 0;
    // 1 is the Adler-32 of no bytes, the value a running checksum starts from.
    uLong adler = 1;
    std::size_t length = 0; // filtered bytes
    // Stays false when deflate cannot even be initialised, so encode sees the failure.
    bool ok = false;
};

// Feeds n bytes to deflate and appends its output to the strip, returning once the input is
// consumed and the requested flush is complete.
bool pump(z_stream& z, Strip& s, const std::uint8_t* in, std::size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    for (;;) {
        // Keeps at least 64 KiB free for each call. Resizing may move the buffer, so next_out is
        // set again every round.
        if (s.out.size() - s.out_size < 64 * 1024)
            s.out.resize(std::max(s.out.size() * 2, s.out_size + 256 * 1024));
        z.next_out = s.out.data() + s.out_size;
        z.avail_out = uInt(std::min<std::size_t>(s.out.size() - s.out_size, 1u << 30));
        const uInt room = z.avail_out;
        int r = deflate(&z, flush);
        s.out_size += room - z.avail_out;
        if (r == Z_STREAM_ERROR)
            return false;
        // Finishing may take several calls; only Z_STREAM_END shows that the final block is
        // complete.
        if (flush == Z_FINISH) {
            if (r == Z_STREAM_END)
                return true;
            continue;
        }
        // A completely filled output buffer may mean more is pending, so the loop ends only when
        // the input is used up and room is left over.
        if (z.avail_in == 0 && z.avail_out != 0)
            return true;
    }
}

// Filters and compresses rows y0..y1; the rows just above y0 are filtered too, as the dictionary.
bool compress_strip(const std::uint8_t* pixels, std::uint32_t width, unsigned bpp, Strip& s, z_stream& z) {
    const std::size_t src_stride = std::size_t(width) * 4, stride = std::size_t(width) * bpp, line = stride + 1;
    auto convert = bpp == 4 ? convert_row : convert_row_rgb;
    // Enough whole rows to cover the window, rounded up, or all rows above if fewer. At width 300
    // with 4 bytes a pixel a line is 1201 bytes, so 28 rows give 33628 bytes.
    const std::uint32_t dict_rows = std::min<std::uint32_t>(s.y0, std::uint32_t((kWindow + line - 1) / line));
    const std::uint32_t start = s.y0 - dict_rows;
    // At least one row, even when a single line is longer than kChunkBytes.
    const std::size_t chunk_rows = std::max<std::size_t>(1, kChunkBytes / line);
    std::vector<std::uint8_t> cur(stride), prev(stride), chunk(chunk_rows * line), dict(std::size_t(dict_rows) * line);
    // The row above the first dictionary row is needed too: filter choices must come out as they
    // did in the preceding strip. The dictionary has to equal the bytes a decoder will have
    // produced by then, or back-references would fetch wrong data.
    bool have_prev = start > 0;
    if (have_prev)
        convert(pixels + std::size_t(start - 1) * src_stride, prev.data(), width);
    std::size_t filled = 0;
    for (std::uint32_t y = start; y < s.y1; ++y) {
        convert(pixels + std::size_t(y) * src_stride, cur.data(), width);
        const std::uint8_t* above = have_prev ? prev.data() : nullptr;
        if (y < s.y0) {
            filter_row(cur.data(), above, stride, bpp, dict.data() + std::size_t(y - start) * line);
            if (y + 1 == s.y0) {
                // Set once, just before the strip's first own row, with only the last window of
                // bytes. The first strip has no rows above it and skips this branch.
                std::size_t n = std::min(dict.size(), kWindow);
                if (deflateSetDictionary(&z, dict.data() + dict.size() - n, uInt(n)) != Z_OK)
                    return false;
            }
        } else {
            filter_row(cur.data(), above, stride, bpp, chunk.data() + filled * line);
            ++filled;
            bool end = y + 1 == s.y1;
            if (filled == chunk_rows || end) {
                std::size_t n = filled * line;
                // Taken over the filtered bytes, which are what the zlib checksum covers; raw
                // deflate does not supply it. Dictionary rows are left out because the strip
                // before counts them.
                s.adler = adler32(s.adler, chunk.data(), uInt(n));
                s.length += n;
                // A sync flush ends on a byte boundary without closing the stream, so the next
                // strip's blocks can follow directly. Only the last strip finishes, since a final
                // block earlier would make decoders stop there.
                if (!pump(z, s, chunk.data(), n, end ? (s.last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH))
                    return false;
                filled = 0;
            }
        }
        // The converted row becomes the next row's neighbour without a copy; the old buffer is
        // overwritten next round.
        std::swap(cur, prev);
        have_prev = true;
    }
    return true;
}

// Runs as a thread body, where an escaping exception would end the process, so exceptions are
// caught and turned into ok = false.
void run_strip(const std::uint8_t* pixels, std::uint32_t width, unsigned bpp, Strip& s) noexcept {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window: no header or trailer, which
    // encode writes once for the whole image.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    try {
        s.out.resize(std::max<std::size_t>(64 * 1024, (std::size_t(width) * bpp + 1) * (s.y1 - s.y0) / 8));
        s.ok = compress_strip(pixels, width, bpp, s, z);
    } catch (...) {
        s.ok = false;
    }
    deflateEnd(&z);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

// One chunk per piece of at most 1 GiB (a chunk's length field allows 2^31 - 1).
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t n) {
    // The body runs at least once, so an empty chunk such as IEND is still written.
    do {
        std::size_t part = std::min<std::size_t>(n, std::size_t(1) << 30);
        put_u32(out, std::uint32_t(part));
        // Marks the type field, because the chunk's CRC covers type and data but not the length.
        std::size_t at = out.size();
        out.insert(out.end(), type, type + 4);
        if (part)
            out.insert(out.end(), data, data + part);
        put_u32(out, std::uint32_t(crc32(0, out.data() + at, uInt(part + 4))));
        data += part;
        n -= part;
    } while (n);
}

// An explicit request overrides the core and size limits, but never exceeds the height, so each
// strip has at least one row.
unsigned strip_count(std::uint32_t width, std::uint32_t height, unsigned asked) {
    if (asked)
        return std::min<unsigned>(asked, height);
    std::uint64_t bytes = std::uint64_t(width) * height * 4;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 1920 x 1080 has 8294400 bytes, enough for 15 strips, and is capped at 4; 300 x 200 falls
    // below one strip's worth and is raised to 1.
    auto by_size = unsigned(std::min<std::uint64_t>(kMaxStrips, std::max<std::uint64_t>(1, bytes / kStripBytes)));
    return std::max(1u, std::min({cores, by_size, height}));
}

} // namespace

// Splits the image into strips, compresses them in parallel, then writes signature, IHDR, IDAT
// chunks and IEND in order. Gives nullopt for a null pointer, a size outside 1 to 1000000, a
// failed strip or lack of memory.
std::optional<std::vector<std::uint8_t>> encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                                unsigned strips, Alpha alpha) {
    if (!pixels || width == 0 || height == 0 || width > 1'000'000 || height > 1'000'000)
        return std::nullopt;
    try {
        const unsigned n = strip_count(width, height, strips);
        const unsigned bpp = alpha == Alpha::Keep ? 4 : 3;
        std::vector<Strip> parts(n);
        for (unsigned i = 0; i < n; ++i) {
            // Each end equals the next start, so no row is lost or repeated: 10 rows in 3 strips
            // give 0-3, 3-6 and 6-10. The product is taken in 64 bits to avoid overflow.
            parts[i].y0 = std::uint32_t(std::uint64_t(height) * i / n);
            parts[i].y1 = std::uint32_t(std::uint64_t(height) * (i + 1) / n);
            parts[i].last = i + 1 == n;
        }
        std::vector<std::thread> threads;
        std::vector<bool> started(n, false);
        for (unsigned i = 1; i < n; ++i) {
            try {
                // parts is not resized after this point, so the references held by the threads
                // stay valid.
                threads.emplace_back([&, i] { run_strip(pixels, width, bpp, parts[i]); });
                started[i] = true;
            } catch (const std::system_error&) {
                break; // no more threads: the rest run here
            }
        }
        // The calling thread takes the first strip itself, so a single strip starts no thread.
        run_strip(pixels, width, bpp, parts[0]);
        for (unsigned i = 1; i < n; ++i)
            if (!started[i])
                run_strip(pixels, width, bpp, parts[i]);
        for (auto& t : threads)
            t.join();

        std::size_t total = 64;
        uLong adler = adler32(0, nullptr, 0);
        for (const Strip& s : parts) {
            if (!s.ok)
                return std::nullopt;
            total += s.out_size + 12;
            // Combining depends on order and needs the byte count of the appended part, hence
            // Strip::length.
            adler = adler32_combine(adler, s.adler, z_off_t(s.length));
        }
        std::vector<std::uint8_t> out;
        out.reserve(total);
        static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        out.insert(out.end(), kSignature, kSignature + 8);
        std::uint8_t ihdr[13] = {};
        for (int k = 0; k < 4; ++k) {
            ihdr[k] = std::uint8_t(width >> (24 - 8 * k));
            ihdr[4 + k] = std::uint8_t(height >> (24 - 8 * k));
        }
        ihdr[8] = 8; // bits a channel
        ihdr[9] = bpp == 4 ? 6 : 2; // RGBA or RGB
        put_chunk(out, "IHDR", ihdr, sizeof ihdr);
        const std::uint8_t zlib_header[2] = {0x78, 0x01}; // deflate, 32 KB window, fastest
        // Decoders join the contents of consecutive IDAT chunks, so header, strips and trailer can
        // each have their own.
        put_chunk(out, "IDAT", zlib_header, 2);
        for (const Strip& s : parts)
            if (s.out_size)
                put_chunk(out, "IDAT", s.out.data(), s.out_size);
        // The zlib trailer holds the combined checksum, high byte first.
        const std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16),
                                         std::uint8_t(adler >> 8), std::uint8_t(adler)};
        put_chunk(out, "IDAT", trailer, 4);
        put_chunk(out, "IEND", nullptr, 0);
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace kr::png_writer
