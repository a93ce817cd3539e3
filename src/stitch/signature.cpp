/*
 * Reduces each row of a frame to 64 luminance means and a content flag, and counts the rows whose
 * reductions differ between two frames. The column range is clamped into the frame and split into
 * buckets once; each row is then read twice, for the means and for the flag. The clamp also
 * guarantees the bucket and flag helpers at least one column, which both rely on.
 */
#include "stitch/signature.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kr::stitch {

namespace {

// Bucket i covers [start[i], end[i]) of the range; narrow ranges give overlapping one-column buckets.
struct Buckets {
    std::array<std::uint32_t, 64> start;
    std::array<std::uint32_t, 64> end;
};

Buckets bucket_bounds(std::uint32_t n) {
    Buckets b{};
    for (std::uint32_t i = 0; i < 64; ++i) {
        // The product is taken in 64 bits because n * i can pass 32. With n = 100, bucket 1 is [1,
        // 3); with n = 3, bucket 22 starts at 66 / 64 = 1 and s + 1 widens it to [1, 2). From n =
        // 64 up the buckets tile the range without overlap.
        const std::uint64_t s = std::uint64_t{n} * i / 64;
        const std::uint64_t e = std::min<std::uint64_t>(std::max(s + 1, std::uint64_t{n} * (i + 1) / 64), n);
        b.start[i] = static_cast<std::uint32_t>(s);
        b.end[i] = static_cast<std::uint32_t>(e);
    }
    return b;
}

bool row_has_content(const std::uint8_t* px, std::uint32_t n) {
    const std::uint8_t* ref = px;
#if defined(__SSE2__)
    // Compare four pixels at a time against the first pixel repeated; any byte more than 6 away flags.
    std::uint32_t ref_word;
    __builtin_memcpy(&ref_word, ref, 4);
    const __m128i r = _mm_set1_epi32(static_cast<int>(ref_word));
    const __m128i six = _mm_set1_epi8(6);
    __m128i acc = _mm_setzero_si128();
    std::uint32_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + x * 4));
        // One of the two saturating subtractions is zero in each byte, so the OR is the absolute
        // difference. Taking six off it leaves a non-zero byte just where it exceeds 6: 107
        // against 100 leaves 1.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(v, r), _mm_subs_epu8(r, v));
        acc = _mm_or_si128(acc, _mm_subs_epu8(d, six));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF)
        return true;
    for (; x < n; ++x)
        for (int k = 0; k < 4; ++k)
            if (abs_diff(px[x * 4 + k], ref[k]) > 6)
                return true;
    return false;
#else
    for (std::uint32_t x = 1; x < n; ++x)
        for (int k = 0; k < 4; ++k)
            if (abs_diff(px[x * 4 + k], ref[k]) > 6)
                return true;
    return false;
#endif
}

} // namespace

void row_signatures(ImageView frame, std::uint32_t x0, std::uint32_t x1, Signatures& out) {
    out.resize(frame.height);
    if (frame.empty())
        return;
    // x0 comes first so that x0 + 1 <= width, which std::clamp needs of its bounds. Width 8 with
    // the range [50, 2) becomes [7, 8).
    x0 = std::min(x0, frame.width - 1);
    x1 = std::clamp(x1, x0 + 1, frame.width);
    const std::uint32_t n = x1 - x0;
    const Buckets b = bucket_bounds(n);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* px = frame.pixel(x0, y);
        RowSignature& sig = out[y];
        for (std::uint32_t i = 0; i < 64; ++i) {
            std::uint32_t sum = 0;
            for (std::uint32_t x = b.start[i]; x < b.end[i]; ++x)
                sum += luminance(px + x * 4);
            sig.buckets[i] = static_cast<std::uint8_t>(sum / (b.end[i] - b.start[i]));
        }
        sig.content = row_has_content(px, n) ? 1 : 0;
    }
}

Signatures row_signatures(ImageView frame, std::uint32_t x0, std::uint32_t x1) {
    Signatures out;
    row_signatures(frame, x0, x1, out);
    return out;
}

std::uint32_t count_changed_rows(ImageView a, ImageView b, std::uint32_t edge) {
    if (a.width != b.width || a.height != b.height)
        return std::max(a.height, b.height);
    if (a.empty())
        return 0;
    const std::uint32_t right = change_test_right(a.width, edge);
    // The session calls this a few times per step; two per-thread buffers spare it an allocation each time.
    thread_local Signatures sa, sb;
    row_signatures(a, 0, right, sa);
    row_signatures(b, 0, right, sb);
    std::uint32_t changed = 0;
    for (std::uint32_t y = 0; y < a.height; ++y)
        if (!rows_equal(sa[y], sb[y]))
            ++changed;
    return changed;
}

} // namespace kr::stitch
