// The clipboard watcher on a real X display (run it under scripts/test-session.sh): time from a new clipboard
// owner (the fixture client reports it owns CLIPBOARD) to the clip's row being committed, and the watcher
// thread's voluntary context switches over 5 s without copies.
//   scripts/test-session.sh build/bench/clips_watch_bench [BUILD_DIR]
#include "clips/clips.h"
#include "clips/clip_test_support.h"
#include "platform/linux/linux_platform.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Copies are driven from the main thread while a second thread runs the watcher, and both meet in
// the shared `ClipStore`: the watcher gets it through `WatcherLinks`, the main thread polls its
// row count. Each round spawns one owner process, takes the moment it reports as the start, and
// stops the clock when the count rises. The idle figure comes after the last round, while the
// watcher still runs, and only then is the thread stopped and the owners reaped.
extern char** environ;
using namespace kr;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the kernel's thread id; gives -1 when the status file cannot be read or lacks the line.
// Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line, and 24 is the length of
// the matched key.
long voluntary_switches(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

pid_t spawn_owner(const std::string& exe, const std::string& text, Clock::time_point& owned) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string arg = "UTF8_STRING:=" + text;
    char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Blocks until the fixture writes or exits. With the parent's write end closed above, an exit
    // ends the read instead of hanging it; the bytes themselves are ignored.
    char buf[16];
    (void)!::read(out[0], buf, sizeof buf);
    owned = Clock::now();
    ::close(out[0]);
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    const std::string build = argc > 1 ? argv[1] : "build";
    const std::string exe = build + "/src/clips/clip_owner_fixture";
    cliptest::TempDir tmp;
    ClipCfg cfg;
    cfg.enabled = true;
    cfg.max_days = 0;
    cfg.max_items = 100000;
    auto store = std::make_shared<ClipStore>(tmp.path() / "clips", ClipStore::Hooks{.read_cfg = [cfg] { return cfg; }});
    LinuxPlatform platform;
    std::atomic<bool> stop{false};
    std::atomic<long> tid{0};
    WatcherLinks links{.read_cfg = [cfg] { return cfg; },
                       .paused = [] { return false; },
                       .store = [store] { return store; },
                       .snapshot = [&platform](std::int64_t last) { return platform.snapshot_clipboard(last); },
                       .app_name = [] { return std::string(); },
                       .stop = &stop};
    std::thread watcher([&] {
        // /proc names threads by kernel id, which std::thread does not give. Zero means not
        // started yet, so the main thread waits for it to change.
        tid = static_cast<long>(::syscall(SYS_gettid));
        run_clip_watcher(links);
    });
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> latencies;
    std::vector<pid_t> owners;
    std::int64_t total = 0;
    // The first 5 rounds are warm-up, so without timeouts i = 5 to 54 gives the 50 samples; 60
    // rounds leave room for five misses.
    for (int i = 0; i < 60 && latencies.size() < 50; ++i) {
        Clock::time_point owned;
        owners.push_back(spawn_owner(exe, "latency " + std::to_string(i), owned));
        const auto until = owned + std::chrono::seconds(5);
        while (store->counts().total <= total && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Tells a new row from a timeout; a timed-out round adds no sample.
        if (store->counts().total > total) {
            total = store->counts().total;
            if (i >= 5) latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - owned).count());
        }
    }
    // The percentiles index the sorted list: with 50 samples, p50 is element 25 and p95 element
    // 47.
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty())
        std::printf("owner change -> row committed: p50 %.2f ms, p95 %.2f ms (n=%zu)\n", latencies[latencies.size() / 2],
                    latencies[latencies.size() * 95 / 100], latencies.size());
    const long before = voluntary_switches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("watcher voluntary context switches over 5 s idle: %ld\n", voluntary_switches(tid) - before);
    stop = true;
    // Comes after `stop` is set, so the woken thread finds it already true.
    wake_clip_watcher();
    watcher.join();
    for (pid_t p : owners) {
        ::kill(p, SIGKILL);
        int status;
        ::waitpid(p, &status, 0);
    }
    return 0;
}
