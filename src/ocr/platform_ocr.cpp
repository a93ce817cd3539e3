// LinuxPlatform's text recognition: Tesseract through the warm engine pool.
#include "ocr/recognize.h"
#include "platform/linux/linux_platform.h"

namespace kr {

PResult<std::vector<OcrLine>> LinuxPlatform::recognize_text(const std::vector<std::uint8_t>& encoded_image) {
    auto r = ocr::recognize_bytes(ocr::shared_engine_pool(), encoded_image);
    if (!r) return fail(r.error());
    return std::move(r->lines);
}

} // namespace kr
