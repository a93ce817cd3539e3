#include "record/flows.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "camera/camera.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shot/naming.h"
#include "tray/tray.h"

#include <glib.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

namespace kr {
namespace {
using namespace std::chrono_literals;

constexpr auto kFullBarTime = 6s;

std::string stored_audio_source(Application& app) {
    return app.settings() ? app.settings()->clone_settings().record.audio_source : std::string("mic");
}

bool cards_on(Application& app) {
    return app.settings() ? app.settings()->clone_settings().record.card : true;
}

void drop_unused_claim(const std::filesystem::path& claimed, const RecordingResult& result) {
    if (claimed.empty() || claimed == result.path)
        return;
    for (const auto& p : result.paths)
        if (claimed == p)
            return;
    std::error_code ec;
    if (std::filesystem::is_regular_file(claimed, ec) && std::filesystem::file_size(claimed, ec) == 0)
        std::filesystem::remove(claimed, ec);
}

} // namespace

std::uint64_t elapsed_secs(const RecHandle& h, RecClock::time_point now) {
    const auto end = h.pause_start ? *h.pause_start : now;
    const auto d = end - h.started - h.paused_total;
    if (d.count() < 0)
        return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

RecStatus recording_status(Application& app) {
    RecState& st = app.states().rec;
    std::lock_guard lock(st.recording_mutex);
    RecStatus s;
    if (!st.recording)
        return s;
    s.kind = st.recording->kind;
    s.secs = elapsed_secs(*st.recording, RecClock::now());
    s.paused = st.recording->pause_start.has_value();
    return s;
}

OrderedJson rec_tick_json(const RecTick& tick) {
    OrderedJson j = OrderedJson::object();
    j["mode"] = tick.recording ? "recording" : "setup";
    j["kind"] = rec_kind_text(tick.kind);
    j["secs"] = tick.secs;
    j["paused"] = tick.paused;
    j["level"] = tick.level;
    j["source"] = tick.source;
    return j;
}

RecTick build_rec_tick(Application& app) {
    RecTick t;
    t.source = stored_audio_source(app);
    RecStatus s = recording_status(app);
    if (s.kind) {
        t.recording = true;
        t.kind = *s.kind;
        t.secs = s.secs;
        t.paused = s.paused;
    }
    return t;
}

void emit_rec_tick(Application& app, const RecTick& tick) {
    app.events().emit_to("recbar", "rec:tick",
                         rec_tick_json(tick).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

void record_ticker(Application& app, std::uint64_t seq) {
    RecState& st = app.states().rec;
    std::optional<std::uint64_t> last_secs;
    for (;;) {
        std::this_thread::sleep_for(200ms);
        bool paused = false;
        std::uint64_t secs = 0;
        {
            std::lock_guard lock(st.recording_mutex);
            if (!st.recording || st.recording->seq != seq)
                return;
            secs = elapsed_secs(*st.recording, RecClock::now());
            paused = st.recording->pause_start.has_value();
        }
        const RecorderStatus rs = app.platform().recorder_status();
        if (rs.error) {
            // A full disk ends the recording at its last whole piece: the card says why.
            stop_recording(app, std::string(rs.full ? "full" : "broken"));
            return;
        }
        RecTick tick = build_rec_tick(app);
        tick.level = paused ? 0 : rs.level;
        emit_rec_tick(app, tick);
        if (last_secs == secs)
            continue;
        RecStatus now = recording_status(app);
        if (now.kind)
            tray_tick(app, now.secs, now.paused);
        last_secs = secs;
    }
}

void toggle_recording_pause(Application& app) {
    RecState& st = app.states().rec;
    bool pause = false;
    {
        std::lock_guard lock(st.recording_mutex);
        if (!st.recording)
            return;
        const auto now = RecClock::now();
        if (!st.recording->pause_start) {
            st.recording->pause_start = now;
            pause = true;
        } else {
            st.recording->paused_total += now - *st.recording->pause_start;
            st.recording->pause_start.reset();
        }
    }
    app.platform().recorder_pause(pause);
    app.rebuild_tray();
    emit_rec_tick(app, build_rec_tick(app));
}

namespace {
// A full disk ended the recording: the bar says so where it stood, for a few seconds, unless a new recording or
// the audio set-up takes it meanwhile.
void show_disk_full_bar(Application& app, const RecHandle& handle) {
    RecTick tick = build_rec_tick(app);
    OrderedJson j = rec_tick_json(tick);
    j["mode"] = "full";
    j["kind"] = rec_kind_text(handle.kind);
    j["secs"] = elapsed_secs(handle, RecClock::now());
    app.events().emit_to("recbar", "rec:tick", j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    const std::uint64_t seq = handle.seq;
    kr::tasks::detach_thread([&app, seq] {
        std::this_thread::sleep_for(kFullBarTime);
        RecState& st = app.states().rec;
        {
            std::lock_guard lock(st.recording_mutex);
            if (st.recording || st.next_seq.load() != seq)
                return;
        }
        if (!app.action_targets().flags.rec_bar.load())
            hide_window_if_open(app, "recbar");
    });
}
} // namespace

void stop_recording(Application& app, std::optional<std::string> note) {
    RecState& st = app.states().rec;
    std::optional<RecHandle> handle;
    {
        std::lock_guard lock(st.recording_mutex);
        handle.swap(st.recording);
    }
    if (!handle)
        return;
    app.action_targets().flags.rec_busy.store(true);
    st.finishing.store(true);
    hide_window_if_open(app, "recframe");
    const bool full = note == std::string("full");
    if (full)
        show_disk_full_bar(app, *handle);
    else
        hide_window_if_open(app, "recbar");
    set_recording_region(std::nullopt);
    app.rebuild_tray();
    kr::tasks::detach_thread(
        [&app, note = std::move(note), handle = *handle] { finish_recording(app, note, handle); });
}

void finish_recording(Application& app, std::optional<std::string> note, const RecHandle& handle) {
    RecState& st = app.states().rec;
    RecCard card;
    card.seq = handle.seq;
    card.kind = handle.kind;
    card.note = std::move(note);
    // While the recorder finishes the file the card says so, with the mix's progress: at once when the sound
    // is mixed, else once the stop takes longer than a moment.
    struct Watch {
        std::mutex mutex; // held while the card is told, so that no "Finishing…" follows the result
        bool done = false;
        bool shown = false;
    };
    auto watch = std::make_shared<Watch>();
    kr::tasks::detach_thread([&app, watch, first = card, mixes = handle.mixes] {
        const auto begun = std::chrono::steady_clock::now();
        std::optional<double> told;
        for (bool once = false;; std::this_thread::sleep_for(200ms)) {
            // Held for the whole round, and the end checked first: once the stop has returned, this thread
            // ends without touching the application again.
            std::lock_guard lock(watch->mutex);
            if (watch->done)
                return;
            if (!once && !mixes && std::chrono::steady_clock::now() - begun < 1s)
                continue;
            const RecorderStatus rs = app.platform().recorder_status();
            // Whole percents: the page shows no finer figure.
            std::optional<double> progress;
            if (rs.progress)
                progress = std::floor(*rs.progress * 100) / 100;
            if (once && progress == told)
                continue;
            RecCard card = first;
            card.progress = progress;
            show_finishing_card(app, std::move(card), !once);
            watch->shown = true;
            once = true;
            told = progress;
        }
    });
    auto result = app.platform().recorder_stop();
    bool shown = false;
    {
        std::lock_guard lock(watch->mutex);
        watch->done = true;
        shown = watch->shown;
    }
    st.finishing.store(false);
    hide_camera_overlay(app);
    release_rec_busy(app);
    if (!result) {
        drop_unused_claim(handle.path, RecordingResult{});
        card.error = result.error().text == "write: full" ? "full" : "failed";
        show_result_card(app, std::move(card));
        return;
    }
    if (!result->note.empty())
        card.note = result->note;
    drop_unused_claim(handle.path, *result);
    store_last_saved(app, result->path);
    card.path = result->path;
    card.name = path_text(std::filesystem::path(result->path).filename());
    card.duration = result->duration;
    card.parts = result->paths;
    if (cards_on(app)) {
        show_result_card(app, std::move(card));
    } else if (shown) {
        // Cards are off: the "Finishing…" card goes with nothing after it.
        {
            std::lock_guard lock(st.card_mutex);
            if (st.last_card && st.last_card->finishing && st.last_card->seq == handle.seq)
                st.last_card.reset();
        }
        ++st.card_gen;
        hide_window_if_open(app, "reccard");
    }
}

void stop_recording_on_exit(Application& app) {
    RecState& st = app.states().rec;
    std::optional<RecHandle> handle;
    {
        std::lock_guard lock(st.recording_mutex);
        handle.swap(st.recording);
    }
    if (handle) {
        // The recorder may need the main thread while it finishes (its windows live there): on the main
        // thread the stop runs on a worker while this thread keeps the loop turning.
        // Run by get() below, on this thread, when no thread can be made.
        auto stopped =
            std::async(std::launch::async | std::launch::deferred, [&app] { return app.platform().recorder_stop(); });
        if (on_main_thread())
            while (stopped.wait_for(0ms) == std::future_status::timeout)
                if (!g_main_context_iteration(nullptr, FALSE))
                    stopped.wait_for(5ms);
        if (auto result = stopped.get())
            drop_unused_claim(handle->path, *result);
    }
    hide_camera_overlay(app);
}

} // namespace kr
