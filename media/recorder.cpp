#include "recorder.h"

#include "record_clock.h"
#include "record_mix.h"
#include "record_screen.h"
#include "record_segment.h"
#include "record_sound.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace cvm::rec {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr std::size_t kQueueDepth = 6;

// rename(2) with its error text; one more try when the first fails (a racing cleanup, a slow disk).
std::optional<std::string> move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        ec.clear();
        fs::rename(from, to, ec);
    }
    if (ec)
        return ec.message();
    return std::nullopt;
}
} // namespace

struct Recorder::Impl {
    RecReq req;
    FileParts parts;
    fs::path temp;
    std::mutex life; // start and stop never overlap
    std::atomic<bool> stopping{false};
    std::optional<json> reply;

    std::unique_ptr<SoundCapture> sound;
    std::unique_ptr<ScreenCapture> screen;
    std::unique_ptr<Segment> seg;
    FrameQueue queue{kQueueDepth};
    std::thread encoder;
    std::atomic<std::int64_t> start_ns{0};
    std::int32_t src_width = 0;

    std::mutex begun_lock;
    std::condition_variable begun_cv;

    void begin(std::int64_t ns) {
        if (!seg->begun()) {
            start_ns = ns;
            seg->begin(ns);
            std::lock_guard g(begun_lock);
            begun_cv.notify_all();
        }
    }

    void on_sound(SoundKind kind, const float* samples, std::int64_t frames, std::int64_t ns) {
        if (stopping || !seg)
            return;
        // The primary kind begins the file: the first frame of a screen recording, else the first packet.
        if (!seg->begun()) {
            if (!req.audio_only())
                return;
            begin(ns);
        }
        seg->write_sound(kind, samples, frames, ns);
    }

    void encode_loop() {
        while (auto frame = queue.pop()) {
            seg->write_video(frame->bgra.data(), src_width * 4, frame->ns);
            queue.recycle(std::move(*frame));
        }
    }

    std::optional<std::string> start() {
        std::lock_guard g(life);
        auto stopped = [&]() -> std::optional<std::string> {
            if (stopping)
                return "failed: stopped";
            return std::nullopt;
        };
        if (req.mic) {
            sound = SoundCapture::connect();
            if (!sound || !sound->has_default_source())
                return "noMic";
        }
        if (req.sys && !sound) {
            sound = SoundCapture::connect();
            if (!sound)
                return "failed: no sound server";
        }
        if (auto s = stopped())
            return s;

        SegmentSpec spec;
        spec.audio_only = req.audio_only();
        spec.hevc = req.hevc;
        spec.fps = req.fps;
        spec.sys = req.sys;
        spec.mic = req.mic;
        GrabOptions grab;
        if (!req.audio_only()) {
            std::string code;
            screen = ScreenCapture::connect(code);
            if (!screen)
                return code;
            auto displays = screen->displays();
            int scale = window_scale();
            Rect points{req.x, req.y, req.w, req.h};
            auto chosen = choose_display(displays, points, scale);
            if (!chosen)
                return "noDisplay";
            grab.rect = source_rect(displays[*chosen], points, scale);
            grab.fps = clamp_fps(req.fps);
            grab.cursor = req.cursor;
            grab.clicks = req.clicks;
            grab.scale = scale;
            grab.first_frame = [this](std::int64_t ns) { begin(ns); };
            Size size = pixel_size(grab.rect.width, grab.rect.height);
            spec.width = size.width;
            spec.height = size.height;
            spec.src_width = src_width = grab.rect.width;
            spec.src_height = grab.rect.height;
        }
        if (auto s = stopped())
            return s;

        temp = temp_segment_path(parts, long(getpid()), 1);
        std::error_code ec;
        fs::remove(temp, ec);
        spec.file = temp;
        std::string code;
        seg = Segment::open(spec, code);
        if (!seg) {
            fs::remove(temp, ec);
            return code;
        }
        if (auto s = stopped())
            return s;

        auto sink = [this](SoundKind kind, const float* samples, std::int64_t frames, std::int64_t ns) {
            on_sound(kind, samples, frames, ns);
        };
        std::string why;
        if (req.mic && !sound->open(SoundKind::Mic, sink, why))
            return "noMic";
        if (req.sys && !sound->open(SoundKind::System, sink, why))
            return "failed: " + why;
        if (auto s = stopped())
            return s;

        if (screen) {
            encoder = std::thread([this] { encode_loop(); });
            if (!screen->start(grab, queue, code))
                return code;
        } else {
            // Capture runs once sound flows; a silent server (a suspended source) still gets its recorder.
            std::unique_lock w(begun_lock);
            begun_cv.wait_for(w, std::chrono::seconds(3), [&] { return seg->begun() || stopping.load(); });
        }
        return stopped();
    }

    json stop() {
        stopping = true;
        {
            std::lock_guard w(begun_lock); // a start waiting for sound gives up now
            begun_cv.notify_all();
        }
        std::lock_guard g(life);
        if (reply)
            return *reply;
        if (screen)
            screen->stop();
        if (sound)
            sound->stop();
        std::int64_t end = mono_ns();
        queue.close();
        if (encoder.joinable())
            encoder.join();
        std::error_code ec;
        if (!seg || !seg->begun()) {
            seg.reset();
            if (!temp.empty())
                fs::remove(temp, ec);
            reply = json{{"ok", false}, {"code", "empty"}};
            return *reply;
        }
        bool finished = seg->finish(end);
        double duration = double(end - start_ns.load()) / 1e9;
        fs::path dest = final_segment_path(req.path, parts, 0, 1);
        json part;
        if (finished) {
            fs::remove(dest, ec);
            bool mixed = false;
            if (seg->wrote_sys() && seg->wrote_mic()) {
                mixed = mix(temp.string(), dest.string(), req.audio_only());
                if (mixed)
                    fs::remove(temp, ec);
            }
            if (!mixed) {
                if (auto err = move_file(temp, dest))
                    part = {{"ok", false}, {"path", ""}, {"detail", "move: " + *err}};
            }
            if (part.is_null())
                part = {{"ok", true}, {"path", dest.string()}};
        } else {
            std::string detail = seg->detail();
            bool moved = !move_file(temp, dest);
            part = {{"ok", false}, {"path", moved ? dest.string() : ""}, {"detail", detail}};
        }
        part["duration"] = duration;
        seg.reset();
        std::string path = part["path"];
        if (part["ok"].get<bool>() && !path.empty()) {
            reply = json{{"ok", true},
                         {"path", path},
                         {"paths", json::array({path})},
                         {"duration", duration},
                         {"error", error_text()}};
        } else {
            reply = json{{"ok", false}, {"code", "write"}, {"detail", part.value("detail", "")}};
        }
        return *reply;
    }

    std::string error_text() const { return screen && screen->lost() ? "stopped" : ""; }
};

Recorder::Recorder(RecReq request) : m(std::make_unique<Impl>()) {
    m->parts = file_parts(request.path, request.audio_only());
    m->req = std::move(request);
}

Recorder::~Recorder() {
    try {
        m->stop();
    } catch (...) {
    }
}

std::optional<std::string> Recorder::start() {
    return m->start();
}

json Recorder::stop() {
    return m->stop();
}

json Recorder::status() {
    return {{"ok", true}, {"level", 0.0}, {"error", m->error_text()}};
}

namespace {
std::mutex g_lock;
std::shared_ptr<Recorder> g_current;

std::shared_ptr<Recorder> current() {
    std::lock_guard g(g_lock);
    return g_current;
}
} // namespace

json rec_start(const char* text) {
    auto request = decode_rec_request(text);
    if (!request)
        return {{"ok", false}, {"code", "badJob"}};
    std::shared_ptr<Recorder> r;
    {
        std::lock_guard g(g_lock);
        if (g_current)
            return {{"ok", false}, {"code", "busy"}};
        r = std::make_shared<Recorder>(std::move(*request));
        g_current = r;
    }
    auto code = r->start();
    if (!code)
        return {{"ok", true}};
    r->stop();
    {
        std::lock_guard g(g_lock);
        if (g_current == r)
            g_current.reset();
    }
    return {{"ok", false}, {"code", *code}};
}

json rec_stop() {
    std::shared_ptr<Recorder> r;
    {
        std::lock_guard g(g_lock);
        r = std::move(g_current);
    }
    if (!r)
        return {{"ok", false}, {"code", "idle"}};
    return r->stop();
}

json rec_status() {
    auto r = current();
    if (!r)
        return {{"ok", false}};
    return r->status();
}

int rec_mix(const char* source, const char* destination, int audio_only) {
    return mix(source ? source : "", destination ? destination : "", audio_only != 0) ? 1 : 0;
}

int rec_mic_status() {
    return mic_available();
}

} // namespace cvm::rec
