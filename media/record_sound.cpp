/*
 * Records 48 kHz float sound from PulseAudio and passes it to the caller's sink, packet by packet,
 * stamped on the monotonic clock. connect() starts the loop thread and waits for the server; each
 * open() then adds one record stream. From there the loop thread runs on_read, which stamps
 * packets through the stream's SoundClock and calls the sink. Packets read while that clock
 * settles are held and go out first once it has settled, or when stop() runs. The loop's lock
 * guards the context and the streams, and callbacks run with it held.
 */
#include "record_sound.h"

#include "record_clock.h"
#include "record_sound_clock.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace cvm::rec {

namespace {
// Asked of the server, which resamples a device running at another rate, and given to each
// SoundClock, so that frame counts and samples share one rate.
constexpr int kRate = 48000;
constexpr auto kWait = std::chrono::seconds(5);

#ifdef CV_TEST_RECORDER
// Test hook: every KR_TEST_REC_SOUND_STALL_EVERY-th packet the reader waits KR_TEST_REC_SOUND_STALL_MS before
// taking it, as a sound thread the scheduler keeps waiting does; the server queues the sound meanwhile.
void stall_reader() {
    static std::atomic<int> packets{0};
    const char* ms = std::getenv("KR_TEST_REC_SOUND_STALL_MS");
    const char* every = std::getenv("KR_TEST_REC_SOUND_STALL_EVERY");
    // At least 1, so a setting of 0 or plain text cannot make the remainder below divide by zero.
    const int n = every ? std::max(1, std::atoi(every)) : 1;
    if (ms && std::atoi(ms) > 0 && ++packets % n == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

// Test hook: KR_TEST_REC_SOUND_LOG names a file that gets, per packet: the stream's kind, the host time it was
// taken (ns), the server's latency (ns), its frames, its stamp, the clock's placings, whether it is held, whether
// it is a hole, and its peak.
void log_packet(int kind, std::int64_t now, std::int64_t latency, std::int64_t frames, std::int64_t stamp,
                int placings, bool held, const float* samples, std::int64_t values) {
    // Opened once, on the first packet, and shared by the streams; an earlier log of that name is
    // emptied.
    static FILE* log = std::getenv("KR_TEST_REC_SOUND_LOG") ? std::fopen(std::getenv("KR_TEST_REC_SOUND_LOG"), "w")
                                                            : nullptr;
    if (!log)
        return;
    float peak = 0;
    for (std::int64_t i = 0; samples && i < values; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    std::fprintf(log, "%d %lld %lld %lld %lld %d %d %d %.3f\n", kind, (long long)now, (long long)latency,
                 (long long)frames, (long long)stamp, placings, int(held), int(!samples), peak);
}
#else
constexpr void stall_reader() {}
constexpr void log_packet(int, std::int64_t, std::int64_t, std::int64_t, std::int64_t, int, bool, const float*,
                          std::int64_t) {}
#endif
} // namespace

struct SoundCapture::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    struct Stream {
        SoundCapture::Impl* owner = nullptr;
        pa_stream* s = nullptr;
        SoundKind kind{};
        int channels = 0;
        Sink sink;
        SoundClock clock{kRate};
        // Packets read while the clock settles, stamped when it has.
        struct Held {
            // The clock's count at the packet's first frame: 960 when the count stands at 1920
            // after a packet of 960.
            std::int64_t count;
            std::int64_t stamp; // as first given, for a stream placed again meanwhile
            std::vector<float> samples;
        };
        std::vector<Held> held;
        // The clock's replaced() value when the first held packet came in; release() compares it
        // to learn whether the held counts still belong to one start.
        int held_placing = 0;

        // Sends the held packets on in order of arrival. If the clock was not placed again
        // meanwhile, each gets a better time from its count; otherwise the counts have different
        // starts and the first stamps are used. Needs the loop's lock.
        void release() {
            const bool same = clock.replaced() == held_placing;
            for (Held& h : held)
                if (sink)
                    sink(kind, h.samples.data(), std::int64_t(h.samples.size()) / channels,
                         same ? clock.at(h.count) : h.stamp);
            held.clear();
        }
    };
    std::vector<std::unique_ptr<Stream>> streams;
    bool running = false;
    // Atomic because the loop thread sets it while lost() reads it without the lock. Once true it
    // stays true.
    std::atomic<bool> lost{false};

    // Waits (the loop's lock held) until `done` holds or the limit passes, letting the loop run meanwhile.
    template <class Pred> bool wait(Pred done) {
        auto until = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            // The loop thread needs this lock to handle the server's replies; sleeping with it
            // held would keep the awaited state from ever changing.
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }

    // Runs on the loop thread and drains what is readable. The sink is called from here, so a slow
    // one holds up the other streams too.
    static void on_read(pa_stream* s, size_t, void* userdata) {
        auto* st = static_cast<Stream*>(userdata);
        for (;;) {
            if (pa_stream_readable_size(s) <= 0)
                return;
            stall_reader();
            const void* data = nullptr;
            size_t bytes = 0;
            // Zero bytes means an empty buffer, with nothing to drop. Null data with a size is a
            // hole, which goes on to be counted and dropped.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                return;
            // A hole (data lost by the server) still takes its time on the clock.
            std::int64_t now = mono_ns();
            pa_usec_t latency = 0;
            int negative = 0;
            std::int64_t lat_ns = 0;
            // Microseconds to nanoseconds, signed: 25000 becomes 25000000. Without timing data
            // from the server the latency stays 0.
            if (pa_stream_get_latency(s, &latency, &negative) == 0)
                lat_ns = (negative ? -1 : 1) * std::int64_t(latency) * 1000;
            std::int64_t frames = std::int64_t(bytes / (sizeof(float) * st->channels));
            if (frames > 0) {
                std::int64_t heard = st->clock.stamp(frames, now, lat_ns);
                // Counted after the stamp: a stream placed again by it starts its count at this packet.
                const std::int64_t count = st->clock.count() - frames;
                const auto* samples = static_cast<const float*>(data);
                log_packet(int(st->kind), now, lat_ns, frames, heard, st->clock.replaced(), st->clock.settling(),
                           samples, frames * st->channels);
                // A hole is not held, but the clock has counted it, so packets after it keep their
                // distance.
                if (st->clock.settling()) {
                    if (st->held.empty())
                        st->held_placing = st->clock.replaced();
                    if (samples)
                        st->held.push_back({count, heard, {samples, samples + frames * st->channels}});
                } else {
                    // Held packets are older than this one and must reach the sink first.
                    st->release();
                    if (samples && st->sink)
                        st->sink(st->kind, samples, frames, heard);
                }
            }
            // Frees the fragment that `samples` points into, so a sink must copy whatever it
            // keeps.
            pa_stream_drop(s);
        }
    }
};

SoundCapture::SoundCapture() : m(std::make_unique<Impl>()) {}

// The order matters: streams go first, then the loop thread is stopped with the lock released,
// since stopping waits for that thread. Only then can the context be let go without the lock, and
// the loop it uses comes last.
SoundCapture::~SoundCapture() {
    stop();
    if (m->loop) {
        pa_threaded_mainloop_stop(m->loop);
        if (m->ctx) {
            pa_context_disconnect(m->ctx);
            pa_context_unref(m->ctx);
        }
        pa_threaded_mainloop_free(m->loop);
    }
}

std::unique_ptr<SoundCapture> SoundCapture::connect() {
    std::unique_ptr<SoundCapture> sc(new SoundCapture());
    Impl& m = *sc->m;
    m.loop = pa_threaded_mainloop_new();
    if (!m.loop)
        return nullptr;
    pa_threaded_mainloop_set_name(m.loop, "cv-rec-sound");
    m.ctx = pa_context_new(pa_threaded_mainloop_get_api(m.loop), "Corvane Capture recorder");
    // Connecting only begins here; the running loop completes it. With NOAUTOSPAWN an absent
    // server is not started.
    if (!m.ctx || pa_context_connect(m.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(m.loop) < 0)
        return nullptr;
    pa_threaded_mainloop_lock(m.loop);
    // A refused connection ends the wait early instead of using up the five seconds, so the state
    // is read again to tell ready from failed.
    bool ok = m.wait([&] {
        auto state = pa_context_get_state(m.ctx);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(m.ctx) == PA_CONTEXT_READY;
    if (ok)
        pa_context_set_state_callback(
            m.ctx,
            [](pa_context* c, void* userdata) {
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
                    static_cast<Impl*>(userdata)->lost = true;
            },
            &m);
    pa_threaded_mainloop_unlock(m.loop);
    return ok ? std::move(sc) : nullptr;
}

bool SoundCapture::has_default_source() {
    struct Box {
        bool done = false;
        bool named = false;
    } box;
    pa_threaded_mainloop_lock(m->loop);
    pa_operation* op = pa_context_get_server_info(
        m->ctx,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* b = static_cast<Box*>(userdata);
            // A failed query gives a null info and counts as no source, like an empty name. `done`
            // is set either way to end the wait.
            b->named = info && info->default_source_name && *info->default_source_name;
            b->done = true;
        },
        &box);
    bool ok = op && m->wait([&] { return box.done; });
    if (op)
        pa_operation_unref(op);
    pa_threaded_mainloop_unlock(m->loop);
    return ok && box.named;
}

// Blocks until the stream is ready, fails or times out. Sound may reach the sink on the loop
// thread before this returns.
bool SoundCapture::open(SoundKind kind, const Sink& sink, std::string& error) {
    auto st = std::make_unique<Impl::Stream>();
    st->owner = m.get();
    st->kind = kind;
    st->channels = kind == SoundKind::System ? 2 : 1;
    st->sink = sink;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, std::uint8_t(st->channels)};
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    // For stereo 960 frames of 8 bytes, 7680 in all; for mono 3840.
    attr.fragsize = std::uint32_t(kRate / 50 * sizeof(float) * st->channels); // 20 ms reads
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    pa_threaded_mainloop_lock(m->loop);
    st->s = pa_stream_new(m->ctx, kind == SoundKind::System ? "system sound" : "microphone", &spec, nullptr);
    bool ok = st->s != nullptr;
    if (ok) {
        pa_stream_set_read_callback(st->s, &Impl::on_read, st.get());
        // The two timing flags keep the latency that on_read asks for up to date between server
        // reports; ADJUST_LATENCY fits the device's latency to the fragment size.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING);
        ok = pa_stream_connect_record(st->s, kind == SoundKind::System ? "@DEFAULT_MONITOR@" : "@DEFAULT_SOURCE@",
                                      &attr, flags) == 0;
        ok = ok && m->wait([&] {
            auto state = pa_stream_get_state(st->s);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        }) && pa_stream_get_state(st->s) == PA_STREAM_READY;
    }
    if (!ok) {
        // Read before the cleanup calls below can replace the context's last error.
        error = pa_strerror(pa_context_errno(m->ctx));
        if (st->s) {
            // The stream object dies on return, so on_read must not be called with it again.
            pa_stream_set_read_callback(st->s, nullptr, nullptr);
            pa_stream_disconnect(st->s);
            pa_stream_unref(st->s);
        }
        pa_threaded_mainloop_unlock(m->loop);
        return false;
    }
    // Only the pointer moves; the address given to the read callback stays valid.
    m->streams.push_back(std::move(st));
    pa_threaded_mainloop_unlock(m->loop);
    return true;
}

// Held packets are still delivered, on the caller's thread, so a recording shorter than the
// settling keeps its sound. A second call finds no streams. Not to be called from a sink, as the
// loop thread may not take this lock.
void SoundCapture::stop() {
    if (!m->loop)
        return;
    pa_threaded_mainloop_lock(m->loop);
    for (auto& st : m->streams) {
        st->release();
        pa_stream_set_read_callback(st->s, nullptr, nullptr);
        pa_stream_disconnect(st->s);
        pa_stream_unref(st->s);
    }
    m->streams.clear();
    pa_threaded_mainloop_unlock(m->loop);
}

bool SoundCapture::lost() const {
    return m->lost;
}

// Uses a connection of its own, closed on return. Gives 0 also when no server answers, and can
// block for two waits, about ten seconds.
int mic_available() {
    auto sc = SoundCapture::connect();
    return sc && sc->has_default_source() ? 1 : 0;
}

} // namespace cvm::rec
