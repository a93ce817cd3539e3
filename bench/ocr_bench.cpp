// Text recognition speed and memory. Images are rendered in the run by ImageMagick with the Noto fonts:
//   (a) a 1080p screen of English text, (b) a 1000 x 140 selection of three English lines,
//   (c) a 1080p screen with English, Chinese and Japanese lines (two passes).
// Warm recognize (decode included) p50/p95 over 20 runs, against the tesseract command on the same image and
// languages (OMP_THREAD_LIMIT=1) in the same run, taking turns; PSS with warm engines and after the idle release.
// Each row also gives the CPU time (all threads) of ours and of the command: on a shared machine the wall
// times follow the free cores, the CPU times much less.
// First, where the time goes: thread CPU time of each phase.
//   ocr_bench [runs [cases]]   cases: letters of the cases to run, e.g. "a" (default "abc"; the phases run
//                              when every case runs)
#include "ocr/models.h"
#include "proc_memory.h"
#include "ocr/recognize.h"
#include "ocr/test_images.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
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

std::vector<std::uint8_t> english_screen() {
    std::vector<fixtures::TextAt> texts;
    int i = 0;
    for (int y = 60; y < 1060; y += 34, ++i) texts.push_back({40, y, kSentences[i % 8], fixtures::kLatinFont, 20});
    for (int y = 80; y < 1000; y += 120) texts.push_back({1300, y, "Status: connected", fixtures::kLatinFont, 20});
    return fixtures::render_text(1920, 1080, texts);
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
