// The tray's account picture: the cost of an "account:changed" whose member is unchanged (a key comparison),
// and of making the picture from a large avatar (decode, Lanczos3 scale, cut, mask).
#include "account/tray_avatar.h"

#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

using namespace kr::account;

void BM_UnchangedMemberIsOneKeyComparison(benchmark::State& state) {
    AccountHooks hooks;
    int rebuilds = 0;
    hooks.rebuild_tray = [&] { ++rebuilds; };
    auto account = std::make_shared<Account>(nullptr, hooks);
    account->with_state(
        [](AccountState& s) { s.secret = Secret{"tok", std::nullopt, kr::Json{{"id", 7}, {"nickname", "Ann"}}}; });
    update_tray_avatar(*account, "https://api.invalid");
    for (auto _ : state)
        update_tray_avatar(*account, "https://api.invalid");
    if (rebuilds != 1)
        state.SkipWithError("the menu was rebuilt again");
}
BENCHMARK(BM_UnchangedMemberIsOneKeyComparison);

void BM_AvatarFrom1024PixelPng(benchmark::State& state) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1024, 768);
    gdk_pixbuf_fill(pb, 0x3366ccff);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
    std::string bytes(buf, size);
    g_free(buf);
    g_object_unref(pb);
    for (auto _ : state) {
        auto square = avatar_square(bytes);
        if (!square) {
            state.SkipWithError("not decoded");
            break;
        }
        apply_round_mask(*square);
        benchmark::DoNotOptimize(square->pixels.data());
    }
}
BENCHMARK(BM_AvatarFrom1024PixelPng)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
