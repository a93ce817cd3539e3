// Screen recording cost: a full 1920x1080 screen repainted at 60 Hz (record_probe.h), recorded at 30 fps with
// system sound and microphone, on an Xvfb and PulseAudio this program starts itself.
// Reports start and stop latency, CPU in cores of the recording process alone (the screen is animated by a
// child process, for us and for the peer alike), delivered frame rate, dropped frames, flash-to-beep drift,
// the mix time included in the stop, PSS, and how long the status and pause calls wait for the recorder's
// queue. Run: build/bench/record_bench [seconds] [static|segments|hevc|ffmpeg|ffmpeg-hevc|ssr]
//   static: the screen does not change (damage skipping should keep CPU at or under 0.1 core);
//   segments: cut every 2 s;
//   hevc: HEVC instead of H.264 (not expected to keep real time at 1080p30 on two cores: see its drops);
//   ffmpeg: the peer, `ffmpeg -f x11grab` with both pulse inputs at the same fps, bit rate, preset and AAC,
//   recording the same animated screen; CPU from the child's rusage, peak RSS from its status;
//   ffmpeg-hevc: the same peer with libx265, the preset, tune and bit rate of our HEVC;
//   ssr: the second peer, simplescreenrecorder from its command line and a settings file.
// KR_REC_OFFSETS=1 prints every flash-to-beep offset (a slope is clock drift, scatter is stamping jitter).
// KR_REC_HOGS=N runs N busy processes beside the recording (a loaded machine); the recorder's run reports its
// peak and final resident memory (the goal for 10 minutes beside a hog: peak at most 200 MB).
#include "proc_memory.h"
#include "record_probe.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

using namespace record_rig;
using nlohmann::json;

namespace {
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// One pixel of the root's middle, to see the animator's first frame.
std::uint32_t frame_at_root(record_rig::Rig& rig) {
    auto* reply = xcb_get_image_reply(
        rig.c, xcb_get_image(rig.c, XCB_IMAGE_FORMAT_Z_PIXMAP, rig.screen->root, 1000, 500, 1, 1, ~0u), nullptr);
    std::uint32_t px = 0;
    if (reply && xcb_get_image_data_length(reply) >= 4)
        std::memcpy(&px, xcb_get_image_data(reply), 4);
    std::free(reply);
    return px & 0xffffff;
}
void print_load() {
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
                    sysconf(_SC_NPROCESSORS_ONLN));
}
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// utime + stime of a process in seconds, from /proc.
double process_cpu(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::atof(f.c_str());
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The second peer: its own screen recorder driven from its command line and a settings file (H.264
// ultrafast, AAC, MP4, the system sound only: it takes one PulseAudio source). CPU is read from /proc over
// the recording, after its start-up.
int ssr_peer(Rig& rig, double seconds) {
    fs::path peer = rig.dir / "ssr.mp4", conf = rig.dir / "ssr.conf";
    std::ofstream(conf) << "[input]\naudio_backend=pulseaudio\naudio_enabled=true\n"
                           "audio_pulseaudio_source=kr_speakers.monitor\nvideo_area=screen\nvideo_frame_rate=30\n"
                           "video_x=0\nvideo_y=0\nvideo_w=1920\nvideo_h=1080\nvideo_record_cursor=true\n"
                           "[output]\nadd_timestamp=false\ncontainer=mp4\nvideo_codec=h264\nvideo_h264_preset=0\n"
                           "video_h264_crf=23\naudio_codec=aac\naudio_kbit_rate=160\nvideo_allow_frame_skipping=true\n"
                           "file=" << peer.string() << "\n[welcome]\nskip_page=true\n";
    fs::path pid_file = rig.dir / "ssr.pid";
    std::string cmd = "echo $$ > " + q(pid_file) + "; exec simplescreenrecorder --settingsfile=" + q(conf) +
                      " --start-hidden --no-systray --start-recording --logfile=" + q(rig.dir / "ssr.log") +
                      " >/dev/null 2>&1";
    FILE* in = popen(cmd.c_str(), "w");
    if (!in)
        return 1;
    long pid = 0;
    poll_until([&] { return (pid = std::atol(run("cat " + q(pid_file) + " 2>/dev/null").c_str())) > 0; });
    // Its start-up (Qt, the first frames) is left out.
    poll_until([&] { return fs::exists(peer) && fs::file_size(peer) > 0; });
    double t0 = now(), c0 = process_cpu(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double c1 = process_cpu(pid), t1 = now();
    long pss = kr::bench::pss_kb(pid);
    std::fputs("record-save\nquit\n", in);
    std::fflush(in);
    pclose(in);
    std::printf("second peer: CPU %.2f cores over %.1f s, PSS %.1f MB\n", (c1 - c0) / (t1 - t0), t1 - t0,
                double(pss) / 1024);
    record_probe::print("second peer", record_probe::read_recording(peer, 30, rig.dir / "animator.log"));
    print_load();
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    std::string mode = argc > 2 ? argv[2] : "";
    Rig rig;
    if (!rig.ready()) {
        std::fprintf(stderr, "no Xvfb or PulseAudio\n");
        return 1;
    }
    // Forked before any thread or library exists here; it opens its own X connection.
    pid_t animator = fork();
    if (animator == 0)
        record_probe::animator(mode != "static", (rig.dir / "animator.log").c_str());
    struct Reap {
        pid_t pid;
        ~Reap() { stop_pid(pid); }
    } reap{animator};
    // CPU hogs, forked before any thread too; they spin until killed.
    std::vector<pid_t> hogs;
    for (long i = 0, n = std::getenv("KR_REC_HOGS") ? std::atol(std::getenv("KR_REC_HOGS")) : 0; i < n; ++i) {
        pid_t hog = fork();
        if (hog == 0)
            for (volatile unsigned long spin = 0;; spin = spin + 1) {
            }
        hogs.push_back(hog);
    }
    struct ReapAll {
        std::vector<pid_t>& pids;
        ~ReapAll() {
            for (pid_t& p : pids)
                if (p > 0) {
                    kill(p, SIGKILL);
                    waitpid(p, nullptr, 0);
                }
        }
    } reap_hogs{hogs};
    if (!hogs.empty())
        std::printf("%zu CPU hogs running\n", hogs.size());
    // Wait for the first painted frame before anything records.
    poll_until([&] {
        std::uint32_t px = frame_at_root(rig), r = px >> 16, g = (px >> 8) & 0xff, b = px & 0xff;
        return g == r + 0x20 && b == r + 0x40;
    });
    // The beep stream's first second holds start-up stalls of the player: record from a steady state.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    record_probe::SinkClock sink_clock("kr_speakers.monitor");
    void* h = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
    auto start = reinterpret_cast<char* (*)(const char*)>(dlsym(h, "cv_rec_start"));
    auto stop = reinterpret_cast<char* (*)()>(dlsym(h, "cv_rec_stop"));
    auto release = reinterpret_cast<void (*)(char*)>(dlsym(h, "cv_media_free"));
    auto status = reinterpret_cast<char* (*)()>(dlsym(h, "cv_rec_status"));
    auto pause = reinterpret_cast<void (*)(std::int32_t)>(dlsym(h, "cv_rec_pause"));
    fs::path file = rig.dir / "bench.mp4";
    json request = {{"kind", "screen"}, {"path", file.string()}, {"x", 0},       {"y", 0},         {"w", 1920},
                    {"h", 1080},        {"sys", true},           {"mic", true},  {"clicks", false}, {"cursor", true},
                    {"hevc", mode == "hevc"},    {"fps", 30}};
    if (mode == "segments")
        request["segment"] = 2;
    if (mode == "ffmpeg" || mode == "ffmpeg-hevc") {
        fs::path peer = rig.dir / "peer.mp4";
        std::string display = std::getenv("DISPLAY");
        std::vector<std::string> args{
            "ffmpeg", "-nostdin", "-v", "error", "-y", "-thread_queue_size", "64", "-f", "x11grab", "-framerate",
            "30", "-video_size", "1920x1080", "-draw_mouse", "1", "-i", display, "-thread_queue_size", "64", "-f",
            "pulse", "-i", "kr_speakers.monitor", "-thread_queue_size", "64", "-f", "pulse", "-i", "kr_mic.monitor",
            "-filter_complex", "[1:a][2:a]amix=inputs=2[a]", "-map", "0:v", "-map", "[a]"};
        // The same encoder, preset, tune and bit rate as ours for each codec.
        std::vector<std::string> video =
            mode == "ffmpeg" ? std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                                        "zerolatency", "-b:v", "6220800"}
                             : std::vector<std::string>{"-c:v", "libx265", "-preset", "ultrafast", "-tune",
                                                        "zerolatency", "-x265-params", "log-level=error:bframes=0",
                                                        "-b:v", "3732480", "-tag:v", "hvc1"};
        args.insert(args.end(), video.begin(), video.end());
        for (const char* a : {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k"})
            args.emplace_back(a);
        args.push_back(peer.string());
        double p0 = now();
        pid_t pid = spawn(args, (rig.dir / "peer.log").string());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        long pss = kr::bench::pss_kb(pid), peak = kr::bench::peak_rss_kb(pid);
        kill(pid, SIGINT);
        rusage u{};
        int st = 0;
        wait4(pid, &st, 0, &u);
        double wall = now() - p0;
        double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        std::string frames = run("ffprobe -v error -select_streams v -count_packets -show_entries "
                                 "stream=nb_read_packets -of csv=p=0 " + q(peer));
        std::printf("ffmpeg x11grab peer%s: CPU %.2f cores over %.1f s, %.1f frames/s written, PSS %.1f MB, "
                    "peak RSS %.1f MB\n",
                    mode == "ffmpeg" ? "" : ", HEVC", cpu / wall, wall, std::atof(frames.c_str()) / seconds,
                    double(pss) / 1024, double(peak) / 1024);
        sink_clock.stop();
        record_probe::print(
            mode == "ffmpeg" ? "ffmpeg x11grab peer" : "ffmpeg x11grab peer, HEVC",
            record_probe::read_recording(peer, 30, rig.dir / "animator.log", sink_clock.ppm()));
        record_probe::print_sink_clock(sink_clock, seconds);
        print_load();
        return 0;
    }
    if (mode == "ssr") {
        int rc = ssr_peer(rig, seconds);
        record_probe::print_sink_clock(sink_clock, seconds);
        return rc;
    }
    double t0 = now(), c0 = cpu_seconds();
    char* r = start(request.dump().c_str());
    double t1 = now();
    std::printf("start: %s in %.1f ms\n", r, (t1 - t0) * 1000);
    release(r);
    double c1 = cpu_seconds();
    // Status reads four times a second, as the program's bar does; a resume (no pause is open) once a second.
    std::vector<double> waits;
    while (now() - t1 < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        double a = now();
        release(status());
        if (waits.size() % 4 == 0)
            pause(0);
        waits.push_back((now() - a) * 1000);
    }
    double c2 = cpu_seconds(), t2 = now();
    long pss = kr::bench::self_pss_kb();
    r = stop();
    double t3 = now();
    json reply = json::parse(r, nullptr, false);
    release(r);
    double frames = 0;
    for (const auto& path : reply.value("paths", json::array({file.string()})))
        frames += std::atof(run("ffprobe -v error -select_streams v -count_packets -show_entries "
                                "stream=nb_read_packets -of csv=p=0 " + q(path.get<std::string>())).c_str());
    double fps = frames / reply.value("duration", 1.0);
    std::printf("recording: %.2f s, %.1f frames/s delivered, CPU %.2f cores while recording\n",
                reply.value("duration", 0.0), fps, (c2 - c1) / (t2 - t1));
    std::printf("stop (finish + mix of %.1f s): %.0f ms; start CPU %.2f s\n", seconds, (t3 - t2) * 1000, c1 - c0);
    std::sort(waits.begin(), waits.end());
    if (!waits.empty())
        std::printf("status/pause wait on the queue: median %.2f ms, max %.2f ms over %zu calls\n",
                    waits[waits.size() / 2], waits.back(), waits.size());
    std::printf("PSS of the recording process: %.1f MB\n", double(pss) / 1024);
    std::printf("RSS of the recording process: peak %.1f MB, final %.1f MB (after the stop)\n",
                double(kr::bench::peak_rss_kb()) / 1024, double(kr::bench::rss_kb()) / 1024);
    std::printf("files: %s\n", reply.value("paths", json::array()).dump().c_str());
    if (mode == "segments")
        file = reply.value("path", file.string());
    std::printf("file: %s, %.1f MB\n", reply.value("ok", false) ? "ok" : reply.dump().c_str(),
                double(fs::file_size(file)) / 1e6);
    if (mode != "segments" && mode != "static" && reply.value("ok", false))
        sink_clock.stop();
    record_probe::print(mode == "hevc" ? "recorder, HEVC" : "recorder",
                        record_probe::read_recording(file, 30, rig.dir / "animator.log", sink_clock.ppm()));
    if (mode != "static" && mode != "segments")
        record_probe::print_sink_clock(sink_clock, seconds);
    print_load();
    return reply.value("ok", false) ? 0 : 1;
}
