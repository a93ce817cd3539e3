#include "recorder.h"

#include "record_clock.h"
#include "record_level.h"
#include "record_mix.h"
#include "record_queue.h"
#include "record_screen.h"
#include "record_segment.h"
#include "record_sound.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <vector>
#include <system_error>
#include <thread>
#include <malloc.h>
#include <unistd.h>

namespace cvm::rec {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
#ifdef CV_TEST_RECORDER
// Test hook: KR_TEST_REC_ENCODE_LOG names a file that gets, per frame taken from the grab's queue, the host
// times (ns) of its stamp and of its taking, how long writing it took, and whether the segment took it.
void log_encode(std::int64_t stamp, std::int64_t taken, std::int64_t took, bool written) {
    static FILE* log =
        std::getenv("KR_TEST_REC_ENCODE_LOG") ? std::fopen(std::getenv("KR_TEST_REC_ENCODE_LOG"), "w") : nullptr;
    if (log)
        std::fprintf(log, "%lld %lld %lld %d\n", (long long)stamp, (long long)taken, (long long)took, int(written));
}
#else
constexpr void log_encode(std::int64_t, std::int64_t, std::int64_t, bool) {}
#endif
constexpr std::size_t kQueueDepth = 6;
constexpr std::int64_t kNone = INT64_MIN;
constexpr std::int64_t kRate = 48000;
// A cut-off segment takes late samples this long before it is closed.
constexpr std::int64_t kGraceNs = 1'500'000'000;
// Tasks waiting on the queue past which memory is given back once it has drained (about a second of sound).
constexpr std::size_t kTrimBacklog = 100;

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

// Where a finished file goes when its own folder cannot take it: the user's videos folder, else home.
fs::path rescue_folder() {
    const char* home = std::getenv("HOME");
    fs::path base = home && *home ? fs::path(home) : fs::temp_directory_path();
    std::error_code ec;
    fs::create_directories(base / "Videos", ec);
    return fs::is_directory(base / "Videos", ec) ? base / "Videos" : base;
}

// `to`, or "name (n).ext" beside it while a file with content holds the name (an empty one is a reservation).
fs::path free_name(const fs::path& to) {
    std::error_code ec;
    fs::path candidate = to;
    for (int n = 2; fs::exists(candidate, ec) && !(fs::is_regular_file(candidate, ec) &&
                                                   fs::file_size(candidate, ec) == 0);
         ++n)
        candidate = to.parent_path() / (to.stem().string() + " (" + std::to_string(n) + ")" + to.extension().string());
    return candidate;
}
} // namespace

// One segment file while it takes samples. Times are on the recording's timeline (host time minus the
// paused time).
struct Part {
    std::int64_t index = 1;
    fs::path temp;
    std::unique_ptr<Segment> seg;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Last written time per kind: 0 screen, 1 system sound, 2 microphone (the end of the last packet).
    std::int64_t last[3] = {kNone, kNone, kNone};
};

struct Recorder::Impl {
    RecReq req;
    FileParts parts;
    SegmentSpec spec;
    std::int64_t seg_ns = 0; // 0: never cut
    std::mutex life; // start and stop never overlap
    std::atomic<bool> stopping{false}; // read by start's steps
    std::atomic<bool> watching{false}; // `screen` and `sound` are set: the tick may look at them
    std::optional<json> reply;

    std::unique_ptr<SoundCapture> sound;
    std::unique_ptr<ScreenCapture> screen;
    FrameQueue queue{kQueueDepth};
    // One frame task waits on the queue at most: under a backlog, frames wait (and are dropped) in the grab's
    // bounded queue, never as tasks; sound is never dropped.
    std::atomic<bool> frame_task{false};
    std::size_t backlog_peak = 0; // tasks waiting, the most since memory was last given back
    std::int32_t src_width = 0;
    std::size_t frames_written = 0; // the queue's

    // Everything below is the queue's: read and written only by tasks and ticks of `q`.
    std::unique_ptr<Part> cur;
    std::unique_ptr<Part> prev;
    std::int64_t prev_cut_host = kNone;
    std::int64_t cuts = 0;
    std::int64_t next_cut = kNone;
    bool started = false;
    std::int64_t start_pts = kNone; // host time of the first written sample
    std::int64_t first_start = 0;   // the first segment's start on the timeline
    bool paused = false;
    std::int64_t pause_start = kNone;
    std::int64_t offset = 0;
    std::int64_t resume_at = kNone;
    bool q_stopping = false;
    // Read by status on the caller's thread: it never waits for the queue (a slow encoder would hold it).
    std::mutex error_lock;
    std::string error; // guarded by error_lock; set once
    std::atomic<float> level{0};
    std::optional<Frame> last_frame; // the last frame written to `cur`
    // The next segment, opened off the queue ahead of its cut (an encoder takes up to 0.3 s to open).
    std::future<std::unique_ptr<Part>> spare;
    std::vector<std::thread> finishing;

    // Finished segments (written by the finishing threads).
    std::mutex parts_lock;
    std::map<std::int64_t, json> done;
    // Segments whose sound is being mixed, with the share done (guarded by parts_lock).
    std::map<std::int64_t, double> mixing;

    std::mutex begun_lock;
    std::condition_variable begun_cv;
    bool begun = false;

    SerialQueue q{std::chrono::milliseconds(250), [this] { tick(); }};

    ~Impl() {
        q.shutdown();
        for (auto& t : finishing)
            if (t.joinable())
                t.join();
    }

    void mark_begun() {
        std::lock_guard g(begun_lock);
        begun = true;
        begun_cv.notify_all();
    }

    // The first sample of the primary kind begins the recording at `t` (host time).
    bool begin_at(std::int64_t t) {
        if (!cur || cur->seg->failed())
            return false;
        std::int64_t s = t - offset; // a pause before the first sample already counts
        cur->seg->begin(s);
        cur->start = s;
        first_start = s;
        start_pts = t;
        started = true;
        if (seg_ns > 0) {
            next_cut = s + seg_ns;
            prepare(cur->index + 1);
        }
        mark_begun();
        return true;
    }

    // Steps shared by both kinds once the sample is allowed: pause, order in time, retiming, cut, target.
    Part* route(std::int64_t t, std::int64_t& s) {
        if (paused)
            return nullptr;
        if (t < start_pts || (resume_at != kNone && t < resume_at))
            return nullptr;
        s = t - offset;
        if (next_cut != kNone && s >= next_cut)
            cut();
        Part* target = prev && s < prev->end ? prev.get() : cur.get();
        if (!target || target->seg->failed())
            return nullptr;
        return target;
    }

    // One frame per task (each submit posts one): draining in a loop starved every task behind it, a
    // stop included, for as long as a slow encoder kept the grab's queue from emptying.
    void handle_frames() {
        frame_task.store(false);
        if (auto frame = queue.try_pop()) {
            const std::int64_t taken = mono_ns(), stamp = frame->ns;
            const std::size_t written_before = frames_written;
            // The last frame is kept only to open the next segment with: held without cuts, its block (a full
            // screen of pixels) was memory for nothing.
            if (handle_video(*frame) && seg_ns > 0) {
                if (last_frame)
                    queue.recycle(std::move(*last_frame));
                last_frame = std::move(*frame);
            } else {
                queue.recycle(std::move(*frame));
            }
            log_encode(stamp, taken, mono_ns() - taken, frames_written != written_before);
            post_frame_task(); // more may wait: behind the sound that came meanwhile
        }
    }

    void post_frame_task() {
        if (!frame_task.exchange(true))
            q.post([this] { handle_frames(); });
    }

    // True when the frame became `cur`'s last frame.
    bool handle_video(const Frame& f) {
        if (q_stopping || !cur || req.audio_only() || paused)
            return false;
        if (!started && !begin_at(f.ns))
            return false;
        std::int64_t s = 0;
        Part* target = route(f.ns, s);
        if (!target || s <= target->last[0])
            return false;
        // A frame the encoder does not take is dropped, never queued.
        if (!(f.yuv.empty() ? target->seg->write_video(f.pixels(), src_width * 4, s)
                            : target->seg->write_yuv(f.yuv.data(), s)))
            return false;
        target->last[0] = s;
        ++frames_written;
        return target == cur.get();
    }

    void handle_sound(SoundKind kind, const std::vector<float>& samples, std::int64_t frames, std::int64_t t) {
        if (q_stopping || !cur)
            return;
        level.store(meter_after_packet(level.load(), sound_peak(samples.data(), samples.size() * sizeof(float),
                                                                SampleFormat::Float32)));
        if (paused)
            return;
        if (!started && (!req.audio_only() || !begin_at(t)))
            return;
        std::int64_t s = 0;
        Part* target = route(t, s);
        int k = kind == SoundKind::System ? 1 : 2;
        // Packet stamps jitter by a millisecond or two around their sample count, so only a packet wholly
        // before the last written time is out of order; the segment keeps the count continuous.
        std::int64_t e = s + frames * 1'000'000'000 / kRate;
        if (!target || e <= target->last[k])
            return;
        target->seg->write_sound(kind, samples.data(), frames, s);
        target->last[k] = std::max(target->last[k], e);
    }

    std::unique_ptr<Part> make_part(std::int64_t index, std::string& code) {
        auto p = std::make_unique<Part>();
        p->index = index;
        p->temp = temp_segment_path(parts, long(getpid()), index);
        std::error_code ec;
        fs::remove(p->temp, ec);
        SegmentSpec s = spec;
        s.file = p->temp;
        p->seg = Segment::open(s, code);
        if (!p->seg) {
            fs::remove(p->temp, ec);
            return nullptr;
        }
        return p;
    }

    void prepare(std::int64_t index) {
        spare = std::async(std::launch::async, [this, index] {
            std::string code;
            return make_part(index, code);
        });
    }

    // Drops an opened segment that will not be used, with its file.
    static void discard(std::unique_ptr<Part> p) {
        if (!p)
            return;
        fs::path temp = p->temp;
        p.reset();
        std::error_code ec;
        fs::remove(temp, ec);
    }

    void cut() {
        if (!cur || next_cut == kNone)
            return;
        std::int64_t c = next_cut;
        std::unique_ptr<Part> n;
        if (spare.valid())
            n = spare.get();
        if (n && n->index != cur->index + 1)
            discard(std::move(n));
        if (!n) {
            next_cut = kNone; // the recording goes on in this segment, uncut
            return;
        }
        n->seg->begin(c);
        n->start = c;
        // The new file begins with a picture: the last frame again, at the cut.
        if (last_frame && (last_frame->yuv.empty() ? n->seg->write_video(last_frame->pixels(), src_width * 4, c)
                                                   : n->seg->write_yuv(last_frame->yuv.data(), c)))
            n->last[0] = c;
        n->last[1] = n->last[2] = c;
        cur->end = c;
        if (prev)
            finalize(std::move(prev));
        prev = std::move(cur);
        prev_cut_host = mono_ns();
        cur = std::move(n);
        ++cuts;
        next_cut = c + seg_ns;
        prepare(cur->index + 1);
    }

    void set_error(const std::string& text) {
        std::lock_guard g(error_lock);
        if (error.empty())
            error = text;
    }

    std::string error_text() {
        std::lock_guard g(error_lock);
        return error;
    }

    void tick() {
        // After a backlog (a busy machine), the freed packets' memory goes back to the system.
        std::size_t waiting = q.waiting();
        backlog_peak = std::max(backlog_peak, waiting);
        if (backlog_peak > kTrimBacklog && waiting < 8) {
            malloc_trim(0);
            backlog_peak = 0;
        }
        if (watching.load(std::memory_order_acquire) && ((screen && screen->lost()) || (sound && sound->lost())))
            set_error("stopped");
        // A full disk ends the recording: the program sees it in the status and stops.
        if ((cur && cur->seg->disk_full()) || (prev && prev->seg->disk_full()))
            set_error("full");
        if (!started || q_stopping)
            return;
        std::int64_t now = mono_ns();
        if (prev && now - prev_cut_host >= kGraceNs)
            finalize(std::move(prev));
        if (!paused && next_cut != kNone && now - offset >= next_cut)
            cut();
        if (!paused && cur && !req.audio_only())
            cur->seg->keep_fragments(now - offset);
    }

    // `now`: when the call came, not when the queue got to it.
    void set_paused(bool flag, std::int64_t now) {
        if (flag == paused)
            return;
        if (flag) {
            pause_start = now;
            // What came before the pause is put on disk now, not at the next fragment after the pause.
            if (started && cur && !cur->seg->failed())
                cur->seg->close_fragment(now - offset);
        } else if (pause_start != kNone) {
            offset += now - pause_start;
            resume_at = now;
        }
        paused = flag;
    }

    // The share of the stop's mixing done, none while nothing is mixed.
    std::optional<double> mix_share() {
        std::lock_guard g(parts_lock);
        if (mixing.empty())
            return std::nullopt;
        double sum = 0;
        for (auto& [index, share] : mixing)
            sum += share;
        return sum / double(mixing.size());
    }

    json status() {
        const float read = level.load();
        // A packet that raised the level meanwhile keeps its value.
        float expected = read;
        level.compare_exchange_strong(expected, meter_after_read(read));
        return {{"ok", true}, {"level", double(read)}, {"error", error_text()}};
    }

    // Closes a segment off the queue: the writer's trailer, then the file put in place.
    void finalize(std::unique_ptr<Part> p) {
        fs::path dest = final_segment_path(req.path, parts, cuts, p->index);
        finishing.emplace_back([this, p = std::move(p), dest] {
            json record = publish(*p, dest);
            record["duration"] = double(p->end - p->start) / 1e9;
            std::lock_guard g(parts_lock);
            done[p->index] = std::move(record);
        });
    }

    json publish(Part& p, const fs::path& dest) {
        std::error_code ec;
        bool complete = p.seg->finish(p.end);
        if (!complete && !p.seg->kept()) {
            std::string detail = p.seg->detail();
            if (p.seg->disk_full()) {
                // Only the header reached the disk: nothing plays, nothing is kept.
                fs::remove(p.temp, ec);
                return {{"ok", false}, {"path", ""}, {"detail", detail}};
            }
            bool moved = !move_file(p.temp, dest);
            return {{"ok", false}, {"path", moved ? dest.string() : ""}, {"detail", detail}};
        }
        // Complete, or cut short by a failed write but readable up to its last fragment: kept either way.
        bool mixed = false;
        if (complete && p.seg->wrote_sys() && p.seg->wrote_mic()) {
            fs::remove(dest, ec);
            auto told = [this, index = p.index](double share) {
                std::lock_guard g(parts_lock);
                mixing[index] = share;
            };
            told(0);
            mixed = mix(p.temp.string(), dest.string(), req.audio_only(), told);
            {
                // A segment cut off while the recording runs counts no longer; the stop's segments stay done.
                std::lock_guard g(parts_lock);
                if (stopping.load())
                    mixing[p.index] = 1;
                else
                    mixing.erase(p.index);
            }
            if (mixed)
                fs::remove(p.temp, ec);
        }
        fs::path landed = dest;
        if (!mixed) {
            auto placed = place(p, dest);
            if (!placed.first)
                return {{"ok", false}, {"path", ""}, {"detail", "move: " + placed.second}};
            landed = *placed.first;
        }
        json record = {{"ok", true}, {"path", landed.string()}};
        if (!complete)
            record["cut"] = p.seg->detail();
        if (landed != dest)
            record["moved"] = true;
        return record;
    }

    // Puts the temporary file at `dest`. When the rename fails because the folder was removed or refuses
    // it, the file (still open) is copied out: into its folder made again, else into the rescue folder.
    std::pair<std::optional<fs::path>, std::string> place(Part& p, const fs::path& dest) {
        std::error_code ec;
        auto err = move_file(p.temp, dest);
        if (!err)
            return {dest, ""};
        if (fs::exists(p.temp, ec) && fs::is_directory(dest.parent_path(), ec) && fs::exists(dest, ec) &&
            !fs::is_regular_file(dest, ec))
            return {std::nullopt, *err}; // something that is not a recording holds the name: left to recovery
        for (fs::path to : {dest, free_name(rescue_folder() / dest.filename())}) {
            fs::create_directories(to.parent_path(), ec);
            if (p.seg->copy_out(to))
                continue;
            fs::remove(p.temp, ec);
            if (fs::exists(p.temp, ec))
                p.seg->give_up_file(); // the copy holds it; recovery finds an empty file and removes it
            return {to, ""};
        }
        return {std::nullopt, *err};
    }

    // The stop's bookkeeping on the queue: the recording's length, or none when nothing was written.
    std::optional<std::int64_t> close_up() {
        q_stopping = true;
        if (spare.valid())
            discard(spare.get());
        if (!cur)
            return std::nullopt;
        if (!started) {
            std::error_code ec;
            fs::path temp = cur->temp;
            cur.reset();
            fs::remove(temp, ec);
            return std::nullopt;
        }
        if (prev)
            finalize(std::move(prev));
        std::int64_t h = paused && pause_start != kNone ? pause_start : mono_ns();
        std::int64_t end = h - offset;
        if (end <= cur->start)
            end = cur->start + 100'000'000;
        cur->end = end;
        finalize(std::move(cur));
        if (last_frame) {
            queue.recycle(std::move(*last_frame));
            last_frame.reset();
        }
        return end - first_start;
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
            Size size = pixel_size(grab.rect.width, grab.rect.height);
            spec.width = size.width;
            spec.height = size.height;
            spec.src_width = src_width = grab.rect.width;
            spec.src_height = grab.rect.height;
        }
        if (auto s = stopped())
            return s;

        std::string code;
        auto first = make_part(1, code);
        if (!first)
            return code;
        // The first sample finds its segment: it is in place before any capture runs.
        q.sync([&] { cur = std::move(first); });
        if (auto s = stopped())
            return s;

        auto sink = [this](SoundKind kind, const float* samples, std::int64_t frames, std::int64_t ns) {
            std::vector<float> copy(samples, samples + frames * (kind == SoundKind::System ? 2 : 1));
            q.post([this, kind, copy = std::move(copy), frames, ns] { handle_sound(kind, copy, frames, ns); });
        };
        std::string why;
        if (req.mic && !sound->open(SoundKind::Mic, sink, why))
            return "noMic";
        if (req.sys && !sound->open(SoundKind::System, sink, why))
            return "failed: " + why;
        if (auto s = stopped())
            return s;

        if (screen) {
            queue.on_submit([this] { post_frame_task(); });
            // A region kept at its size (even already) is converted by the grab: more frames wait in the budget.
            grab.yuv = grab.rect.width == spec.width && grab.rect.height == spec.height;
            const std::size_t pixels = std::size_t(grab.rect.width) * std::size_t(grab.rect.height);
            queue.set_depth(grab_queue_depth(grab.yuv ? pixels * 3 / 2 : pixels * 4));
            if (!screen->start(grab, queue, code))
                return code;
        } else {
            // Capture runs once sound flows; a silent server (a suspended source) still gets its recorder.
            std::unique_lock w(begun_lock);
            begun_cv.wait_for(w, std::chrono::seconds(3), [&] { return begun || stopping.load(); });
        }
        watching.store(true, std::memory_order_release);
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
        // Capture first: nothing posts to the queue after these return.
        if (screen)
            screen->stop();
        if (sound)
            sound->stop();
        auto length = q.sync([this] { return close_up(); });
        q.shutdown();
        queue.close();
        for (auto& t : finishing)
            if (t.joinable())
                t.join();
        finishing.clear();
        if (!length) {
            reply = json{{"ok", false}, {"code", "empty"}};
            return *reply;
        }
        double duration = double(*length) / 1e9;
        json paths = json::array();
        std::string first_detail;
        bool any_ok = false;
        {
            std::lock_guard p(parts_lock);
            for (auto& [index, record] : done) {
                if (index == done.begin()->first)
                    first_detail = record.value("detail", "");
                if (record.value("ok", false))
                    any_ok = true;
                std::string path = record.value("path", "");
                if (!path.empty())
                    paths.push_back(path);
            }
        }
        if (any_ok && !paths.empty()) {
            // A full disk is said before a move: the note tells why the file is short.
            std::string note = error_text();
            bool full = note == "full", moved = false;
            {
                std::lock_guard p(parts_lock);
                for (auto& [index, record] : done) {
                    full = full || record.value("cut", "") == "full";
                    moved = moved || record.value("moved", false);
                }
            }
            if (note.empty() || full)
                note = full ? "full" : moved ? "moved" : "";
            reply = json{{"ok", true}, {"path", paths[0]}, {"paths", paths}, {"duration", duration},
                         {"error", note}};
        } else {
            reply = json{{"ok", false}, {"code", "write"}, {"detail", first_detail}};
        }
        return *reply;
    }
};

Recorder::Recorder(RecReq request) : m(std::make_unique<Impl>()) {
    m->parts = file_parts(request.path, request.audio_only());
    double secs = request.segment;
    m->seg_ns = secs > 0 && std::isfinite(secs) ? std::int64_t(std::llround(secs * 600)) * 1'000'000'000 / 600 : 0;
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
    return m->status();
}

std::optional<double> Recorder::finishing() {
    return m->mix_share();
}

void Recorder::set_paused(bool paused) {
    std::int64_t now = mono_ns();
    m->q.post_front([this, paused, now] { m->set_paused(paused, now); });
}

namespace {
std::mutex g_lock;
std::shared_ptr<Recorder> g_current;
std::shared_ptr<Recorder> g_finishing; // stopped, its files not yet final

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
        if (r)
            g_finishing = r;
    }
    if (!r)
        return {{"ok", false}, {"code", "idle"}};
    json reply = r->stop();
    std::lock_guard g(g_lock);
    if (g_finishing == r)
        g_finishing.reset();
    return reply;
}

void rec_pause(bool paused) {
    if (auto r = current())
        r->set_paused(paused);
}

json rec_status() {
    auto r = current();
    if (r)
        return r->status();
    std::shared_ptr<Recorder> finishing;
    {
        std::lock_guard g(g_lock);
        finishing = g_finishing;
    }
    if (!finishing)
        return {{"ok", false}};
    json reply = {{"ok", false}, {"finishing", true}};
    if (auto share = finishing->finishing())
        reply["progress"] = *share;
    return reply;
}

int rec_mix(const char* source, const char* destination, int audio_only) {
    return mix(source ? source : "", destination ? destination : "", audio_only != 0) ? 1 : 0;
}

int rec_mic_status() {
    return mic_available();
}

} // namespace cvm::rec
