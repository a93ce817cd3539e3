#include "ocr/recognize.h"

#include "base/tasks.h"
#include "ocr/han_form.h"
#include "ocr/line_merge.h"
#include "ocr/models.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <system_error>
#include <thread>

namespace kr::ocr {

namespace {

constexpr std::uint32_t kMaxSide = 32767;

// Rows [top, top + rows) of the image on one engine; boxes as fractions of the whole image.
PResult<std::vector<ReadLine>> read_rows(EnginePool& pool, const GrayImage& image, std::uint32_t top,
                                        std::uint32_t rows, const std::string& langs) {
    // Tesseract keeps coordinates in 16 bits and refuses larger pages with a bare failure.
    if (image.width > kMaxSide || rows > kMaxSide) return fail(PlatformError::failed("image too large"));
    auto lease = pool.acquire(langs);
    if (!lease) return fail(lease.error());
    tesseract::TessBaseAPI& api = lease->api();
    const int w = static_cast<int>(image.width);
    const double W = image.width, H = image.height;
    api.SetImage(image.pixels.data() + std::size_t{top} * image.width, w, static_cast<int>(rows), 1, w);
    std::vector<ReadLine> lines;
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
            // Tesseract ends every line with a line break, and the last line of a paragraph with a second
            // one; the rest of the text stays as read.
            while (text.ends_with('\n')) text.pop_back();
            if (is_blank(text)) continue;
            int left = 0, t = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &t, &right, &bottom)) continue;
            ReadLine line;
            line.line.text = std::move(text);
            line.line.box = Rect{left / W, (top + t) / H, (right - left) / W, (bottom - t) / H};
            line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
            if (contains_cjk(line.line.text) && !contains_kana(line.line.text)) {
                // Steps through the line's characters; the next line is then one step on, as before.
                do {
                    std::unique_ptr<char[]> c(it->GetUTF8Text(tesseract::RIL_SYMBOL));
                    int l = 0, st = 0, r = 0, b = 0;
                    if (c && it->BoundingBox(tesseract::RIL_SYMBOL, &l, &st, &r, &b))
                        line.glyphs.push_back({c.get(), l, static_cast<int>(top) + st, r - l, b - st});
                } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_SYMBOL) &&
                         it->Next(tesseract::RIL_SYMBOL));
            }
            lines.push_back(std::move(line));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    it.reset();
    api.Clear();
    return lines;
}

bool blank_row(const std::uint8_t* row, std::uint32_t width) {
    auto [lo, hi] = std::minmax_element(row, row + width);
    return *hi - *lo <= 24;
}

} // namespace

Bands default_bands() {
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    return Bands{std::clamp(cores, 1u, kMaxBands)};
}

std::vector<std::uint32_t> find_band_splits(const GrayImage& image, unsigned bands) {
    const std::uint32_t h = image.height, w = image.width;
    if (w == 0 || image.pixels.size() < std::size_t{w} * h) return {};
    // Below 150 rows a band's engine costs more than it saves.
    bands = std::min(bands, h / 150);
    if (bands < 2) return {};
    std::vector<std::uint8_t> blank(h);
    for (std::uint32_t y = 0; y < h; ++y) blank[y] = blank_row(image.pixels.data() + std::size_t{y} * w, w);
    // The blank runs [first, second), top to bottom.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t y = 0; y < h;) {
        if (!blank[y]) {
            ++y;
            continue;
        }
        std::uint32_t end = y;
        while (end < h && blank[end]) ++end;
        runs.emplace_back(y, end);
        y = end;
    }
    const std::uint64_t half_share = h / (2 * bands);
    std::vector<std::uint32_t> cuts;
    std::uint64_t floor = half_share; // no band thinner than half its share
    for (unsigned k = 1; k < bands; ++k) {
        const std::uint64_t target = std::uint64_t{h} * k / bands;
        const std::uint64_t lo = std::max(floor, target - half_share), hi = target + half_share;
        std::optional<std::uint32_t> best;
        std::uint64_t best_distance = 0;
        for (auto [from, to] : runs) {
            // The part of the run inside the window, cut at its middle.
            const std::uint64_t a = std::max<std::uint64_t>(from, lo), b = std::min<std::uint64_t>(to, hi);
            if (a >= b) continue;
            const auto c = static_cast<std::uint32_t>(a + (b - a) / 2);
            std::uint64_t distance = c > target ? c - target : target - c;
            if (!best || distance < best_distance) {
                best = c;
                best_distance = distance;
            }
        }
        if (!best) continue;
        cuts.push_back(*best);
        floor = *best + half_share;
    }
    return cuts;
}

std::optional<std::uint32_t> find_band_split(const GrayImage& image) {
    auto cuts = find_band_splits(image, 2);
    if (cuts.empty()) return std::nullopt;
    return cuts.front();
}

namespace {

PResult<std::vector<ReadLine>> read_pass(EnginePool& pool, const GrayImage& image, const std::string& langs,
                                         Bands bands) {
    if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height)
        return fail(PlatformError::failed("unreadable image"));
    std::vector<std::uint32_t> edges{0};
    if (bands.count > 1) {
        auto cuts = find_band_splits(image, bands.count);
        edges.insert(edges.end(), cuts.begin(), cuts.end());
    }
    edges.push_back(image.height);
    const std::size_t n = edges.size() - 1;
    if (n == 1) return read_rows(pool, image, 0, image.height, langs);

    std::vector<PResult<std::vector<ReadLine>>> results(n, fail(PlatformError::failed("text recognition failed")));
    std::vector<std::thread> helpers;
    // The first band is read on this thread; bands without a thread to spare are read here afterwards.
    std::vector<std::size_t> here{0};
    for (std::size_t i = 1; i < n; ++i) {
        try {
            helpers.emplace_back([&, i] { results[i] = read_rows(pool, image, edges[i], edges[i + 1] - edges[i], langs); });
        } catch (const std::system_error&) {
            here.push_back(i);
        }
    }
    for (std::size_t i : here) results[i] = read_rows(pool, image, edges[i], edges[i + 1] - edges[i], langs);
    for (auto& t : helpers) t.join();
    std::vector<ReadLine> lines;
    for (auto& r : results) {
        if (!r) return fail(r.error());
        lines.insert(lines.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    return lines;
}

std::vector<OcrLine> plain_lines(std::vector<ReadLine> read) {
    std::vector<OcrLine> lines;
    lines.reserve(read.size());
    for (auto& l : read) lines.push_back(std::move(l.line));
    return lines;
}

// The second pass's models that are installed, Japanese first.
std::vector<std::string> second_models(const std::string& dir) {
    std::vector<std::string> models;
    for (const char* m : {"jpn", "chi_tra"})
        if (has_model(dir, m)) models.emplace_back(m);
    return models;
}

// Each model on its own engine, side by side: an engine of one model holds 40-55 MB, one of both about 100 MB
// and reads them one after the other. A model that fails leaves the other's reading.
PResult<std::vector<ReadLine>> read_second_pass(EnginePool& pool, const GrayImage& image,
                                                const std::vector<std::string>& models) {
    if (models.size() == 1) return read_pass(pool, image, models[0], Bands::One);
    PResult<std::vector<ReadLine>> other = fail(PlatformError::failed("text recognition failed"));
    std::optional<std::thread> helper;
    try {
        helper.emplace([&] { other = read_pass(pool, image, models[1], Bands::One); });
    } catch (const std::system_error&) {
    }
    auto mine = read_pass(pool, image, models[0], Bands::One);
    if (helper)
        helper->join();
    else
        other = read_pass(pool, image, models[1], Bands::One);
    if (!mine) return other;
    if (!other) return mine;
    return pick_readings(std::move(*mine), std::move(*other));
}

} // namespace

PResult<std::vector<OcrLine>> run_text_request(EnginePool& pool, const GrayImage& image, const std::string& langs,
                                               Bands bands) {
    auto read = read_pass(pool, image, langs, bands);
    if (!read) return fail(read.error());
    return plain_lines(std::move(*read));
}

PResult<Recognition> recognize_image(EnginePool& pool, const GrayImage& image, Bands bands) {
    const std::string& dir = pool.tessdata_dir();
    std::string first_langs = first_pass_langs(dir);
    if (first_langs.empty())
        return fail(PlatformError::failed("text recognition model missing: install " + model_package("eng")));
    auto first = read_pass(pool, image, first_langs, bands);
    if (!first) return fail(first.error());
    Recognition out;
    out.passes = 1;
    if (!needs_second_pass(*first) || second_models(dir).empty()) {
        out.lines = plain_lines(std::move(*first));
        return out;
    }
    auto second = read_second_pass(pool, image, second_models(dir));
    out.passes = 2;
    if (!second) {
        out.lines = plain_lines(std::move(*first));
        return out;
    }
    restore_simplified(image, *second);
    out.lines = merge_passes(std::move(*first), *second);
    return out;
}

PResult<Recognition> recognize_bytes(EnginePool& pool, std::span<const std::uint8_t> bytes, Bands bands) {
    auto image = decode_image(bytes);
    if (!image) return fail(image.error());
    return recognize_image(pool, *image, bands);
}

EnginePool& shared_engine_pool() {
    // Never destroyed: a worker may still hold an engine while the process exits.
    static EnginePool* pool = new EnginePool(default_tessdata_dir());
    return *pool;
}

namespace {
// Warm-ups still making engines. A process that exits meanwhile would destroy the recognition libraries'
// own statics under the worker (a crash at exit), so the exit waits for them: this object is made after those
// statics and is therefore destroyed before them.
struct WarmUps {
    std::mutex m;
    std::condition_variable done;
    int running = 0;
    ~WarmUps() {
        std::unique_lock lock(m);
        done.wait_for(lock, std::chrono::seconds(10), [this] { return running == 0; });
    }
};
WarmUps& warm_ups() {
    // Tesseract's dictionary cache is a static made on its first use, which would otherwise come from a
    // warm-up's engine, after this object: the exit then freed it under that engine.
    static const bool cache_made = (tesseract::TessBaseAPI::ClearPersistentCache(), true);
    (void)cache_made;
    static WarmUps w;
    return w;
}
} // namespace

void warm_up_text_recognition() {
    WarmUps& w = warm_ups();
    {
        std::lock_guard lock(w.m);
        ++w.running;
    }
    tasks::spawn_blocking([&w] {
        struct Finished {
            WarmUps& w;
            ~Finished() {
                std::lock_guard lock(w.m);
                --w.running;
                w.done.notify_all();
            }
        } finished{w};
        EnginePool& pool = shared_engine_pool();
        std::string langs = first_pass_langs(pool.tessdata_dir());
        if (!langs.empty()) pool.warm(langs, default_bands().count);
    });
}

} // namespace kr::ocr
