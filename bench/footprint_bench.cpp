// The idle cost of a tray program, ours against the tray tools people run all day, measured the same way
// for each: spawn → status icon registered with the panel's watcher (a stand-in owned by this process), then
// after 20 s of idle the PSS and USS of the whole process tree, then wake-ups per second over 30 s (context
// switches of every thread of the tree). Rounds are interleaved; each program runs once untimed first, so
// every timed start finds the state an earlier run left. Medians, with the machine's load, and for each program
// the rounds over the idle budget (it must hold in every round).
// bench/footprint.sh runs it on a private desktop:
//   bash bench/footprint.sh [rounds] [path to kr-desktop]
#include "e2e/harness.h"
#include "proc_memory.h"
#include "tray/testing/bus_client.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace kr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The idle budget of the whole process tree, to hold in every round.
constexpr double kBudgetPss = 120;     // MiB
constexpr double kBudgetUss = 80;      // MiB
constexpr double kBudgetWakeups = 0.1; // per second

struct Peer {
    std::string name;
    std::vector<std::string> argv;
};

std::vector<long> tree_of(long root) {
    std::vector<long> out;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            if (pid <= 0)
                continue;
            for (long p = pid; p > 1; p = bench::parent_of(p))
                if (p == root) {
                    out.push_back(pid);
                    break;
                }
        }
        closedir(proc);
    }
    return out;
}

struct Memory {
    long pss = 0, uss = 0, dirty = 0; // kB
};

// PSS, USS (private clean + dirty) and private dirty of one process. Code pages of a shared library count as
// private when no other process on the machine maps them: the PSS and USS of a WebKit program depend on
// whether other WebKit programs run at the time, its dirty pages do not.
Memory memory_kb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    Memory m;
    while (std::getline(in, line)) {
        char key[64];
        long value = 0;
        if (std::sscanf(line.c_str(), "%63s %ld", key, &value) != 2)
            continue;
        const std::string k = key;
        if (k == "Pss:")
            m.pss = value;
        else if (k == "Private_Clean:")
            m.uss += value;
        else if (k == "Private_Dirty:") {
            m.uss += value;
            m.dirty += value;
        }
    }
    return m;
}

std::string comm_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// WebKit processes on the machine outside the measured tree: they share library pages with ours.
int other_webkit_processes(const std::vector<long>& tree) {
    int n = 0;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            if (pid > 0 && comm_of(pid).starts_with("WebKit") && std::find(tree.begin(), tree.end(), pid) == tree.end())
                ++n;
        }
        closedir(proc);
    }
    return n;
}

// Context switches of every thread of the tree, keyed by thread id so threads that come or go count fairly.
std::map<long, long> switches(long root) {
    std::map<long, long> out;
    for (long pid : tree_of(root)) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* tasks = opendir(dir.c_str());
        if (!tasks)
            continue;
        while (dirent* t = readdir(tasks)) {
            const long tid = std::atol(t->d_name);
            if (tid <= 0)
                continue;
            std::ifstream status(dir + "/" + t->d_name + "/status");
            std::string key;
            long n = 0, sum = 0;
            while (status >> key) {
                if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                    status >> n;
                    sum += n;
                }
                status.ignore(1 << 20, '\n');
            }
            out[tid] = sum;
        }
        closedir(tasks);
    }
    return out;
}

long spawn(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(long pid) {
    kill(-static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == pid)
            break;
        usleep(50'000);
        if (i == 99) {
            kill(-static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
    // Helpers a program leaves in its group (a daemon's server) go with it.
    kill(-static_cast<pid_t>(pid), SIGKILL);
}

struct Sample {
    double icon_ms = -1;
    double pss_mib = 0, uss_mib = 0, dirty_mib = 0, wakeups = 0;
    std::string parts; // per process: name PSS/USS/dirty
    int other_webkit = 0;
    bool exited = false; // ended before it was measured: left out of the medians
};

Sample measure(const Peer& peer, tray_testing::FakeWatcher& watcher, bool timed) {
    Sample s;
    const std::size_t before = watcher.items().size();
    const auto started = Clock::now();
    const long pid = spawn(peer.argv);
    if (e2e::pump_until([&] { return watcher.items().size() > before; }, 30s))
        s.icon_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!timed) {
        e2e::pump_for(5s);
        stop(pid);
        return s;
    }
    e2e::pump_for(20s);
    if (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == pid) {
        s.exited = true;
        return s;
    }
    const auto tree = tree_of(pid);
    for (long p : tree) {
        const Memory m = memory_kb(p);
        s.pss_mib += m.pss / 1024.0;
        s.uss_mib += m.uss / 1024.0;
        s.dirty_mib += m.dirty / 1024.0;
        char part[160];
        std::snprintf(part, sizeof part, "  %s %.0f/%.0f/%.0f", comm_of(p).c_str(), m.pss / 1024.0, m.uss / 1024.0,
                      m.dirty / 1024.0);
        s.parts += part;
    }
    s.other_webkit = other_webkit_processes(tree);
    // The main loop of this process stays quiet while counting, so its own bus traffic adds nothing.
    const auto first = switches(pid);
    sleep(30);
    long woke = 0;
    for (const auto& [tid, n] : switches(pid)) {
        auto it = first.find(tid);
        woke += n - (it == first.end() ? 0 : it->second);
    }
    s.wakeups = woke / 30.0;
    stop(pid);
    return s;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    // More than one build of ours (before and after a change) are measured side by side, named by their folder.
    std::vector<std::string> ours;
    for (int i = 2; i < argc; ++i)
        ours.emplace_back(argv[i]);
    if (ours.empty())
        ours.push_back(std::string(KR_BINARY_DIR) + "/bin/kr-desktop");
    e2e::init_gtk();
    tray_testing::FakeWatcher watcher;
    if (!e2e::pump_until([&] { return watcher.owned(); }, 10s)) {
        std::fprintf(stderr, "cannot own the status-notifier watcher name\n");
        return 1;
    }
    std::vector<Peer> peers;
    for (const auto& path : ours) {
        std::string name = "ours";
        if (ours.size() > 1) {
            const auto dir = path.substr(0, path.rfind('/'));
            name = dir.substr(dir.rfind('/') + 1);
        }
        peers.push_back({name, {path}});
    }
    for (const auto& [name, argv0] : {std::pair{"flameshot", "flameshot"}, std::pair{"copyq", "copyq"}})
        if (std::system(("command -v " + std::string(argv0) + " >/dev/null").c_str()) == 0)
            peers.push_back({name, {argv0}});
        else
            std::printf("%s is not installed: left out\n", name);

    for (const auto& p : peers)
        (void)measure(p, watcher, false);
    std::map<std::string, std::vector<Sample>> samples;
    std::printf("load before: %s\n", load().c_str());
    for (int r = 0; r < rounds; ++r)
        for (const auto& p : peers) {
            Sample s = measure(p, watcher, true);
            if (s.exited) {
                std::printf("round %d %-9s exited before it was measured (load %s)\n", r + 1, p.name.c_str(),
                            load().c_str());
                continue;
            }
            std::printf("round %d %-9s icon %7.1f ms  PSS %6.1f MiB  USS %6.1f MiB  dirty %6.1f MiB  wake-ups %5.2f/s  "
                        "(load %s, other WebKit processes %d)\n   PSS/USS/dirty MiB:%s\n",
                        r + 1, p.name.c_str(), s.icon_ms, s.pss_mib, s.uss_mib, s.dirty_mib, s.wakeups, load().c_str(),
                        s.other_webkit, s.parts.c_str());
            std::fflush(stdout);
            samples[p.name].push_back(s);
        }
    std::printf("\nmedians over %d rounds (load after: %s); idle budget: PSS <= %.0f MiB, USS <= %.0f MiB, <= %.1f "
                "wake-ups/s\n",
                rounds, load().c_str(), kBudgetPss, kBudgetUss, kBudgetWakeups);
    std::printf("%-10s %14s %10s %10s %12s %12s %12s %9s  %s\n", "", "icon (ms)", "PSS (MiB)", "USS (MiB)",
                "dirty (MiB)", "wake-ups/s", "max PSS/USS", "max wake", "rounds over the idle budget");
    for (const auto& p : peers) {
        std::vector<double> icon, pss, uss, dirty, woke;
        if (samples[p.name].empty()) {
            std::printf("%-10s no round measured\n", p.name.c_str());
            continue;
        }
        for (const auto& s : samples[p.name]) {
            if (s.icon_ms >= 0)
                icon.push_back(s.icon_ms);
            pss.push_back(s.pss_mib);
            uss.push_back(s.uss_mib);
            dirty.push_back(s.dirty_mib);
            woke.push_back(s.wakeups);
        }
        // The budget holds in every round or not at all: a median under it says nothing of a machine where no
        // other WebKit program shares the engine's code pages.
        int over_pss = 0, over_uss = 0, over_woke = 0;
        for (const auto& s : samples[p.name]) {
            over_pss += s.pss_mib > kBudgetPss;
            over_uss += s.uss_mib > kBudgetUss;
            over_woke += s.wakeups > kBudgetWakeups + 0.005; // printed with two decimals
        }
        std::printf("%-10s %14.1f %10.1f %10.1f %12.1f %12.2f %6.0f/%-5.0f %9.2f  PSS %d, USS %d, wake-ups %d of %zu\n",
                    p.name.c_str(), median(icon), median(pss), median(uss), median(dirty), median(woke),
                    *std::max_element(pss.begin(), pss.end()), *std::max_element(uss.begin(), uss.end()),
                    *std::max_element(woke.begin(), woke.end()), over_pss, over_uss, over_woke,
                    samples[p.name].size());
    }
    return 0;
}
