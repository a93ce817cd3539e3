// Hotkey to action latency: from a key press to the moment the action dispatcher reaches the action's entry
// point, through the real path (X key grab on our own connection, the main loop's watch, the shortcut
// handler, `Registered`, run_action). Two sources of the press: xdotool, a separate process as a user's key
// comes from outside (its start-up is part of the time), and XTest from this process (the program's own
// share alone). Each run is one press; the report gives the median over the runs.
//
// Needs an X server: bench/hotkey_latency.sh runs it on a private test desktop.
#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "lib/application.h"
#include "shortcuts/shortcuts.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
// After the C++ headers: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kShortcut = "Ctrl+Shift+F8"; // Ctrl+Alt+Fn would switch the virtual terminal

struct Rig {
    AppContext context;
    std::unique_ptr<Application> app;
    Clock::time_point entered;
    bool hit = false;
    Display* xtest = nullptr;
};
Rig* g_rig = nullptr;

// Runs the main loop until the action was entered; false after 2 s without it.
bool wait_for_action() {
    auto limit = Clock::now() + std::chrono::seconds(2);
    while (!g_rig->hit && Clock::now() < limit)
        g_main_context_iteration(nullptr, FALSE);
    return g_rig->hit;
}

void report(benchmark::State& state, Clock::time_point pressed) {
    if (!wait_for_action()) {
        // Not SkipWithError: the aggregates of a repetition with an error crash this Google Benchmark.
        std::fprintf(stderr, "the action never ran\n");
        std::exit(1);
    }
    state.SetIterationTime(std::chrono::duration<double>(g_rig->entered - pressed).count());
}

void BM_XdotoolKeyToAction(benchmark::State& state) {
    const char* args[] = {"xdotool", "key", "--delay", "0", "ctrl+shift+F8", nullptr};
    auto argv = const_cast<char**>(args);
    for (auto _ : state) {
        g_rig->hit = false;
        auto pressed = Clock::now();
        GError* error = nullptr;
        GPid pid = 0;
        if (!g_spawn_async(nullptr, argv, nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                           &pid, &error)) {
            std::fprintf(stderr, "xdotool did not start: %s\n", error ? error->message : "");
            std::exit(1);
        }
        report(state, pressed);
        // The next press starts once this one has released its keys.
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }
}

void BM_XTestKeyToAction(benchmark::State& state) {
    Display* d = g_rig->xtest;
    KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L),
            f8 = XKeysymToKeycode(d, XK_F8);
    for (auto _ : state) {
        g_rig->hit = false;
        XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(d, shift, True, CurrentTime);
        auto pressed = Clock::now();
        XTestFakeKeyEvent(d, f8, True, CurrentTime);
        XFlush(d);
        report(state, pressed);
        XTestFakeKeyEvent(d, f8, False, CurrentTime);
        XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
        XSync(d, False);
    }
}

BENCHMARK(BM_XdotoolKeyToAction)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XTestKeyToAction)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no X display: run this through bench/hotkey_latency.sh\n");
        return 1;
    }
    mark_main_thread();
    Rig rig;
    g_rig = &rig;
    rig.context = build_context();
    rig.app = std::make_unique<Application>(rig.context, platform());
    rig.app->action_targets().toggle_pins_visible = [](Application&) {
        g_rig->entered = Clock::now();
        g_rig->hit = true;
    };
    Shortcuts shortcuts;
    for (auto& t : shortcuts.by_action)
        t.clear();
    shortcuts.by_action[std::size_t(ShortcutAction::PinToggle)] = kShortcut;
    auto registered = register_shortcuts(*rig.app, shortcuts);
    if (!registered || !registered->empty()) {
        std::fprintf(stderr, "cannot register %s\n", kShortcut);
        return 1;
    }
    rig.xtest = XOpenDisplay(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XCloseDisplay(rig.xtest);
    rig.app.reset();
    return 0;
}
