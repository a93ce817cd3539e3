#pragma once
// What a recording test needs, started by the test process itself and stopped by PID: an Xvfb of its own
// (the display number chosen by Xvfb), a PulseAudio in a private runtime folder with two null sinks —
// "kr_speakers", the default sink, whose monitor is the system sound, and "kr_mic", whose monitor is the
// default source (the microphone) — and small helpers to draw, move the pointer, click and play tones.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace record_rig {

namespace fs = std::filesystem;

// `drop`: an environment variable the child must not see.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log, const char* drop = nullptr) {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!drop || !std::string_view(*e).starts_with(std::string(drop) + "="))
            env.push_back(*e);
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline void stop_pid(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

template <class F> bool poll_until(F ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

inline std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The numbers in a probe's listing (one a line, or comma-separated), in their order.
inline std::vector<double> numbers_in(const std::string& listing) {
    std::vector<double> v;
    for (const char* s = listing.c_str(); *s;) {
        char* end = nullptr;
        double x = std::strtod(s, &end);
        if (end == s)
            break;
        v.push_back(x);
        s = end;
        while (*s == '\n' || *s == '\r' || *s == ',')
            ++s;
    }
    return v;
}

// A PulseAudio with its runtime folder and socket under `dir`, made the process's server: "kr_speakers" is
// the default sink, whose monitor is the system sound, and the monitor of "kr_mic" the default source (the
// microphone). True once the server lists both.
inline bool start_test_pulse(const fs::path& dir, pid_t& pid, std::string& server) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path socket = dir / "native";
    std::ofstream(dir / "script.pa") << "load-module module-native-protocol-unix socket=" << socket.string()
                                     << " auth-anonymous=1\n"
                                        "load-module module-null-sink sink_name=kr_speakers\n"
                                        "load-module module-null-sink sink_name=kr_mic\n"
                                        "set-default-sink kr_speakers\n"
                                        "set-default-source kr_mic.monitor\n";
    // A runtime folder of its own: a server left by another test would otherwise count as running.
    const std::string runtime = (dir / "run").string();
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
    pid = spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "-F", (dir / "script.pa").string()},
                (dir / "pulse.log").string(),
                // Off the session bus: parallel servers would fight over their bus name and all but one would
                // quit.
                "DBUS_SESSION_BUS_ADDRESS");
    server = "unix:" + socket.string();
    setenv("PULSE_SERVER", server.c_str(), 1);
    return poll_until([&] { return run("pactl info 2>/dev/null").find("kr_mic.monitor") != std::string::npos; });
}

// A null sink idles with 2 s blocks, so a new reader would wait that long for its first data: two
// low-latency readers keep both sinks running in 20 ms blocks, as sound cards do.
inline void keep_sinks_running(const fs::path& dir, std::vector<pid_t>& players) {
    for (const char* source : {"kr_speakers.monitor", "kr_mic.monitor"})
        players.push_back(spawn({"parec", "--latency-msec=20", "-d", source, "/dev/null"},
                                (dir / "parec.log").string()));
}

// The sound server alone, for a test that records on the test desktop's X server.
struct TestSound {
    fs::path dir;
    pid_t pulse = -1;
    std::string server;
    std::vector<pid_t> players;
    bool up = false;

    explicit TestSound(bool sinks_running) {
        char tmpl[] = "/tmp/kr-sound.XXXXXX";
        dir = mkdtemp(tmpl);
        up = start_test_pulse(dir, pulse, server);
        if (sinks_running)
            keep_sinks_running(dir, players);
    }
    ~TestSound() {
        for (pid_t& p : players)
            stop_pid(p);
        stop_pid(pulse);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    TestSound(const TestSound&) = delete;
    TestSound& operator=(const TestSound&) = delete;

    // A 440 Hz tone played for 30 s into `sink`.
    void tone(const std::string& sink) {
        fs::path wav = dir / ("tone-" + sink + ".wav");
        run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -ac 2 " +
            q(wav));
        players.push_back(spawn({"paplay", "-d", sink, wav.string()}, (dir / "paplay.log").string()));
    }
};

struct Rig {
    fs::path dir;
    pid_t xvfb = -1, pulse = -1;
    std::vector<pid_t> players;
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    std::string pulse_server;

    Rig() {
        char tmpl[] = "/tmp/kr-rec.XXXXXX";
        dir = mkdtemp(tmpl);
        start_x();
        start_pulse();
    }
    ~Rig() {
        for (pid_t& p : players)
            stop_pid(p);
        if (c)
            xcb_disconnect(c);
        stop_pid(pulse);
        stop_pid(xvfb);
        std::error_code ec;
        if (!std::getenv("KR_REC_KEEP")) // kept for a look after a failure
            fs::remove_all(dir, ec);
    }

    void start_x() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string fd = std::to_string(fds[1]);
        xvfb = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                     (dir / "xvfb.log").string());
        close(fds[1]);
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n')
            number += ch;
        close(fds[0]);
        setenv("DISPLAY", (":" + number).c_str(), 1);
        poll_until([&] {
            c = xcb_connect(nullptr, nullptr);
            if (c && !xcb_connection_has_error(c))
                return true;
            if (c)
                xcb_disconnect(c);
            c = nullptr;
            return false;
        });
        if (c)
            screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }

    void start_pulse() {
        fs::create_directories(dir / "home");
        setenv("HOME", (dir / "home").c_str(), 1);
        pulse_up = start_test_pulse(dir, pulse, pulse_server);
        keep_sinks_running(dir, players);
        poll_until([&] {
            std::string list = run("pactl list short source-outputs 2>/dev/null");
            return std::count(list.begin(), list.end(), '\n') >= 2;
        });
        base_players = players.size();
    }
    std::size_t base_players = 0;

    bool pulse_up = false;
    bool ready() const { return c && pulse_up && xvfb > 0; }

    // An override-redirect window of one colour (0xRRGGBB).
    xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb) {
        xcb_window_t win = xcb_generate_id(c);
        std::uint32_t values[] = {rgb, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
        // Made by the time it returns: another connection's request on it (a test client selecting its
        // events) could otherwise reach the server first and fail, and the events it waits for never come.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return win;
    }

    void set_colour(xcb_window_t win, std::uint32_t rgb) {
        xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(c, 0, win, 0, 0, 0, 0);
        xcb_flush(c);
    }

    void warp(int x, int y) {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(x),
                            std::int16_t(y), 0);
        xcb_flush(c);
        xcb_discard_reply(c, xcb_get_input_focus(c).sequence);
    }

    void click() {
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c);
    }

    // A tone of `hz` played for 30 s into `sink` (stopped with the rig); its peak is gain / 8.
    void play_tone(int hz, const std::string& sink, int gain = 1) {
        fs::path wav = dir / ("tone" + std::to_string(hz) + "x" + std::to_string(gain) + ".wav");
        run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
            ":sample_rate=48000:duration=30 -af volume=" + std::to_string(gain) + " -ac 2 " + q(wav));
        players.push_back(spawn({"paplay", "-d", sink, wav.string()}, (dir / "paplay.log").string()));
        // Playing once the server lists as many streams as tones were started, and the sink's monitor
        // carries sound: a starved player is listed well before it has buffered enough to start.
        std::size_t want = players.size() - base_players;
        poll_until([&] {
            std::string list = run("pactl list short sink-inputs 2>/dev/null");
            return std::size_t(std::count(list.begin(), list.end(), '\n')) >= want;
        });
        poll_until([&] { return peak_on(sink + ".monitor") > 0.01f; });
    }

    // The peak of 50 ms read from `source` (mono float samples).
    float peak_on(const std::string& source) {
        std::string raw = run("parec --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 -d " +
                              source + " 2>/dev/null | head -c 9600");
        float peak = 0;
        for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
            float v;
            std::memcpy(&v, raw.data() + i, 4);
            peak = std::max(peak, std::abs(v));
        }
        return peak;
    }
};

// Reads the whole video as packed RGB at the given size.
inline std::vector<std::uint8_t> frame_at(const fs::path& file, double seconds, int w, int h) {
    std::string out = run("ffmpeg -nostdin -v error -ss " + std::to_string(seconds) + " -i " + q(file) +
                          " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    if (out.size() != std::size_t(w) * h * 3)
        return {};
    return {out.begin(), out.end()};
}

// Mono float samples of the first audio stream, 48 kHz, mixed to one channel.
inline std::vector<float> audio_of(const fs::path& file, const std::string& map = "0:a:0") {
    std::string out = run("ffmpeg -nostdin -v error -i " + q(file) + " -map " + map +
                          " -ac 1 -ar 48000 -f f32le - 2>/dev/null");
    std::vector<float> s(out.size() / 4);
    std::memcpy(s.data(), out.data(), s.size() * 4);
    return s;
}

// Beep onsets of 48 kHz samples starting at `start` seconds: the first sample louder than 0.1 after half a
// second of quiet.
inline std::vector<double> beep_onsets(const std::vector<float>& s, double start) {
    constexpr std::int64_t rate = 48000;
    std::vector<double> beeps;
    std::int64_t last = -rate;
    for (std::size_t n = 0; n < s.size(); ++n)
        if (std::fabs(s[n]) > 0.1f) {
            if (std::int64_t(n) - last > rate / 2)
                beeps.push_back(start + double(n) / rate);
            last = std::int64_t(n);
        }
    return beeps;
}

// Goertzel power of `hz` over the samples, normalised per sample.
inline double tone_power(const float* s, std::size_t n, double hz) {
    double w = 2 * 3.14159265358979 * hz / 48000, k = 2 * std::cos(w), a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double v = s[i] + k * a - b;
        b = a;
        a = v;
    }
    return (a * a + b * b - k * a * b) / double(n * n);
}

} // namespace record_rig
