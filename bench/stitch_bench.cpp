// Speed of frame stitching at a real screen size: 1600 x 1000 frames of a synthetic document with a
// header, a footer, a sidebar and a scroll bar.
#include "stitch/assemble.h"
#include "stitch/layout.h"
#include "stitch/match.h"
#include "stitch/signature.h"
#include "stitch/testing/corpus.h"
#include "stitch/worker.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace kr::stitch;

namespace {

constexpr std::uint32_t k_width = 1600;
constexpr std::uint32_t k_height = 1000;
constexpr std::uint32_t k_edge = 16;
constexpr std::uint32_t k_rows_cap = 30000;
constexpr std::uint32_t k_step = 400; // what the session asks for: 0.45 of a 900-row body

const corpus::Scene& scene() {
    static const corpus::Scene s([] {
        corpus::SceneParams params;
        params.seed = 4242;
        params.width = k_width;
        params.height = k_height;
        params.header = 64;
        params.footer = 28;
        params.sidebar = 240;
        params.scrollbar = 14;
        params.screens = 12;
        return params;
    }());
    return s;
}

ImageView view(const std::vector<std::uint8_t>& px) {
    return {px.data(), k_width, k_height};
}

// A state that has matched the first step, so the crop, strip and footer are fixed.
StitchState established_state(std::vector<std::uint8_t>& second) {
    auto state = make_stitch_state(scene().frame(0), k_width, k_height, k_edge, k_rows_cap);
    second = scene().frame(k_step);
    std::vector<std::uint8_t> copy = second;
    (void)match_frame_with_retry(*state, copy, k_width, k_height, k_step);
    return std::move(*state);
}

void run_match(benchmark::State& bm, std::uint64_t hint) {
    std::vector<std::uint8_t> second;
    const StitchState base = established_state(second);
    const std::vector<std::uint8_t> third = scene().frame(2 * k_step);
    StitchState state;
    std::vector<std::uint8_t> bytes;
    for (auto _ : bm) {
        // A fresh copy of the state each time, set up as the worker has it (room reserved for the image,
        // buffers warm), with the copying and freeing outside the timing.
        bm.PauseTiming();
        state = base;
        state.image.reserve(base.image.capacity());
        bytes = third;
        bm.ResumeTiming();
        const MatchResult r = match_frame_with_retry(state, bytes, k_width, k_height, hint);
        if (r.outcome != MatchOutcome::matched || r.shift != k_step)
            bm.SkipWithError("wrong match");
        benchmark::DoNotOptimize(r);
    }
}

void BM_MatchFrameWithHint(benchmark::State& bm) {
    run_match(bm, k_step);
}
BENCHMARK(BM_MatchFrameWithHint)->Unit(benchmark::kMillisecond);

void BM_MatchFrameFullRange(benchmark::State& bm) {
    run_match(bm, 0);
}
BENCHMARK(BM_MatchFrameFullRange)->Unit(benchmark::kMillisecond);

void BM_RowSignatures(benchmark::State& bm) {
    const std::vector<std::uint8_t> frame = scene().frame(0);
    Signatures out;
    for (auto _ : bm) {
        row_signatures(view(frame), 240, k_width - 30, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RowSignatures)->Unit(benchmark::kMillisecond);

// Before the first match every attempt analyses the layout against the first frame, whose own half of
// the work (luminance, column backgrounds) is done once per session.
void BM_LayoutAnalysis(benchmark::State& bm) {
    const std::vector<std::uint8_t> first = scene().frame(0);
    const std::vector<std::uint8_t> next = scene().frame(k_step);
    LayoutAnalyser analyser;
    analyser.set_previous(view(first));
    for (auto _ : bm) {
        const Layout layout = analyser.analyse(view(next));
        if (layout.shift != k_step || layout.crop_left == 0)
            bm.SkipWithError("wrong layout");
        benchmark::DoNotOptimize(layout);
    }
}
BENCHMARK(BM_LayoutAnalysis)->Unit(benchmark::kMillisecond);

void BM_LayoutFirstFrame(benchmark::State& bm) {
    const std::vector<std::uint8_t> first = scene().frame(0);
    LayoutAnalyser analyser;
    for (auto _ : bm)
        analyser.set_previous(view(first));
}
BENCHMARK(BM_LayoutFirstFrame)->Unit(benchmark::kMillisecond);

// The worst case for the shift search: flat rows that all carry the content flag (a strip of another
// colour at the crop's left edge does that) match at every shift, so no shift can be given up early.
void BM_MatchFrameFlatPage(benchmark::State& bm) {
    auto page_frame = [](std::uint32_t scroll) {
        std::vector<std::uint8_t> f(std::size_t(k_width) * k_height * 4);
        for (std::uint32_t y = 0; y < k_height; ++y)
            for (std::uint32_t x = 0; x < k_width; ++x) {
                const std::uint32_t row = y + scroll;
                std::uint8_t g = x < 4 ? 60 : 240;
                if (row % 97 == 0 && x >= 4)
                    g = std::uint8_t(40 + (x * 7 + row) % 150);
                std::uint8_t* p = &f[(std::size_t(y) * k_width + x) * 4];
                p[0] = p[1] = p[2] = g;
                p[3] = 255;
            }
        return f;
    };
    auto state = make_stitch_state(page_frame(0), k_width, k_height, k_edge, k_rows_cap);
    std::vector<std::uint8_t> second = page_frame(k_step);
    (void)match_frame_with_retry(*state, second, k_width, k_height, k_step);
    const StitchState base = std::move(*state);
    const std::vector<std::uint8_t> third = page_frame(2 * k_step);
    StitchState current;
    std::vector<std::uint8_t> bytes;
    for (auto _ : bm) {
        bm.PauseTiming();
        current = base;
        current.image.reserve(base.image.capacity());
        bytes = third;
        bm.ResumeTiming();
        const MatchResult r = match_frame_with_retry(current, bytes, k_width, k_height, k_step);
        if (r.outcome != MatchOutcome::matched)
            bm.SkipWithError("no match");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MatchFrameFlatPage)->Unit(benchmark::kMillisecond);

// Ten screens scrolled in steps of 0.45 of the body, through the worker on its own thread, then the
// final assembly. Frames are rendered beforehand; copying them into messages is outside the timing.
void BM_TenScreenSession(benchmark::State& bm) {
    const std::uint32_t body = k_height - 64 - 28;
    const std::uint32_t step = body * 45 / 100;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint32_t scroll = 0; scroll <= 9 * body; scroll += step)
        frames.push_back(scene().frame(scroll));
    std::uint64_t rows = 0;
    for (auto _ : bm) {
        bm.PauseTiming();
        std::vector<FrameMessage> messages;
        for (std::size_t i = 1; i < frames.size(); ++i)
            messages.push_back({frames[i], k_width, k_height, step});
        auto state = make_stitch_state(frames[0], k_width, k_height, k_edge, k_rows_cap);
        bm.ResumeTiming();
        FrameChannel channel;
        StitchCells cells;
        WorkerResult result;
        std::thread worker(
            [&] { result = stitch_worker(std::move(*state), channel, cells, std::nullopt, 480, {}); });
        for (FrameMessage& m : messages)
            channel.send(std::move(m));
        channel.close();
        worker.join();
        const FinalImage image = assemble_final(std::move(result.state));
        rows = image.height;
        if (cells.lost.load() || result.unmatched != 0)
            bm.SkipWithError("session lost");
        benchmark::DoNotOptimize(image.pixels.data());
    }
    bm.counters["frames"] = double(frames.size());
    bm.counters["rows"] = double(rows);
}
BENCHMARK(BM_TenScreenSession)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
