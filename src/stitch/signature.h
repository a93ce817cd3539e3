#pragma once
// Row signatures: 64 luminance bucket means and a content flag per row. Frames are compared through
// these, never pixel by pixel, so a whole frame pair costs a few hundred thousand 64-byte comparisons.
#include "stitch/image_view.h"

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kr::stitch {

// 65 meaningful bytes; aligned to 16 so the comparison loads whole vectors.
struct alignas(16) RowSignature {
    std::uint8_t buckets[64];
    std::uint8_t content; // 1 when some pixel differs from the range's first pixel by more than 6
};

using Signatures = std::vector<RowSignature>;

// Signatures of every row of `frame` over the columns [x0, x1). Written into `out` (resized to the frame
// height) so callers can keep one buffer for a whole session. An empty range counts as the column x0.
void row_signatures(ImageView frame, std::uint32_t x0, std::uint32_t x1, Signatures& out);
[[nodiscard]] Signatures row_signatures(ImageView frame, std::uint32_t x0, std::uint32_t x1);

// Every bucket within 10 and the buckets' differences summing to less than 129; the flag is ignored.
// Inline: matching calls it hundreds of thousands of times per frame.
[[nodiscard]] inline bool rows_equal(const RowSignature& a, const RowSignature& b) {
#if defined(__SSE2__)
    const __m128i ten = _mm_set1_epi8(10);
    const __m128i zero = _mm_setzero_si128();
    __m128i over = zero;
    __m128i sum = zero;
    for (int i = 0; i < 64; i += 16) {
        const __m128i va = _mm_load_si128(reinterpret_cast<const __m128i*>(a.buckets + i));
        const __m128i vb = _mm_load_si128(reinterpret_cast<const __m128i*>(b.buckets + i));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        over = _mm_or_si128(over, _mm_subs_epu8(d, ten));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(d, zero));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, zero)) != 0xFFFF)
        return false;
    const auto total = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
                       static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
    return total < 129;
#else
    std::uint32_t total = 0;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t d =
            a.buckets[i] > b.buckets[i] ? a.buckets[i] - b.buckets[i] : b.buckets[i] - a.buckets[i];
        if (d > 10)
            return false;
        total += d;
    }
    return total < 129;
#endif
}

// Rows whose signatures over [0, max(width - edge, 1)) differ; the larger height when the sizes differ.
[[nodiscard]] std::uint32_t count_changed_rows(ImageView a, ImageView b, std::uint32_t edge);

// The signature range the session uses for whole-frame change tests: [0, max(width - edge, 1)).
[[nodiscard]] inline std::uint32_t change_test_right(std::uint32_t width, std::uint32_t edge) {
    return width > edge ? width - edge : 1;
}

} // namespace kr::stitch
