// Per-frame cost of the camera bubble's picture: a 1280 × 720 camera frame filled, cropped and mirrored
// into a 400 × 400 bubble (200 points at scale 2) and keyed, on one core; and rebuilding the key's cube.
#include "cam_key.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

std::vector<std::uint8_t> camera_frame() {
    std::vector<std::uint8_t> f(1280 * 720 * 4);
    // Sensor noise of a few levels, so that no two neighbouring pixels are alike.
    std::uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return int(seed >> 29) - 4;
    };
    auto clamp8 = [](int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            std::uint8_t* p = &f[(std::size_t(y) * 1280 + x) * 4];
            bool person = (x - 640) * (x - 640) + (y - 420) * (y - 420) < 260 * 260;
            p[0] = clamp8((person ? 90 + x % 40 : 64) + noise()); // key green around a skin-toned disc
            p[1] = clamp8((person ? 120 + y % 50 : 177) + noise());
            p[2] = clamp8((person ? 200 - y % 30 : 0) + noise());
            p[3] = 255;
        }
    return f;
}

void BM_FrameKeyed400(benchmark::State& state) {
    auto src = camera_frame();
    auto cube = cvm::build_cube("#00b140", 0.5);
    std::vector<std::uint32_t> plain(400 * 400), keyed;
    for (auto _ : state) {
        cvm::fill_into(src.data(), 1280, 720, 1280 * 4, 400, 400, cvm::Mirror::On, plain.data());
        keyed = plain;
        cvm::apply_cube(cube, keyed.data(), keyed.size());
        benchmark::DoNotOptimize(keyed.data());
    }
}
BENCHMARK(BM_FrameKeyed400)->Unit(benchmark::kMillisecond);

void BM_Fill400(benchmark::State& state) {
    auto src = camera_frame();
    std::vector<std::uint32_t> plain(400 * 400);
    for (auto _ : state) {
        cvm::fill_into(src.data(), 1280, 720, 1280 * 4, 400, 400, cvm::Mirror::On, plain.data());
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_Fill400)->Unit(benchmark::kMillisecond);

// The decoding step before it on this platform: a 1280 × 720 YUYV camera frame to BGRA, as the sources do.
void BM_Yuyv720ToBgra(benchmark::State& state) {
    std::vector<std::uint8_t> yuyv(1280 * 720 * 2, 128), bgra(1280 * 720 * 4);
    SwsContext* sws = sws_getContext(1280, 720, AV_PIX_FMT_YUYV422, 1280, 720, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    const std::uint8_t* src[4] = {yuyv.data()};
    int src_stride[4] = {1280 * 2};
    std::uint8_t* dst[4] = {bgra.data()};
    int dst_stride[4] = {1280 * 4};
    for (auto _ : state) {
        sws_scale(sws, src, src_stride, 0, 720, dst, dst_stride);
        benchmark::DoNotOptimize(bgra.data());
    }
    sws_freeContext(sws);
}
BENCHMARK(BM_Yuyv720ToBgra)->Unit(benchmark::kMillisecond);

void BM_CubeRebuild(benchmark::State& state) {
    for (auto _ : state) {
        auto cube = cvm::build_cube("#00b140", 0.5);
        benchmark::DoNotOptimize(cube.data());
    }
}
BENCHMARK(BM_CubeRebuild)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
