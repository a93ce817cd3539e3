#pragma once
// Text recognition of an encoded image: decode, first pass, the second pass when a line looks like Chinese
// without kana, merge. Blocking (hundreds of milliseconds): call from a worker thread, never the main thread.
// Calls may run in parallel; each thread gets its own engine from the pool.
#include "ocr/decode.h"
#include "ocr/engines.h"
#include "ocr/warm_up.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kr::ocr {

struct Recognition {
    std::vector<OcrLine> lines;
    int passes = 0;
};

// Bands: a tall image is cut at blank rows and the bands are read on separate engines at once (about 1/n of
// the time on n free cores), lines joined top band first. Each band costs one warm engine per language set.
struct Bands {
    unsigned count = 1;
    static const Bands One;
    static const Bands Two;
    friend bool operator==(Bands, Bands) = default;
};
inline constexpr Bands Bands::One{1};
inline constexpr Bands Bands::Two{2};
// The most bands one recognition uses: an engine of the first pass holds about 58 MB, and beyond four the
// engines' memory grows faster than the time shrinks.
inline constexpr unsigned kMaxBands = 4;
// The second pass reads with its two models (Japanese, Traditional Chinese) on one engine each, side by side;
// it runs only on images with CJK or unreadable lines. (Reading only the rows of doubtful lines, the rest laid
// blank, made the layout find columns of vertical text in the strips.)
inline constexpr unsigned kSecondPassEngines = 2;
// One band per usable core, at most kMaxBands.
[[nodiscard]] Bands default_bands();

// The row to cut at for two bands: the middle of the blank run (rows of one tone) nearest the image's middle,
// when both halves keep at least a quarter of the height; none for short images or when no such row exists.
[[nodiscard]] std::optional<std::uint32_t> find_band_split(const GrayImage& image);
// The rows to cut at for up to `bands` bands, top to bottom: cut k is the blank run nearest k/bands of the
// height, and every band keeps at least half its share of the height; a cut with no blank row there is left
// out (its two bands are read as one). Bands are at least 150 rows tall.
[[nodiscard]] std::vector<std::uint32_t> find_band_splits(const GrayImage& image, unsigned bands);

// One pass over the image with the given language set; boxes as fractions, origin top left.
[[nodiscard]] PResult<std::vector<OcrLine>> run_text_request(EnginePool& pool, const GrayImage& image,
                                                             const std::string& langs, Bands bands = Bands::One);

[[nodiscard]] PResult<Recognition> recognize_image(EnginePool& pool, const GrayImage& image,
                                                   Bands bands = default_bands());
[[nodiscard]] PResult<Recognition> recognize_bytes(EnginePool& pool, std::span<const std::uint8_t> bytes,
                                                   Bands bands = default_bands());

// The process's engines (Debian's models, two minutes idle).
EnginePool& shared_engine_pool();


} // namespace kr::ocr
