// Start-up time: from the process start to the set-up hook done (status icon built, shortcuts registered,
// the windows made at start created), and to every window made at start having loaded its page. Median over
// runs, each a fresh process, with the build tree's media library and without it (the file is set aside
// during those runs and put back after; a run that was interrupted is repaired at the next start), plus
// the program's idle PSS in both cases. Run it on a desktop (not beside tests that need the library):
//   bash scripts/test-session.sh build/bench/startup_bench [runs]
// With --icon, the program itself and CopyQ are started in turn, each time from a fresh process, and timed
// from the spawn to the status icon's registration with the panel's watcher (a stand-in owned here); each is
// started once untimed first. Other builds of ours (before and after a change) can be named after the runs:
//   bash scripts/test-session.sh build/bench/startup_bench --icon [runs] [kr-desktop...]
#include "e2e/harness.h"
#include "proc_memory.h"
#include "lib/setup.h"
#include "platform/linux/libraries.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Child: starts like the program does (a later run, at login) and writes two times to the pipe.
int child(int fd, double spawned_at) {
    start_loading_media_library(); // as the program's run() does first
    init_gtk();
    AppContext ctx = build_context();
    Application app(ctx, platform());
    if (!app.install_commands()) return 2;
    if (!setup(app, {"--autostart"})) return 3;
    double setup_done = now_ms() - spawned_at;
    bool loaded = pump_until(
        [&] {
            for (const auto& label : app.host().labels()) {
                HostWindow* w = app.host().find(label);
                if (!w || webkit_web_view_is_loading(w->web_view())) return false;
            }
            return true;
        },
        std::chrono::seconds(30));
    double windows_ready = now_ms() - spawned_at;
    pump_for(std::chrono::seconds(1));
    double out[4] = {setup_done, loaded ? windows_ready : -1, load_media_library() ? 1.0 : 0.0,
                     static_cast<double>(kr::bench::self_pss_kb())};
    if (write(fd, out, sizeof out) != sizeof out) return 4;
    destroy_tray();
    return 0;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
}

std::string load_now() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// Spawn → registration with the watcher, in ms (-1 when none came in 30 s); the program is stopped after.
double icon_once(tray_testing::FakeWatcher& watcher, const std::string& program) {
    const std::size_t before = watcher.items().size();
    const double t0 = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        execlp(program.c_str(), program.c_str(), nullptr);
        _exit(127);
    }
    const bool seen = pump_until([&] { return watcher.items().size() > before; }, std::chrono::seconds(30));
    const double took = now_ms() - t0;
    // Settled a little (a later start finds what this one wrote), then stopped with everything it started.
    pump_for(std::chrono::seconds(2));
    kill(-pid, SIGTERM);
    if (!pump_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(5))) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    kill(-pid, SIGKILL);
    return seen ? took : -1;
}

int icon_times(int runs, std::vector<std::string> programs) {
    if (programs.empty()) programs.push_back(std::string(KR_BINARY_DIR) + "/bin/kr-desktop");
    if (std::system("command -v copyq >/dev/null") == 0) programs.push_back("copyq");
    init_gtk();
    tray_testing::FakeWatcher watcher;
    if (!pump_until([&] { return watcher.owned(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "cannot own the status-notifier watcher name\n");
        return 1;
    }
    for (const auto& p : programs) (void)icon_once(watcher, p);
    std::vector<std::vector<double>> times(programs.size());
    std::printf("load before: %s\n", load_now().c_str());
    for (int r = 0; r < runs; ++r)
        for (std::size_t i = 0; i < programs.size(); ++i) {
            const double ms = icon_once(watcher, programs[i]);
            std::printf("run %d %-40s icon %7.1f ms (load %s)\n", r + 1, programs[i].c_str(), ms, load_now().c_str());
            if (ms >= 0) times[i].push_back(ms);
        }
    std::printf("spawn to status icon registered, median over %d runs (load after %s):\n", runs, load_now().c_str());
    for (std::size_t i = 0; i < programs.size(); ++i)
        std::printf("  %-40s %7.1f ms\n", programs[i].c_str(), median_of(times[i]));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]), std::atof(argv[3]));
    if (argc > 1 && std::strcmp(argv[1], "--icon") == 0)
        return icon_times(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7,
                          std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;

    // A later run: the store exists, so nothing opens at start.
    std::filesystem::create_directories(app_data_dir());
    std::ofstream(app_data_dir() / "settings.json") << "{}";

    const std::filesystem::path media = std::filesystem::path(KR_BINARY_DIR) / "lib" / "libcvmedia.so";
    const std::filesystem::path aside = media.string() + ".aside";
    std::error_code ec;
    if (!std::filesystem::exists(media) && std::filesystem::exists(aside)) std::filesystem::rename(aside, media, ec);

    struct Times {
        std::vector<double> setup, ready, pss;
    } with, without;
    auto run_once = [&](Times& into, bool expect_media) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        double t0 = now_ms();
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]), at = std::to_string(t0);
            execl("/proc/self/exe", argv[0], "--child", fd.c_str(), at.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        double times[4] = {-1, -1, -1, -1};
        ssize_t got = read(fds[0], times, sizeof times);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got != sizeof times || (times[2] == 1.0) != expect_media) {
            std::fprintf(stderr, "run failed (status %d, media %g)\n", status, times[2]);
            return false;
        }
        into.setup.push_back(times[0]);
        into.ready.push_back(times[1]);
        into.pss.push_back(times[3]);
        return true;
    };
    bool have_media = std::filesystem::exists(media);
    for (int i = 0; i < runs; ++i) {
        if (have_media && !run_once(with, true)) return 1;
        if (have_media) std::filesystem::rename(media, aside);
        bool ok = run_once(without, false);
        if (have_media) std::filesystem::rename(aside, media);
        if (!ok) return 1;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[v.size() / 2];
    };
    std::printf("start-up over %d runs without the media library: process start to set-up hook done (icon, "
                "shortcuts, windows created) median %.0f ms; to the windows made at start loaded median "
                "%.0f ms; idle PSS %.1f MiB\n",
                runs, median(without.setup), median(without.ready), median(without.pss) / 1024);
    if (have_media)
        std::printf("with the media library: set-up done median %.0f ms (%+.0f), windows loaded median %.0f ms "
                    "(%+.0f), idle PSS %.1f MiB (%+.1f) (target <= +50 ms, <= +10 MiB)\n",
                    median(with.setup), median(with.setup) - median(without.setup), median(with.ready),
                    median(with.ready) - median(without.ready), median(with.pss) / 1024,
                    (median(with.pss) - median(without.pss)) / 1024);
    return 0;
}
