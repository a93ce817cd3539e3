// The recording benchmark's input and its reading of the result.
// Input: a separate process (so no recorder is charged for it) repaints the whole screen at 60 Hz with a
// 16-bit frame counter in the top-left strip, and once a second shows a white square for 100 ms while a
// 50 ms beep starts in the default sink. Both come from the same start, so beep j belongs to frame 60 j.
// Reading: dropped frames = 1 - distinct counters / (fps x duration); drift = max - min of the offsets
// from each flash to its beep.
#pragma once

#include "testing/record_rig.h"

#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace record_probe {

using namespace record_rig;

constexpr int kBits = 16, kCell = 32;        // counter cells along the top edge
constexpr int kSquareY = 32, kSquare = 64;   // the flash square below them
constexpr int kStripW = kBits * kCell, kStripH = kSquareY + kSquare;
constexpr int kRate = 48000;

// The frames around each flash are logged here: "start <ns>" (the animator's first frame, monotonic), then
// "<counter> <server ms>", the X server's time once it had drawn that frame. Under load the animator and the
// server are late too, and a flash drawn late is late for every recorder: that much of the drift is the
// input's.
constexpr int kLogged = 8; // frames from each flash's start

// Runs in the child until killed. `animate` false: the counter and square are drawn once (static screen).
[[noreturn]] inline void animator(bool animate, const char* log_path = nullptr) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c))
        _exit(2);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t win = xcb_generate_id(c);
    std::uint32_t values[] = {0x204060, 1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    FILE* log = animate && log_path ? std::fopen(log_path, "w") : nullptr;
    std::deque<std::uint32_t> pending; // frames whose property change awaits its event
    xcb_map_window(c, win);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    auto fill = [&](std::uint32_t rgb, int x, int y, int w, int h) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
        xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
        xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    };
    // The beeps: a continuous stream, so its sample clock stays tied to the sink's, with a second buffered in
    // the server: an underrun on a loaded machine would move every later beep and read as drift.
    FILE* pcm = animate ? popen("pacat --raw --format=s16le --rate=48000 --channels=1 --latency-msec=1000 "
                                "-d kr_speakers",
                                "w")
                        : nullptr;
    auto t0 = std::chrono::steady_clock::now();
    if (log) {
        std::setvbuf(log, nullptr, _IOLBF, 0);
        std::fprintf(
            log, "start %lld\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()));
    }
    if (pcm)
        std::thread([pcm] {
            std::vector<std::int16_t> block(480);
            for (std::int64_t n = 0;; n += std::int64_t(block.size())) {
                for (std::size_t i = 0; i < block.size(); ++i) {
                    std::int64_t at = (n + std::int64_t(i)) % kRate;
                    block[i] = at < kRate / 20 ? std::int16_t(20000 * std::sin(2 * M_PI * 1000.0 * double(at) / kRate))
                                               : 0;
                }
                if (fwrite(block.data(), 2, block.size(), pcm) != block.size())
                    _exit(3);
            }
        }).detach();
    for (std::uint32_t i = 0;; ++i) {
        fill(0x204060 + (i % 64) * 0x010101, 0, 0, s->width_in_pixels, s->height_in_pixels);
        for (int b = 0; b < kBits; ++b)
            fill((i >> b) & 1 ? 0xffffff : 0x000000, b * kCell, 0, kCell, kCell);
        fill(i % 60 < 6 ? 0xffffff : 0x000000, 0, kSquareY, kSquare, kSquare);
        if (log && i % 60 < kLogged) {
            // Its notify carries the server's time once the fills before it were drawn.
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                                nullptr);
            pending.push_back(i);
        }
        xcb_flush(c);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && !pending.empty()) {
                std::fprintf(log, "%u %u\n", pending.front(),
                             reinterpret_cast<xcb_property_notify_event_t*>(ev)->time);
                pending.pop_front();
            }
            std::free(ev);
        }
        if (!animate) {
            xcb_discard_reply(c, xcb_get_input_focus(c).sequence);
            pause();
        }
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000LL * (i + 1) / 60));
    }
}

struct Reading {
    double duration = 0;     // of the video stream
    std::size_t frames = 0, distinct = 0;
    double dropped = 0;      // share of expected frames without a new counter
    std::size_t pairs = 0;   // flash-beep pairs found
    double drift_ms = 0;     // max - min offset
    double first = 0, span = 0; // of the video's stamps
    std::size_t gaps = 0;    // stamps more than 1.5 intervals apart
    // With the animator's log: the offsets less the lateness of each flash's frame on screen (what the
    // recorder alone moves), and the largest such lateness.
    std::size_t net_pairs = 0;
    double net_drift_ms = 0, input_late_ms = 0;
};

// The animator's log: frame counter (low 16 bits) to how late the server drew it against its schedule, in s.
inline std::map<std::uint32_t, double> input_lateness(const fs::path& log_path) {
    std::map<std::uint32_t, double> late;
    std::ifstream in(log_path);
    std::string word;
    long long start = 0;
    if (!(in >> word >> start) || word != "start")
        return late;
    const auto start_ms = std::uint32_t(start / 1'000'000);
    std::uint32_t i = 0, server = 0;
    while (in >> i >> server) {
        const double drawn = double(start / 1'000'000) + double(std::int32_t(server - start_ms));
        const double due = double(start) / 1e6 + double(i) * 1000.0 / 60;
        late[i & 0xffff] = (drawn - due) / 1000;
    }
    return late;
}

inline double probe_number(const fs::path& file, const std::string& what) {
    return std::atof(run("ffprobe -v error " + what + " -of csv=p=0 " + q(file)).c_str());
}

// `sink_ppm`: the sink's clock against the monotonic one (NaN: unknown); the beeps slide with it.
inline Reading read_recording(const fs::path& file, int fps, const fs::path& log_path = {},
                              double sink_ppm = NAN) {
    Reading r;
    std::vector<double> pts =
        numbers_in(run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " + q(file)));
    std::sort(pts.begin(), pts.end());
    double audio_start = probe_number(file, "-select_streams a:0 -show_entries stream=start_time");
    r.duration = probe_number(file, "-show_entries format=duration");
    if (!pts.empty()) {
        r.first = pts.front();
        r.span = pts.back() - pts.front() + 1.0 / fps;
        for (std::size_t i = 1; i < pts.size(); ++i)
            r.gaps += pts[i] - pts[i - 1] > 1.5 / fps;
    }
    std::set<std::uint32_t> seen;
    std::vector<double> flashes; // video time of each flash's start, from the counter of its first frame
    std::vector<std::uint32_t> flash_counters;
    FILE* p = popen(("ffmpeg -nostdin -v error -i " + q(file) +
                     " -map 0:v:0 -fps_mode passthrough -vf crop=" + std::to_string(kStripW) + ":" +
                     std::to_string(kStripH) + ":0:0,format=gray -f rawvideo - 2>/dev/null")
                        .c_str(),
                    "r");
    std::vector<std::uint8_t> f(std::size_t(kStripW) * kStripH);
    auto mean = [&](int cx, int cy) {
        int sum = 0;
        for (int y = cy - 4; y < cy + 4; ++y)
            for (int x = cx - 4; x < cx + 4; ++x)
                sum += f[std::size_t(y) * kStripW + x];
        return sum / 64;
    };
    bool lit = false;
    // KR_REC_COUNTERS=file: each frame's time and counter, to tell where frames went missing.
    FILE* counters_log = std::getenv("KR_REC_COUNTERS") ? std::fopen(std::getenv("KR_REC_COUNTERS"), "w") : nullptr;
    while (p && fread(f.data(), 1, f.size(), p) == f.size()) {
        std::uint32_t counter = 0;
        for (int b = 0; b < kBits; ++b)
            counter |= std::uint32_t(mean(b * kCell + kCell / 2, kCell / 2) > 128) << b;
        bool flash = mean(kSquare / 2, kSquareY + kSquare / 2) > 128;
        if (flash && !lit && r.frames < pts.size() && counter % 60 < 6) {
            flashes.push_back(pts[r.frames] - double(counter % 60) / 60);
            flash_counters.push_back(counter);
        }
        lit = flash;
        if (counters_log)
            std::fprintf(counters_log, "%.6f %u\n", r.frames < pts.size() ? pts[r.frames] : -1.0, counter);
        seen.insert(counter);
        ++r.frames;
    }
    if (p)
        pclose(p);
    if (counters_log)
        std::fclose(counters_log);
    r.distinct = seen.size();
    r.dropped = r.duration > 0 ? 1 - double(r.distinct) / (fps * r.duration) : 1;
    // Beep onsets: the first loud sample after half a second of quiet.
    std::vector<double> beeps = beep_onsets(audio_of(file), audio_start);
    std::vector<double> offsets, paired; // paired: the flash of each offset
    std::vector<std::uint32_t> counters;
    for (std::size_t n = 0; n < flashes.size(); ++n) {
        const double v = flashes[n];
        auto it = std::lower_bound(beeps.begin(), beeps.end(), v);
        double best = 1e9;
        if (it != beeps.end())
            best = *it - v;
        if (it != beeps.begin() && std::fabs(*(it - 1) - v) < std::fabs(best))
            best = *(it - 1) - v;
        if (std::fabs(best) < 1) {
            offsets.push_back(best);
            paired.push_back(v);
            counters.push_back(flash_counters[n]);
        }
    }
    if (offsets.empty())
        return r;
    // Beeps are 1 s apart: fold each offset to within half a second of the median so pairing never flips.
    std::vector<double> sorted = offsets;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    double median = sorted[sorted.size() / 2];
    for (double& o : offsets)
        o = median + std::remainder(o - median, 1.0);
    // With each offset its flash's time in the file: the flashes are a second apart on the animator's clock,
    // so their own slope tells a screen falling behind from sound sliding. A frame drawn late by the animator
    // and the server moves its flash for any recorder, and a sink running off the monotonic clock moves its
    // beeps: net of both, the offsets are the recorder's.
    const auto late = log_path.empty() ? std::map<std::uint32_t, double>{} : input_lateness(log_path);
    std::vector<double> net;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        auto it = late.find(counters[i]);
        if (it != late.end()) {
            net.push_back(offsets[i] + it->second + (std::isnan(sink_ppm) ? 0 : sink_ppm * 1e-6 * paired[i]));
            r.input_late_ms = std::max(r.input_late_ms, it->second * 1000);
        }
        if (std::getenv("KR_REC_OFFSETS"))
            std::fprintf(stderr, "offset %.1f ms flash %.4f s counter %u drawn late %.1f ms\n",
                         offsets[i] * 1000, paired[i], counters[i],
                         it != late.end() ? it->second * 1000 : NAN);
    }
    if (!net.empty()) {
        auto [nlo, nhi] = std::minmax_element(net.begin(), net.end());
        r.net_pairs = net.size();
        r.net_drift_ms = (*nhi - *nlo) * 1000;
    }
    auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    r.pairs = offsets.size();
    r.drift_ms = (*hi - *lo) * 1000;
    return r;
}

// The system sink's own clock against the monotonic one, read as a separate client: the monitor's samples are
// counted as they arrive, and the lowest arrival of each second against its count is fitted with a line. The
// beeps are played on this clock and the flashes drawn on the monotonic one, so a sink running off it moves
// the beeps against the flashes by itself, for every recorder: that much of the drift is the input's.
class SinkClock {
public:
    explicit SinkClock(const char* source) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
        pa_buffer_attr attr{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1),
                            std::uint32_t(kRate / 50 * 2)};
        int err = 0;
        m_s = pa_simple_new(nullptr, "sink clock", PA_STREAM_RECORD, source, "sink clock", &spec, nullptr, &attr,
                            &err);
        if (m_s)
            m_thread = std::thread([this] { run(); });
    }
    ~SinkClock() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_s)
            pa_simple_free(m_s);
        m_s = nullptr;
    }
    // Parts per million the sink runs fast (positive) against the monotonic clock; NaN without a reading.
    double ppm() const {
        // The first seconds hold the stream's start-up.
        std::vector<std::pair<double, double>> p(m_lows.begin() + std::min<std::size_t>(5, m_lows.size()),
                                                 m_lows.end());
        if (p.size() < 10)
            return NAN;
        double mx = 0, my = 0;
        for (auto [x, y] : p) {
            mx += x;
            my += y;
        }
        mx /= double(p.size());
        my /= double(p.size());
        double sxx = 0, sxy = 0;
        for (auto [x, y] : p) {
            sxx += (x - mx) * (x - mx);
            sxy += (x - mx) * (y - my);
        }
        return -sxy / sxx * 1e6; // seconds of arrival lag per second of samples
    }

private:
    void run() {
        std::vector<std::int16_t> block(kRate / 50);
        std::int64_t count = 0, bucket = -1;
        double low = 0;
        while (!m_stop) {
            int err = 0;
            if (pa_simple_read(m_s, block.data(), block.size() * 2, &err) < 0)
                return;
            count += std::int64_t(block.size());
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            if (m_start < 0)
                m_start = t;
            double x = double(count) / kRate, y = (t - m_start) - x;
            if (count / kRate != bucket) {
                if (bucket >= 0)
                    m_lows.emplace_back(m_low_x, low);
                bucket = count / kRate;
                low = y;
                m_low_x = x;
            } else if (y < low) {
                low = y;
                m_low_x = x;
            }
        }
    }
    pa_simple* m_s = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    double m_start = -1, m_low_x = 0;
    std::vector<std::pair<double, double>> m_lows;
};

inline void print_sink_clock(SinkClock& clock, double seconds) {
    clock.stop();
    double ppm = clock.ppm();
    if (!std::isnan(ppm))
        std::printf("system sink's clock against the monotonic one: %+.1f ppm, which alone moves the beeps %+.1f ms "
                    "against the flashes over %.0f s\n",
                    ppm, -ppm * seconds / 1000, seconds);
}

inline void print(const char* who, const Reading& r) {
    std::printf("%s: %zu frames, %zu distinct counters over %.2f s: %.2f %% dropped; video from %.3f s for "
                "%.2f s with %zu gaps; flash-to-beep drift %.1f ms over %zu pairs\n",
                who, r.frames, r.distinct, r.duration, r.dropped * 100, r.first, r.span, r.gaps, r.drift_ms,
                r.pairs);
    if (r.net_pairs)
        std::printf("%s: net of the input's own lateness (frames drawn up to %.1f ms late) and of its sink's "
                    "clock: drift "
                    "%.1f ms over %zu pairs\n",
                    who, r.input_late_ms, r.net_drift_ms, r.net_pairs);
}

} // namespace record_probe
