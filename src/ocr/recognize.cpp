#include "ocr/recognize.h"

#include "base/tasks.h"
#include "ocr/line_merge.h"
#include "ocr/models.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

namespace kr::ocr {

PResult<std::vector<OcrLine>> run_text_request(EnginePool& pool, const GrayImage& image, const std::string& langs) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height)
        return fail(PlatformError::failed("unreadable image"));
    auto lease = pool.acquire(langs);
    if (!lease) return fail(lease.error());
    tesseract::TessBaseAPI& api = lease->api();
    const int w = static_cast<int>(image.width);
    const int h = static_cast<int>(image.height);
    api.SetImage(image.pixels.data(), w, h, 1, w);
    std::vector<OcrLine> lines;
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return fail(PlatformError::failed("text recognition failed"));
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!raw) continue;
            std::string text(raw.get());
            // Tesseract ends every line with a line break; the rest of the text stays as read.
            if (text.ends_with('\n')) text.pop_back();
            if (is_blank(text)) continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
            OcrLine line;
            line.text = std::move(text);
            line.box = Rect{double(left) / w, double(top) / h, double(right - left) / w, double(bottom - top) / h};
            lines.push_back(std::move(line));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    it.reset();
    api.Clear();
    return lines;
}

PResult<Recognition> recognize_image(EnginePool& pool, const GrayImage& image) {
    const std::string& dir = pool.tessdata_dir();
    std::string first_langs = first_pass_langs(dir);
    if (first_langs.empty())
        return fail(PlatformError::failed("text recognition model missing: install " + model_package("eng")));
    auto first = run_text_request(pool, image, first_langs);
    if (!first) return fail(first.error());
    Recognition out;
    out.passes = 1;
    if (!needs_second_pass(*first) || !has_model(dir, "jpn")) {
        out.lines = std::move(*first);
        return out;
    }
    auto second = run_text_request(pool, image, kSecondPassLangs);
    out.passes = 2;
    if (!second) {
        out.lines = std::move(*first);
        return out;
    }
    out.lines = merge_passes(std::move(*first), *second);
    return out;
}

PResult<Recognition> recognize_bytes(EnginePool& pool, std::span<const std::uint8_t> bytes) {
    auto image = decode_image(bytes);
    if (!image) return fail(image.error());
    return recognize_image(pool, *image);
}

EnginePool& shared_engine_pool() {
    // Never destroyed: a worker may still hold an engine while the process exits.
    static EnginePool* pool = new EnginePool(default_tessdata_dir());
    return *pool;
}

void warm_up_text_recognition() {
    tasks::spawn_blocking([] {
        EnginePool& pool = shared_engine_pool();
        std::string langs = first_pass_langs(pool.tessdata_dir());
        if (!langs.empty()) pool.warm(langs);
    });
}

} // namespace kr::ocr
