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

// Two bands: a tall image is cut at the blank row nearest its middle and the halves are read on two engines
// at once (about half the time on two free cores), lines joined top band first.
enum class Bands : std::uint8_t { One, Two };
// Two on machines with two or more cores.
[[nodiscard]] Bands default_bands();

// The row to cut at: the middle of the blank run (rows of one tone) nearest the image's middle, when both
// halves keep at least a quarter of the height; none for short images or when no such row exists.
[[nodiscard]] std::optional<std::uint32_t> find_band_split(const GrayImage& image);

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
