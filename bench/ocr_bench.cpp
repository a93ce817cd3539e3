// Text recognition speed and memory. Images are rendered in the run by ImageMagick with the Noto fonts:
//   (a) a 1080p screen of English text, (b) a 1000 x 140 selection of three English lines,
//   (c) a 1080p screen with English, Chinese and Japanese lines (two passes).
// Warm recognize (decode included) p50/p95 over 20 runs, against the tesseract command on the same image and
// languages (OMP_THREAD_LIMIT=1) in the same run; PSS with warm engines and after the idle release.
//   ocr_bench [runs]
#include "ocr/models.h"
#include "proc_memory.h"
#include "ocr/recognize.h"
#include "ocr/test_images.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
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

double command_ms(const std::string& file, const char* langs) {
    std::string cmd = "OMP_THREAD_LIMIT=1 tesseract '" + file + "' stdout -l " + langs + " >/dev/null 2>&1";
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return rc == 0 ? ms : -1;
}

double g_warm_pss = 0;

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
    std::vector<double> ours, theirs;
    int passes = warm->passes;
    std::size_t lines = warm->lines.size();
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto r = recognize_bytes(pool, png, bands);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r) return;
    }
    g_warm_pss = std::max(g_warm_pss, (kr::bench::self_pss_kb() / 1024.0));
    for (int i = 0; i < runs; ++i) {
        double ms = command_ms(file, kFirstPassLangs);
        if (two_passes) ms += command_ms(file, kSecondPassLangs);
        theirs.push_back(ms);
    }
    std::remove(file.c_str());
    Stats a = stats(ours), b = stats(theirs);
    std::printf("%-32s lines %3zu passes %d | ours p50 %7.1f ms p95 %7.1f | command p50 %7.1f ms p95 %7.1f | "
                "ratio p50 %.2f\n",
                name.c_str(), lines, passes, a.p50, a.p95, b.p50, b.p95, a.p50 / b.p50);
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::printf("ocr_bench: %d runs, %u cores, models in %s\n", runs, std::thread::hardware_concurrency(),
                default_tessdata_dir().c_str());
    auto a = english_screen(), b = selection(), c = mixed_screen();
    if (a.empty() || b.empty() || c.empty()) {
        std::printf("ocr_bench: /usr/bin/convert could not render the images\n");
        return 1;
    }
    double base = (kr::bench::self_pss_kb() / 1024.0);
    {
        EnginePool pool(default_tessdata_dir(), std::chrono::minutes(30));
        // Idle limit far above a run, so the warm figure sees every engine.
        run_case("(a) 1080p English, one band", a, runs, pool, false, Bands::One);
        run_case("(a) 1080p English, two bands", a, runs, pool, false, Bands::Two);
        if (default_bands().count > 2) run_case(band_name("(a) 1080p English", default_bands()), a, runs, pool, false, default_bands());
        run_case("(b) 1000x140 three lines", b, runs, pool, false, Bands::Two);
        run_case("(c) 1080p en+zh+ja, one band", c, runs, pool, true, Bands::One);
        run_case("(c) 1080p en+zh+ja, two bands", c, runs, pool, true, Bands::Two);
        if (default_bands().count > 2) run_case(band_name("(c) 1080p en+zh+ja", default_bands()), c, runs, pool, true, default_bands());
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
