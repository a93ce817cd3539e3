// Conversion jobs of libcvmedia against the ffmpeg command with the same settings, in the same run: wall time,
// CPU time, peak RSS and output size. Each side runs in a child process of its own (RSS and CPU from wait4).
// Also: peak RSS of one job over a 20 s and a 60 s source (it must not grow with the length), and the
// library's load time and PSS.
//   build/bench/convert_bench [work folder [jobs, e.g. "ab" [rounds]]]   (needs the ffmpeg command; takes minutes)
// Jobs are the letters a-d; "r" adds the RSS-over-length and library-load figures (all five by default).
// Each job runs `rounds` times (5 unless given) on both sides; the figures are medians.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The preset every transcode uses (the library's own constant).
constexpr const char* kPreset = "veryfast";

struct Usage {
    double wall = 0, cpu = 0;
    long rss_kib = 0;
    bool ok = false;
};

template <class Child> Usage measure(Child&& child) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0)
        _exit(child());
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Usage u;
    u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    u.rss_kib = ru.ru_maxrss;
    u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return u;
}

Usage run_cli(const std::vector<std::string>& args) {
    return measure([&] {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        execvp(argv[0], argv.data());
        return 127;
    });
}

Usage run_library(const json& job) {
    return measure([&] {
        void* lib = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return 2;
        auto convert = reinterpret_cast<char* (*)(const char*, std::int32_t (*)(void*, double), void*)>(
            dlsym(lib, "cv_media_convert"));
        auto release = reinterpret_cast<void (*)(char*)>(dlsym(lib, "cv_media_free"));
        char* reply = convert(job.dump().c_str(), +[](void*, double) -> std::int32_t { return 1; }, nullptr);
        bool ok = json::parse(reply)["ok"] == true;
        if (!ok)
            std::fprintf(stderr, "library: %s\n", reply);
        release(reply);
        return ok ? 0 : 1;
    });
}

json job(const fs::path& in, const fs::path& out, const std::string& format) {
    return {{"input", in.string()}, {"output", out.string()}, {"format", format}, {"height", 0},
            {"quality", "medium"},  {"mute", false},          {"start", 0},       {"end", 0},
            {"gifWidth", 0},        {"gifFps", 10}};
}

// Wall and CPU time: each its median; peak RSS: the highest; ok only when every run was.
Usage median(std::vector<Usage> v) {
    auto mid = [&](auto field) {
        std::vector<double> x;
        for (const auto& u : v)
            x.push_back(static_cast<double>(u.*field));
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    Usage m;
    m.wall = mid(&Usage::wall);
    m.cpu = mid(&Usage::cpu);
    for (const auto& u : v)
        m.rss_kib = std::max(m.rss_kib, u.rss_kib);
    m.ok = std::all_of(v.begin(), v.end(), [](const Usage& u) { return u.ok; });
    return m;
}

// The 1-minute load average, recorded beside every figure.
double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

double mib(long kib) {
    return kib / 1024.0;
}

long pss_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kr-convert-bench";
    fs::create_directories(dir);
    fs::path src = dir / "source60.mp4", src20 = dir / "source20.mp4";
    if (!fs::exists(src)) {
        std::printf("making the 60 s 1080p30 source...\n");
        std::fflush(stdout);
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 "
                          "-f lavfi -i sine=frequency=440:duration=60 -c:v libx264 -preset veryfast -b:v 8M "
                          "-pix_fmt yuv420p -c:a aac -b:a 160k -shortest '" +
                          src.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            return 1;
    }
    if (!fs::exists(src20)) {
        std::string cmd = "ffmpeg -nostdin -v error -y -i '" + src.string() + "' -t 20 -c copy '" +
                          src20.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            return 1;
    }

    struct Row {
        const char* name;
        json ours;
        std::vector<std::string> cli;
        double limit;
        std::vector<std::string> cli_first = {}; // a first pass of the command, counted in its time
    };
    auto out = [&](const char* n) { return (dir / n).string(); };
    const std::string s = src.string();
    const std::string picture =
        "scale=w='min(iw,480)':h='min(ih,1920)':force_original_aspect_ratio=decrease:flags=bicubic";
    std::vector<Row> rows = {
        {"(a) mp4 720p medium",
         [&] {
             json j = job(src, out("a_lib.mp4"), "mp4");
             j["height"] = 720;
             return j;
         }(),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s, "-vf", "scale=1280:720:flags=bicubic", "-c:v",
          "libx264", "-preset", kPreset, "-profile:v", "high", "-pix_fmt", "yuv420p", "-b:v", "1935360",
          "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "44100", "-movflags", "+faststart",
          out("a_cli.mp4")},
         1.10},
        {"(b) hevc 1080p medium",
         job(src, out("b_lib.mp4"), "hevc"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s, "-c:v", "libx265", "-preset", kPreset,
          "-x265-params", "log-level=error", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-b:v", "2612736",
          "-c:a", "aac", "-b:a", "160k", "-ac", "2", "-ar", "44100", "-movflags", "+faststart",
          out("b_cli.mp4")},
         1.10},
        {"(c) gif 480px 10fps 10s",
         [&] {
             json j = job(src, out("c_lib.gif"), "gif");
             j["gifWidth"] = 480;
             j["gifFps"] = 10;
             j["end"] = 10;
             return j;
         }(),
         // The same two passes: the range's palette, then the frames mapped onto it.
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-t", "10", "-i", s, "-i", out("c_palette.png"), "-lavfi",
          "[0:v]fps=10," + picture + "[x];[x][1:v]paletteuse", "-loop", "0", out("c_cli.gif")},
         1.25,
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-t", "10", "-i", s, "-vf",
          "fps=10," + picture + ",palettegen", out("c_palette.png")}},
        {"(d) m4a (AAC copied)",
         job(src, out("d_lib.m4a"), "m4a"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s, "-vn", "-c:a", "copy", "-movflags", "+faststart",
          out("d_cli.m4a")},
         1.10},
    };

    std::printf("%-26s %9s %9s %9s %10s | %9s %9s %9s %10s | %6s %6s\n", "job", "wall s", "cpu s", "rss MiB",
                "size KiB", "cli wall", "cli cpu", "cli rss", "cli KiB", "time x", "size x");
    const std::string only = argc > 2 ? argv[2] : "abcdr";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    for (auto& r : rows) {
        if (only.find(r.name[1]) == std::string::npos)
            continue;
        auto run_peer = [&] {
            if (r.cli_first.empty())
                return run_cli(r.cli);
            Usage first = run_cli(r.cli_first);
            Usage second = run_cli(r.cli);
            Usage both;
            both.wall = first.wall + second.wall;
            both.cpu = first.cpu + second.cpu;
            both.rss_kib = std::max(first.rss_kib, second.rss_kib);
            both.ok = first.ok && second.ok;
            return both;
        };
        // Load on a shared machine drifts over minutes: rounds alternate which side goes first, and the time
        // ratio is taken per round (both sides under about the same load), then its median and range.
        // Sub-second jobs are mostly process start and library loading: at least 7 rounds.
        const double load_before = load_average();
        std::vector<Usage> libs, clis;
        std::vector<double> ratios;
        for (int i = 0; i < rounds || (i < 7 && !libs.empty() && libs.front().wall < 2); ++i) {
            Usage l, c;
            if (i % 2 == 0) {
                l = run_library(r.ours);
                c = run_peer();
            } else {
                c = run_peer();
                l = run_library(r.ours);
            }
            libs.push_back(l);
            clis.push_back(c);
            ratios.push_back(l.wall / c.wall);
            if (rounds > 1)
                std::printf("  round %d: ours %.2f s (cpu %.2f), command %.2f s (cpu %.2f), %.2fx, load %.1f\n",
                            i + 1, l.wall, l.cpu, c.wall, c.cpu, l.wall / c.wall, load_average());
            std::fflush(stdout); // a run cut short still shows its rounds
        }
        Usage lib = median(libs), cli = median(clis);
        std::sort(ratios.begin(), ratios.end());
        const double ratio = ratios[ratios.size() / 2];
        auto size = [](const std::string& p) {
            std::error_code ec;
            auto n = fs::file_size(p, ec);
            return ec ? 0.0 : n / 1024.0;
        };
        double ls = size(r.ours["output"]), cs = size(r.cli.back());
        std::printf("%-26s %9.2f %9.2f %9.1f %10.0f | %9.2f %9.2f %9.1f %10.0f | %6.2f %6.2f %s%s\n", r.name,
                    lib.wall, lib.cpu, mib(lib.rss_kib), ls, cli.wall, cli.cpu, mib(cli.rss_kib), cs, ratio,
                    cs > 0 ? ls / cs : 0, lib.ok && cli.ok ? "" : "FAILED ",
                    ratio <= r.limit ? "" : "(over the time target)");
        if (ratios.size() > 1)
            std::printf("  %zu rounds: time ratio median %.2f, range %.2f-%.2f; cpu ratio %.2f; load %.1f -> %.1f\n",
                        ratios.size(), ratio, ratios.front(), ratios.back(), lib.cpu / cli.cpu, load_before,
                        load_average());
        std::fflush(stdout);
    }

    if (only.find('r') == std::string::npos)
        return 0;
    // Peak RSS over the source's length: jobs (a) and (c) over the whole 20 s and 60 s sources.
    for (int k : {0, 2}) {
        json short_job = rows[k].ours, long_job = rows[k].ours;
        short_job["input"] = src20.string();
        short_job["end"] = 0;
        long_job["end"] = 0;
        short_job["output"] = out(k == 0 ? "rss20.mp4" : "rss20.gif");
        long_job["output"] = out(k == 0 ? "rss60.mp4" : "rss60.gif");
        Usage u20 = run_library(short_job), u60 = run_library(long_job);
        std::printf("peak RSS of %.3s over the whole source: 20 s %.1f MiB, 60 s %.1f MiB\n", rows[k].name,
                    mib(u20.rss_kib), mib(u60.rss_kib));
    }

    // Library load: dlopen time and PSS added, median of 5 fresh processes.
    std::vector<double> ms, pss;
    for (int i = 0; i < 5; ++i) {
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        pid_t pid = fork();
        if (pid == 0) {
            long before = pss_kib();
            auto t0 = std::chrono::steady_clock::now();
            void* h = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
            double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            double out2[2] = {h ? took : -1, static_cast<double>(pss_kib() - before)};
            (void)!write(fds[1], out2, sizeof out2);
            _exit(0);
        }
        double got[2] = {};
        close(fds[1]);
        (void)!read(fds[0], got, sizeof got);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        ms.push_back(got[0]);
        pss.push_back(got[1]);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(pss.begin(), pss.end());
    std::printf("library load: %.1f ms, +%.1f MiB PSS (median of 5)\n", ms[2], pss[2] / 1024);
    return 0;
}
