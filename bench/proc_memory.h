// Memory readings for the benchmarks. PSS counts shared library pages once, so a process tree adds up fairly.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kr::bench {

// PSS of one process in kB; 0 when it has gone or cannot be read.
inline long pss_kb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

inline long self_pss_kb() { return pss_kb(getpid()); }

inline long parent_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    char state;
    long ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
        return 0;
    return ppid;
}

// `root` and every process below it (for a program using WebKit: its web and network processes).
inline std::vector<long> tree_of(long root) {
    std::vector<long> out;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            if (pid <= 0)
                continue;
            for (long p = pid; p > 1; p = parent_of(p))
                if (p == root) {
                    out.push_back(pid);
                    break;
                }
        }
        closedir(proc);
    }
    return out;
}

// This process and every process below it.
inline long tree_pss_kb() {
    long total = 0;
    for (long pid : tree_of(getpid()))
        total += pss_kb(pid);
    return total;
}

struct Memory {
    long pss = 0, uss = 0, dirty = 0; // kB
};

// PSS, USS (private clean + dirty) and private dirty of one process. Code pages of a shared library count as
// private when no other process on the machine maps them: the PSS and USS of a WebKit program depend on
// whether other WebKit programs run at the time, its dirty pages do not.
inline Memory memory_kb(long pid) {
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

inline std::string comm_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// WebKit processes on the machine outside the measured tree: they share library pages with ours.
inline int other_webkit_processes(const std::vector<long>& tree) {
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

// A field of /proc/<pid>/status (this process by default) in kB, -1 when unreadable.
inline long status_kb(const char* field, long pid = 0) {
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key))
            return std::stol(line.substr(key.size()));
    return -1;
}
// Resident set of this process in kB, -1 when unreadable.
inline long rss_kb() { return status_kb("VmRSS"); }
// The most this process (or `pid`) has had resident since it started, in kB.
inline long peak_rss_kb(long pid = 0) { return status_kb("VmHWM", pid); }

}  // namespace kr::bench
