#pragma once
// Text recognition of an encoded image: decode, first pass, the second pass when a line looks like Chinese
// without kana, merge. Blocking (hundreds of milliseconds): call from a worker thread, never the main thread.
// Calls may run in parallel; each thread gets its own engine from the pool.
#include "ocr/decode.h"
#include "ocr/engines.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kr::ocr {

struct Recognition {
    std::vector<OcrLine> lines;
    int passes = 0;
};

// One pass over the image with the given language set; boxes as fractions, origin top left.
[[nodiscard]] PResult<std::vector<OcrLine>> run_text_request(EnginePool& pool, const GrayImage& image,
                                                             const std::string& langs);

[[nodiscard]] PResult<Recognition> recognize_image(EnginePool& pool, const GrayImage& image);
[[nodiscard]] PResult<Recognition> recognize_bytes(EnginePool& pool, std::span<const std::uint8_t> bytes);

// The process's engines (Debian's models, two minutes idle).
EnginePool& shared_engine_pool();

// The overlay calls this when it opens: the first-pass engine is made in the background so the first
// recognition starts warm. Returns at once; does nothing when the engine exists or the models are missing.
void warm_up_text_recognition();

} // namespace kr::ocr
