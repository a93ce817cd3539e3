// Start-up time: from the process start to the set-up hook done (status icon built, shortcuts registered,
// panel and dot windows created), and to those two pre-created windows having loaded their pages. Median over
// runs, each a fresh process. Run it on a desktop:
//   bash scripts/test-session.sh build/bench/startup_bench [runs]
#include "e2e/harness.h"
#include "lib/setup.h"
#include "tray/tray.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    init_gtk();
    AppContext ctx = build_context();
    Application app(ctx, platform());
    if (!app.install_commands()) return 2;
    if (!setup(app, {"--autostart"})) return 3;
    double setup_done = now_ms() - spawned_at;
    bool loaded = pump_until(
        [&] {
            for (const char* label : {"panel", "dot"}) {
                HostWindow* w = app.host().find(label);
                if (!w || webkit_web_view_is_loading(w->web_view())) return false;
            }
            return true;
        },
        std::chrono::seconds(30));
    double windows_ready = now_ms() - spawned_at;
    double out[2] = {setup_done, loaded ? windows_ready : -1};
    if (write(fd, out, sizeof out) != sizeof out) return 4;
    destroy_tray();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]), std::atof(argv[3]));
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;

    // A later run: the store exists, so nothing opens at start.
    std::filesystem::create_directories(app_data_dir());
    std::ofstream(app_data_dir() / "settings.json") << "{}";

    std::vector<double> setup_times, ready_times;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        double t0 = now_ms();
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]), at = std::to_string(t0);
            execl("/proc/self/exe", argv[0], "--child", fd.c_str(), at.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        double times[2] = {-1, -1};
        ssize_t got = read(fds[0], times, sizeof times);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got != sizeof times) {
            std::fprintf(stderr, "run %d failed (status %d)\n", i, status);
            return 1;
        }
        setup_times.push_back(times[0]);
        ready_times.push_back(times[1]);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("start-up over %d runs: process start to set-up hook done (icon, shortcuts, windows created) "
                "median %.0f ms; to the pre-created panel and dot windows loaded median %.0f ms\n",
                runs, median(setup_times), median(ready_times));
    return 0;
}
