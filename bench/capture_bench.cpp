// Screen capture and PNG encoding at 1920 x 1080, beside the peers scrot and maim run as whole processes.
// Run it on a test desktop:
//   bash scripts/test-session.sh build/bench/capture_bench --benchmark_repetitions=7
//        --benchmark_report_aggregates_only=true   (one command line)
// Twenty windows of kr-test-windows fill the screen, the program's settings window is opened to give the
// encoder a real screen; every window of the program is hidden for the fast path (the set-up shows some),
// and one own window over the rectangle forces the composition path. "phase/*" time the fast path's parts
// on their own; "after_idle" is the first grab once the idle release has given the shared memory back.
// p50_ms and p95_ms are over each run's iterations. "bytes" counters compare the PNG sizes of the per-row filter choice and libpng's own.
#include "capture/grab.h"
#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "image/encode.h"
#include "lib/setup.h"
#include "platform/host/web_host.h"
#include "windows/window_opener.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

Application* g_app = nullptr;
BgraImage g_screen; // a real screen with the settings window open
const Rect kScreen{0, 0, 1920, 1080};

void set_visible(const char* label, bool visible) {
    HostWindow* w = g_app->host().find(label);
    if (!w)
        return;
    if (visible)
        gtk_widget_show(GTK_WIDGET(w->gtk_window()));
    else
        gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
    pump_until([&] { return bool(gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()))) == visible; }, 5s);
    pump_for(100ms);
}

// Median and 95th percentile of each iteration's wall time, beside the benchmark's mean.
class IterationTimes {
public:
    void start() { m_t0 = std::chrono::steady_clock::now(); }
    void stop() { m_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_t0).count()); }
    void report(benchmark::State& state) {
        if (m_ms.empty())
            return;
        std::sort(m_ms.begin(), m_ms.end());
        state.counters["p50_ms"] = m_ms[m_ms.size() / 2];
        state.counters["p95_ms"] = m_ms[std::min(m_ms.size() - 1, m_ms.size() * 95 / 100)];
    }

private:
    std::chrono::steady_clock::time_point m_t0;
    std::vector<double> m_ms;
};

// Hides every window of the program but `keep` (the set-up shows some, the account window among them).
void show_only(const char* keep) {
    for (const auto& label : g_app->host().labels())
        set_visible(label.c_str(), keep && label == keep);
}

// Whole-screen grabs with only `shown` of the program's windows on screen (none: the fast path).
void time_grabs(benchmark::State& state, const char* shown) {
    show_only(shown);
    IterationTimes times;
    for (auto _ : state) {
        times.start();
        auto img = capture::grab_rect(kScreen);
        times.stop();
        if (!img)
            state.SkipWithError(img.error().text.c_str());
        benchmark::DoNotOptimize(img);
    }
    times.report(state);
}

void BM_CaptureRectFastPath(benchmark::State& state) { time_grabs(state, nullptr); }

// The fast path's phases on their own, to see where its time goes.
void BM_PhaseRoundTrip(benchmark::State& state) {
    auto conn = capture::capture_connection();
    for (auto _ : state) {
        xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(conn->c, xcb_get_input_focus(conn->c), nullptr);
        std::free(r);
    }
}

void BM_PhasePlan(benchmark::State& state) {
    auto conn = capture::capture_connection();
    for (auto _ : state) {
        double scale = capture::capture_scale(*conn);
        auto plan = capture::plan_grab(kScreen, capture::list_displays(*conn), scale);
        benchmark::DoNotOptimize(plan);
    }
}

void BM_PhaseOwnWindows(benchmark::State& state) {
    show_only(nullptr);
    auto conn = capture::capture_connection();
    for (auto _ : state) {
        auto children = capture::root_children(*conn);
        auto own = capture::own_toplevels(*conn, children);
        benchmark::DoNotOptimize(own);
    }
}

// The server's copy into shared memory and ours out of it, into a buffer kept between reads.
void BM_PhaseRead(benchmark::State& state) {
    auto conn = capture::capture_connection();
    std::vector<std::uint8_t> dst(std::size_t(1920) * 1080 * 4);
    for (auto _ : state) {
        auto r = capture::read_drawable(*conn, conn->root, 0, 0, 1920, 1080, dst.data(), true);
        if (!r)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(dst.data());
    }
}

// The first grab after the idle release has given the shared memory back: a new segment, faulted in on
// both sides. Only the grab is timed.
void BM_CaptureRectAfterIdle(benchmark::State& state) {
    show_only(nullptr);
    IterationTimes times;
    for (auto _ : state) {
        auto until = std::chrono::steady_clock::now() + 30s;
        while (capture::kept_segments() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        auto t0 = std::chrono::steady_clock::now();
        times.start();
        auto img = capture::grab_rect(kScreen);
        times.stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!img)
            state.SkipWithError(img.error().text.c_str());
        benchmark::DoNotOptimize(img);
    }
    times.report(state);
}

void BM_CaptureRectComposed(benchmark::State& state) {
    time_grabs(state, "pin-1");
    set_visible("pin-1", false);
}

void BM_EncodePng(benchmark::State& state) {
    auto choice = state.range(0) ? PngFilterChoice::Full : PngFilterChoice::Cheap;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = encode_png_rgba(g_screen.bytes, g_screen.width, g_screen.height, choice);
        bytes = png ? png->size() : 0;
        benchmark::DoNotOptimize(png);
    }
    state.counters["bytes"] = double(bytes);
    state.SetLabel(choice == PngFilterChoice::Full ? "libpng all filters" : "per-row choice");
}

void BM_CaptureAndPng(benchmark::State& state) {
    show_only(nullptr);
    IterationTimes times;
    for (auto _ : state) {
        times.start();
        auto img = capture::grab_rect(kScreen);
        auto png = img ? encode_png_rgba(img->bytes, img->width, img->height) : std::nullopt;
        times.stop();
        if (!png)
            state.SkipWithError("capture or encode failed");
        benchmark::DoNotOptimize(png);
    }
    times.report(state);
}

void BM_WindowList(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        auto list = platform().list_on_screen_windows();
        n = list.size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["windows"] = double(n);
}

void run_peer(benchmark::State& state, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("peer not installed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("peer failed");
            break;
        }
    }
}

std::string out_file(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

void BM_Scrot(benchmark::State& state) { run_peer(state, {"scrot", "-o", "-z", out_file("kr-bench-scrot.png")}); }
void BM_Maim(benchmark::State& state) { run_peer(state, {"maim", "-u", out_file("kr-bench-maim.png")}); }

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    init_gtk();
    static AppContext context(build_context());
    static Application app(context, platform());
    g_app = &app;
    if (!app.install_commands() || !setup(app, {})) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // Twenty windows of another process: the window list's load and something on the screen.
    std::vector<std::string> window_args;
    for (int i = 0; i < 20; ++i) {
        int x = 40 + (i % 5) * 360, y = 40 + (i / 5) * 250;
        window_args.push_back("pattern:w" + std::to_string(i) + ":" + std::to_string(x) + "," + std::to_string(y) +
                        ",340,220:seed=" + std::to_string(i % 4));
    }
    kr::testing::TestWindows windows(window_args);
    if (!windows.ready()) {
        std::fprintf(stderr, "test windows did not start\n");
        return 1;
    }
    open_window(app, WindowKind::Settings, std::nullopt);
    HostWindow* settings = nullptr;
    pump_until([&] { return (settings = app.host().find("settings")) != nullptr; });
    if (!settings || !wait_page(settings->web_view(), "document.querySelector('.settings-view nav .nav')"))
        std::fprintf(stderr, "settings page did not load; encoding a screen without it\n");
    pump_for(1s);
    auto screen = capture::grab_rect(kScreen, capture::GrabPath::Direct);
    if (!screen) {
        std::fprintf(stderr, "capture failed: %s\n", screen.error().text.c_str());
        return 1;
    }
    g_screen = std::move(*screen);
    WindowOptions pin;
    pin.label = "pin-1";
    pin.url = "index.html?view=input";
    pin.title = "pin-1";
    pin.width = 300;
    pin.height = 200;
    pin.decorations = false;
    pin.centered = false;
    pin.position = Point{800, 400};
    pin.visible = false;
    app.host().create_window(pin);

    benchmark::RegisterBenchmark("capture_rect/fast_path", BM_CaptureRectFastPath)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("capture_rect/phase/round_trip", BM_PhaseRoundTrip)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("capture_rect/phase/plan", BM_PhasePlan)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("capture_rect/phase/own_windows", BM_PhaseOwnWindows)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("capture_rect/phase/read", BM_PhaseRead)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("capture_rect/after_idle", BM_CaptureRectAfterIdle)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
    benchmark::RegisterBenchmark("capture_rect/composed", BM_CaptureRectComposed)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encode_png_rgba", BM_EncodePng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("capture_and_png", BM_CaptureAndPng)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("list_on_screen_windows", BM_WindowList)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("peer/scrot", BM_Scrot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
    benchmark::RegisterBenchmark("peer/maim", BM_Maim)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& l : app.host().labels())
        app.host().destroy(l);
    pump_for(100ms);
    return 0;
}
