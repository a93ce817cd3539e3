// Text recognition speed and memory. Images are rendered in the run by ImageMagick with the Noto fonts:
//   (a) a 1080p screen of English text, (b) a 1000 x 140 selection of three English lines,
//   (c) a 1080p screen with English, Chinese and Japanese lines (two passes).
// Warm recognize (decode included) p50/p95 over 20 runs, against the tesseract command on the same image and
// languages (OMP_THREAD_LIMIT=1) in the same run, taking turns; PSS with warm engines and after the idle release.
// Each row also gives the CPU time (all threads) of ours and of the command: on a shared machine the wall
// times follow the free cores, the CPU times much less.
// First, where the time goes: thread CPU time of each phase.
//   ocr_bench [runs [cases]]   cases: letters of the cases to run, e.g. "a" (default "abc"; the phases run
//                              when every case runs); "t" adds the settings and shapes tried for speed
#include "ocr/models.h"
#include "proc_memory.h"
#include "ocr/recognize.h"
#include "ocr/test_images.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

using namespace kr;
using namespace kr::ocr;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kSentences[] = {
    "The quarterly report is attached to this message for your review.",
    "Please confirm the meeting time before Friday afternoon.",
    "Build 4182 passed all checks and is ready for release.",
    "Open the settings panel and choose a folder for new screenshots.",
    "Total: 1,284 items processed in 37 seconds without errors.",
    "Remember to back up your files before installing the update.",
    "The shortcut can be changed at any time in the preferences.",
    "Search results for network configuration on the local machine",
};

// scale 2: the same screen as a HiDPI capture.
std::vector<std::uint8_t> english_screen(int scale = 1) {
    std::vector<fixtures::TextAt> texts;
    int i = 0;
    for (int y = 60; y < 1060; y += 34, ++i)
        texts.push_back({40 * scale, y * scale, kSentences[i % 8], fixtures::kLatinFont, 20 * scale});
    for (int y = 80; y < 1000; y += 120)
        texts.push_back({1300 * scale, y * scale, "Status: connected", fixtures::kLatinFont, 20 * scale});
    return fixtures::render_text(1920 * scale, 1080 * scale, texts);
}

std::vector<std::uint8_t> selection() {
    return fixtures::render_text(1000, 140, {{10, 36, kSentences[0], fixtures::kLatinFont, 24},
                                             {10, 80, kSentences[1], fixtures::kLatinFont, 24},
                                             {10, 124, kSentences[2], fixtures::kLatinFont, 24}});
}

std::vector<std::uint8_t> mixed_screen() {
    const char* zh[] = {"今天的会议改到下午三点", "请在周五之前提交报告", "系统更新已经完成"};
    const char* ja[] = {"日本語の文章を読みます", "明日の天気は晴れです", "ファイルを保存しました"};
    std::vector<fixtures::TextAt> texts;
    int i = 0;
    for (int y = 60; y < 1060; y += 48, ++i) {
        if (i % 3 == 0) texts.push_back({40, y, kSentences[i % 8], fixtures::kLatinFont, 22});
        if (i % 3 == 1) texts.push_back({40, y, zh[i % 3], fixtures::kCjkFont, 26});
        if (i % 3 == 2) texts.push_back({40, y, ja[i % 3], fixtures::kCjkFont, 26});
    }
    return fixtures::render_text(1920, 1080, texts);
}

struct Stats {
    double p50, p95;
};
Stats stats(std::vector<double> ms) {
    std::ranges::sort(ms);
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

double rusage_ms(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double command_ms(const std::string& file, const char* langs) {
    std::string cmd = "OMP_THREAD_LIMIT=1 tesseract '" + file + "' stdout -l " + langs + " >/dev/null 2>&1";
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return rc == 0 ? ms : -1;
}

double g_warm_pss = 0;

// The one-minute load average; the machine is shared, so every figure is printed with it.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one;
    f >> one;
    return one.empty() ? "?" : one;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Where the time of one recognition goes, in thread CPU time (best of five, so the load matters less):
// decoding, starting an engine, layout alone, the whole recognition in one band, and each band of the default
// cut read alone (the slowest band bounds the wall time when every band has a core).
void phases(const char* name, const std::vector<std::uint8_t>& png, const std::string& langs) {
    auto best_of = [](auto&& fn) {
        double best = 1e18;
        for (int i = 0; i < 5; ++i) {
            double t0 = thread_cpu_ms();
            fn();
            best = std::min(best, thread_cpu_ms() - t0);
        }
        return best;
    };
    limit_openmp_to_one_thread();
    PResult<GrayImage> image = fail(PlatformError::failed(""));
    double decode = best_of([&] { image = decode_image(png); });
    if (!image) return;
    double start = best_of([&] {
        tesseract::TessBaseAPI api;
        api.Init(default_tessdata_dir().c_str(), langs.c_str(), tesseract::OEM_LSTM_ONLY);
    });
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
    api.Init(default_tessdata_dir().c_str(), langs.c_str(), tesseract::OEM_LSTM_ONLY);
    api.SetPageSegMode(tesseract::PSM_AUTO);
    auto set_image = [&](std::uint32_t top, std::uint32_t rows) {
        api.SetImage(image->pixels.data() + std::size_t{top} * image->width, static_cast<int>(image->width),
                     static_cast<int>(rows), 1, static_cast<int>(image->width));
    };
    double cut = best_of([&] { (void)find_band_splits(*image, default_bands().count); });
    double threshold = best_of([&] {
        set_image(0, image->height);
        Pix* binary = api.GetThresholdedImage();
        pixDestroy(&binary);
        api.Clear();
    });
    double layout = best_of([&] {
        set_image(0, image->height);
        delete api.AnalyseLayout();
        api.Clear();
    });
    auto read = [&](std::uint32_t top, std::uint32_t rows) {
        return best_of([&] {
            set_image(top, rows);
            api.Recognize(nullptr);
            std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
            if (it)
                while (it->Next(tesseract::RIL_TEXTLINE)) delete[] it->GetUTF8Text(tesseract::RIL_TEXTLINE);
            it.reset();
            api.Clear();
        });
    };
    double whole = read(0, image->height);
    std::printf("%s [%s] CPU ms: decode %.1f | engine start %.1f | band cuts %.1f | binarising %.1f | layout with "
                "binarising %.1f | one band %.1f | bands:",
                name, langs.c_str(), decode, start, cut, threshold, layout, whole);
    std::vector<std::uint32_t> edges{0};
    for (auto cut : find_band_splits(*image, default_bands().count)) edges.push_back(cut);
    edges.push_back(image->height);
    double sum = 0, slowest = 0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        double ms = read(edges[i], edges[i + 1] - edges[i]);
        sum += ms;
        slowest = std::max(slowest, ms);
        std::printf(" %.1f", ms);
    }
    std::printf(" (sum %.1f, slowest %.1f) | load %s\n", sum, slowest, load_average().c_str());
}

// One reading: each line's text and box (pixels of the image read).
struct Reading {
    std::vector<std::string> texts;
    std::vector<std::array<int, 4>> boxes;
};

Reading read_all(tesseract::TessBaseAPI& api, const GrayImage& image) {
    Reading r;
    api.SetImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 1,
                 static_cast<int>(image.width));
    api.Recognize(nullptr);
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> t(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!t) continue;
            std::array<int, 4> b{};
            it->BoundingBox(tesseract::RIL_TEXTLINE, &b[0], &b[1], &b[2], &b[3]);
            r.texts.emplace_back(t.get());
            r.boxes.push_back(b);
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    it.reset();
    api.Clear();
    return r;
}

// Layout once on one engine, then every found line (or block) read alone on a second engine through
// SetRectangle: the shape a line-parallel reader would have.
Reading read_by_pieces(tesseract::TessBaseAPI& layout, tesseract::TessBaseAPI& reader, const GrayImage& image,
                       tesseract::PageIteratorLevel level) {
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    layout.SetImage(image.pixels.data(), w, h, 1, w);
    std::vector<std::array<int, 4>> pieces;
    {
        std::unique_ptr<tesseract::PageIterator> it(layout.AnalyseLayout());
        if (it) {
            do {
                std::array<int, 4> b{};
                if (it->BoundingBox(level, &b[0], &b[1], &b[2], &b[3])) pieces.push_back(b);
            } while (it->Next(level));
        }
    }
    layout.Clear();
    Reading r;
    reader.SetImage(image.pixels.data(), w, h, 1, w);
    for (auto [l, t, rt, b] : pieces) {
        reader.SetRectangle(l, t, rt - l, b - t);
        reader.Recognize(nullptr);
        std::unique_ptr<tesseract::ResultIterator> it(reader.GetIterator());
        if (!it) continue;
        do {
            std::unique_ptr<char[]> s(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            std::array<int, 4> box{};
            it->BoundingBox(tesseract::RIL_TEXTLINE, &box[0], &box[1], &box[2], &box[3]);
            if (s) r.texts.emplace_back(s.get());
            r.boxes.push_back(box);
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    reader.Clear();
    return r;
}

GrayImage half_size(const GrayImage& g) {
    GrayImage h{g.width / 2, g.height / 2, {}};
    h.pixels.resize(std::size_t{h.width} * h.height);
    for (std::uint32_t y = 0; y < h.height; ++y)
        for (std::uint32_t x = 0; x < h.width; ++x) {
            const std::uint8_t* p = g.pixels.data() + std::size_t{2 * y} * g.width + 2 * x;
            h.pixels[std::size_t{y} * h.width + x] = static_cast<std::uint8_t>((p[0] + p[1] + p[g.width] + p[g.width + 1] + 2) / 4);
        }
    return h;
}

// How a reading compares with the default one: the same lines in the same order (ignoring empty ones), the
// same texts in any order, or different.
std::string compare(const Reading& want, const Reading& got) {
    auto nonblank = [](const Reading& r) {
        std::vector<std::string> v;
        for (const auto& t : r.texts)
            if (t.find_first_not_of(" \n") != std::string::npos) v.push_back(t);
        return v;
    };
    auto a = nonblank(want), b = nonblank(got);
    if (a == b) return "same readings";
    std::ranges::sort(a);
    std::ranges::sort(b);
    if (a == b) return "same texts, other order";
    std::size_t differ = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) ++differ;
    return "READINGS CHANGE (" + std::to_string(differ) + " lines differ; the default has " + std::to_string(a.size()) +
           ")";
}

// Settings and shapes tried for speed: thread CPU of one whole recognition and whether the readings stay those
// of the default engine. The default and the alternative take turns (best of four each), so both see the same
// load; the load moves the figures by several per cent, so only a gain seen in every run counts.
void alternatives(const char* name, const std::vector<std::uint8_t>& png, const std::string& langs) {
    limit_openmp_to_one_thread();
    auto image = decode_image(png);
    if (!image) return;
    using Vars = std::vector<std::pair<std::string, std::string>>;
    auto engine = [&](const Vars& init_vars, const Vars& vars, tesseract::PageSegMode psm) {
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        api->SetVariable("debug_file", "/dev/null");
        std::vector<std::string> keys, values;
        for (auto& [k, v] : init_vars) {
            keys.push_back(k);
            values.push_back(v);
        }
        api->Init(default_tessdata_dir().c_str(), langs.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &keys, &values,
                  false);
        for (auto& [k, v] : vars) api->SetVariable(k.c_str(), v.c_str());
        api->SetPageSegMode(psm);
        return api;
    };
    auto base_api = engine({}, {}, tesseract::PSM_AUTO);
    const Reading want = read_all(*base_api, *image);
    std::printf("%s [%s] default: %zu lines | load %s\n", name, langs.c_str(), want.texts.size(), load_average().c_str());
    // Default and alternative by turns; prints both bests and how the readings compare.
    auto row = [&](const std::string& what, auto&& alternative) {
        double base = 1e18, alt = 1e18;
        Reading got;
        for (int i = 0; i < 4; ++i) {
            double t0 = thread_cpu_ms();
            (void)read_all(*base_api, *image);
            base = std::min(base, thread_cpu_ms() - t0);
            t0 = thread_cpu_ms();
            got = alternative();
            alt = std::min(alt, thread_cpu_ms() - t0);
        }
        std::printf("  %-58s %7.1f ms against %7.1f (%+5.1f %%) %s\n", what.c_str(), alt, base,
                    100.0 * (alt - base) / base, compare(want, got).c_str());
    };
    struct Setting {
        const char* what;
        Vars init_vars, vars;
        tesseract::PageSegMode psm = tesseract::PSM_AUTO;
    };
    const Setting settings[] = {
        {"no word lists in the LSTM search (load_*_dawg 0)",
         {{"load_system_dawg", "0"}, {"load_freq_dawg", "0"}},
         {}},
        {"no document dictionary, bigrams, fuzzy spaces",
         {},
         {{"tessedit_enable_doc_dict", "0"}, {"tessedit_enable_bigram_correction", "0"}, {"tessedit_fix_fuzzy_spaces", "0"}}},
        {"no noise removal", {}, {{"enable_noise_removal", "0"}}},
        {"fast pitch test", {}, {{"textord_fast_pitch_test", "1"}}},
        {"no table detection", {}, {{"textord_tabfind_find_tables", "0"}}},
        {"no inverted retry (tessedit_do_invert 0)", {}, {{"tessedit_do_invert", "0"}}},
        {"one uniform block (page mode 6)", {}, {}, tesseract::PSM_SINGLE_BLOCK},
        {"sparse text (page mode 11)", {}, {}, tesseract::PSM_SPARSE_TEXT},
    };
    for (const auto& s : settings) {
        auto api = engine(s.init_vars, s.vars, s.psm);
        row(s.what, [&] { return read_all(*api, *image); });
    }
    auto lines_api = engine({}, {}, tesseract::PSM_SINGLE_LINE);
    row("layout once, each line alone (page mode 7, SetRectangle)",
        [&] { return read_by_pieces(*base_api, *lines_api, *image, tesseract::RIL_TEXTLINE); });
    auto blocks_api = engine({}, {}, tesseract::PSM_SINGLE_BLOCK);
    row("layout once, each block alone (page mode 6, SetRectangle)",
        [&] { return read_by_pieces(*base_api, *blocks_api, *image, tesseract::RIL_BLOCK); });
}

// A HiDPI capture read at half size: the time saved and whether the readings stay those of the full size.
void half_size_reading(const char* name, const std::vector<std::uint8_t>& png, const std::string& langs) {
    limit_openmp_to_one_thread();
    auto image = decode_image(png);
    if (!image) return;
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
    api.Init(default_tessdata_dir().c_str(), langs.c_str(), tesseract::OEM_LSTM_ONLY);
    api.SetPageSegMode(tesseract::PSM_AUTO);
    Reading full, half;
    double full_ms = 1e18, half_ms = 1e18;
    for (int i = 0; i < 4; ++i) { // by turns, as above
        double t0 = thread_cpu_ms();
        full = read_all(api, *image);
        full_ms = std::min(full_ms, thread_cpu_ms() - t0);
        t0 = thread_cpu_ms();
        half = read_all(api, half_size(*image));
        half_ms = std::min(half_ms, thread_cpu_ms() - t0);
    }
    std::printf("%s [%s] full size %.1f ms CPU, half size %.1f ms (%+.1f %%): %s | load %s\n", name, langs.c_str(),
                full_ms, half_ms, 100.0 * (half_ms - full_ms) / full_ms, compare(full, half).c_str(),
                load_average().c_str());
}

std::string band_name(const char* image, Bands bands) {
    return std::string(image) + ", " + std::to_string(bands.count) + " bands";
}

void run_case(const std::string& name, const std::vector<std::uint8_t>& png, int runs, EnginePool& pool, bool two_passes,
              Bands bands) {
    std::string file = "/tmp/ocr_bench_" + std::to_string(::getpid()) + ".png";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));

    auto warm = recognize_bytes(pool, png, bands); // makes the engines
    if (!warm) {
        std::printf("%s: failed: %s\n", name.c_str(), warm.error().text.c_str());
        return;
    }
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    int passes = warm->passes;
    std::size_t lines = warm->lines.size();
    const std::string load_before = load_average();
    // Ours and the command take turns, so both see the same load on this shared machine.
    for (int i = 0; i < runs; ++i) {
        double c0 = rusage_ms(RUSAGE_SELF);
        auto t0 = Clock::now();
        auto r = recognize_bytes(pool, png, bands);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ours_cpu.push_back(rusage_ms(RUSAGE_SELF) - c0);
        if (!r) return;
        // Children's CPU counts once the command has been waited for, as system() does.
        c0 = rusage_ms(RUSAGE_CHILDREN);
        double ms = command_ms(file, kFirstPassLangs);
        if (two_passes) ms += command_ms(file, kSecondPassLangs);
        theirs.push_back(ms);
        theirs_cpu.push_back(rusage_ms(RUSAGE_CHILDREN) - c0);
    }
    g_warm_pss = std::max(g_warm_pss, (kr::bench::self_pss_kb() / 1024.0));
    std::remove(file.c_str());
    Stats a = stats(ours), b = stats(theirs), ac = stats(ours_cpu), bc = stats(theirs_cpu);
    std::printf("%-32s lines %3zu passes %d | ours p50 %7.1f ms p95 %7.1f | command p50 %7.1f ms p95 %7.1f | "
                "ratio p50 %.2f | CPU p50 ours %6.1f command %6.1f ms, ratio %.2f | load %s -> %s\n",
                name.c_str(), lines, passes, a.p50, a.p95, b.p50, b.p95, a.p50 / b.p50, ac.p50, bc.p50,
                ac.p50 / bc.p50, load_before.c_str(), load_average().c_str());
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string cases = argc > 2 ? argv[2] : "abc";
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // rows show as they end, also into a file
    auto wanted = [&](char c) { return cases.find(c) != std::string::npos; };
    std::printf("ocr_bench: %d runs, %u cores, models in %s\n", runs, std::thread::hardware_concurrency(),
                default_tessdata_dir().c_str());
    auto a = english_screen(), b = selection(), c = mixed_screen();
    if (a.empty() || b.empty() || c.empty()) {
        std::printf("ocr_bench: /usr/bin/convert could not render the images\n");
        return 1;
    }
    double base = (kr::bench::self_pss_kb() / 1024.0);
    if (wanted('a') && wanted('b') && wanted('c')) {
        phases("(a)", a, kFirstPassLangs);
        phases("(c)", c, kFirstPassLangs);
        phases("(c)", c, kSecondPassLangs);
    }
    if (wanted('t')) {
        alternatives("(a)", a, kFirstPassLangs);
        alternatives("(c)", c, kFirstPassLangs);
        alternatives("(c)", c, kSecondPassLangs);
        auto a2 = english_screen(2);
        half_size_reading("(a) at 2x", a2, kFirstPassLangs);
        // Noto CJK at 36 px: a 2x capture of 18 px text.
        auto cjk = fixtures::render_text(900, 300, {{30, 60, "中文字符识别测试", fixtures::kCjkFont, 36},
                                                    {30, 160, "日本語の文章を読みます", fixtures::kCjkFont, 36},
                                                    {30, 260, "ひらがなとカタカナ", fixtures::kCjkFont, 36}});
        half_size_reading("CJK lines of 36 px", cjk, kFirstPassLangs);
        half_size_reading("CJK lines of 36 px", cjk, kSecondPassLangs);
    }
    {
        EnginePool pool(default_tessdata_dir(), std::chrono::minutes(30));
        // Idle limit far above a run, so the warm figure sees every engine.
        if (wanted('a')) {
            run_case("(a) 1080p English, one band", a, runs, pool, false, Bands::One);
            run_case("(a) 1080p English, two bands", a, runs, pool, false, Bands::Two);
            if (default_bands().count > 2)
                run_case(band_name("(a) 1080p English", default_bands()), a, runs, pool, false, default_bands());
        }
        if (wanted('b')) run_case("(b) 1000x140 three lines", b, runs, pool, false, Bands::Two);
        if (wanted('c')) {
            run_case("(c) 1080p en+zh+ja, one band", c, runs, pool, true, Bands::One);
            run_case("(c) 1080p en+zh+ja, two bands", c, runs, pool, true, Bands::Two);
            if (default_bands().count > 2)
                run_case(band_name("(c) 1080p en+zh+ja", default_bands()), c, runs, pool, true, default_bands());
        }
        double warm = g_warm_pss;
        std::printf("engines made: %zu\n", pool.engine_count());
        pool.set_idle_limit(std::chrono::milliseconds(500));
        for (int i = 0; i < 3000 && pool.engine_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count drops when the reaper takes the engines; freeing and trimming follow just after.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double released = (kr::bench::self_pss_kb() / 1024.0);
        std::printf("PSS: before %.1f MB, warm engines %.1f MB, after idle release %.1f MB (%zu engines left)\n", base,
                    warm, released, pool.engine_count());
    }
    return 0;
}
