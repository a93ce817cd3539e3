// The video player with a large recording: the program's PSS while a 1 GB file plays and is sought through
// (the media server streams ranges, so it should stay near idle), and the time from handing a video to the
// open window to its first frame. Makes the recording with the ffmpeg tool once (or takes a path), then:
//   bash scripts/test-session.sh build/bench/player_bench [file] [seeks]
#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "shortcuts/testing/settings_fixture.h"
#include "video/player.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <time.h>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long self_pss_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    while (in >> key) {
        if (key == "Pss:") {
            long v = 0;
            in >> v;
            return v;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

bool truthy(WebKitWebView* view, const std::string& expr) {
    Json r = eval_async(view, "return !!(" + expr + ");", 5s);
    return r.is_boolean() && r.get<bool>();
}

} // namespace

int main(int argc, char** argv) {
    fs::path file = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kr-player-bench-1gb.mp4";
    const int seeks = argc > 2 ? std::atoi(argv[2]) : 30;
    if (!fs::exists(file)) {
        std::printf("making %s (about 1 GB) ...\n", file.c_str());
        const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "
                                "testsrc2=size=1280x720:rate=30,noise=alls=25:allf=t -t 45 -c:v libx264 "
                                "-preset ultrafast -g 30 -qp 16 -pix_fmt yuv420p '" +
                                file.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            return 1;
    }
    std::printf("file: %.0f MB\n", double(fs::file_size(file)) / 1e6);

    init_gtk();
    AppContext ctx = build_context();
    auto app = std::make_unique<Application>(ctx, platform());
    fakes::attach_settings(*app, build_default_settings(Capabilities{}));
    if (!app->install_commands())
        return 2;

    // The window open and empty: idle.
    open_video_player(*app, std::nullopt);
    if (!pump_until([&] { return app->host().find("video") != nullptr; }))
        return 3;
    WebKitWebView* view = app->host().find("video")->web_view();
    if (!wait_page(view, "document.querySelector('[data-testid=drop-card]')"))
        return 4;
    pump_for(2s);
    const long idle = self_pss_kib();

    // Handed over to the open window ("video:pending") until the element has its first frame.
    const double t0 = now_ms();
    open_video_player(*app, file.string());
    const std::string v = "document.querySelector('video')";
    if (!pump_until([&] { return truthy(view, v + " && " + v + ".readyState >= 2"); }, 60s))
        return 5;
    const double first_frame = now_ms() - t0;

    // Play and seek through the whole file, sampling the program's PSS after each landed seek.
    long peak = self_pss_kib();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> where(0.0, 44.0);
    std::vector<double> seek_ms;
    for (int i = 0; i < seeks; ++i) {
        const double target = where(rng);
        eval_async(view,
                   "window.__seeked = false; const el = " + v +
                       "; el.addEventListener('seeked', () => { window.__seeked = true }, {once: true});"
                       " el.currentTime = " +
                       std::to_string(target) + "; el.play().catch(() => {}); return true;");
        const double s0 = now_ms();
        if (!pump_until([&] { return truthy(view, "window.__seeked && " + v + ".readyState >= 2"); }, 30s)) {
            std::printf("seek %d to %.1f s did not land\n", i, target);
            continue;
        }
        seek_ms.push_back(now_ms() - s0);
        pump_for(300ms); // a little playback after each seek
        peak = std::max(peak, self_pss_kib());
    }
    std::sort(seek_ms.begin(), seek_ms.end());
    const double played = eval_async(view, "return " + v + ".currentTime;").get<double>();
    std::printf("video_pending -> first frame: %.1f ms\n", first_frame);
    std::printf("seeks landed: %zu of %d, median %.1f ms\n", seek_ms.size(), seeks,
                seek_ms.empty() ? 0.0 : seek_ms[seek_ms.size() / 2]);
    std::printf(
        "program PSS: idle %.1f MB, peak while playing and seeking %.1f MB, growth %.1f MB (target <= 30)\n",
        idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);
    std::printf("position at the end: %.1f s\n", played);
    for (const auto& l : app->host().labels())
        app->host().destroy(l);
    pump_for(200ms);
    app.reset();
    return 0;
}
