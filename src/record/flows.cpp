/*
 * Takes a recording from the request to the running recorder, and undoes the preparations when a
 * start fails or is cancelled. The rec_busy flag is the claim on a start: it is taken before the
 * work begins and given back once the recorder runs, the start fails or the countdown is
 * cancelled. Screen starts go through outline, camera and countdown, audio starts through the
 * source setting, and both end in start_recording. The flags rec_setup and rec_bar mark the two
 * stages that cancel_recording_ui can close, and sync_escape_hotkey is called after they change.
 * The region being recorded sits in one slot behind a mutex, because several threads use it.
 */
#include "record/flows.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "camera/camera.h"
#include "countdown/countdown.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"

#include <cmath>
#include <mutex>
#include <thread>

namespace kr {
namespace {
using namespace std::chrono_literals;

ModeFlags& flags(Application& app) {
    return app.action_targets().flags;
}

// Before the settings are loaded the defaults apply, built with no capabilities.
Settings settings_copy(Application& app) {
    return app.settings() ? app.settings()->clone_settings() : build_default_settings(Capabilities{});
}

struct RegionSlot {
    std::mutex mutex;
    std::optional<Rect> region;
};
RegionSlot& region_slot() {
    static RegionSlot* s = new RegionSlot; // read by detached threads until the process ends
    return *s;
}

// Numbers compared numerically: a NaN never equals anything.
bool same_number(double a, double b) {
    return a == b;
}

// Since NaN equals nothing, a look holding one differs even from itself, and the configuration
// around it then counts as changed.
bool camera_look_equals(const CameraLook& a, const CameraLook& b) {
    return same_number(a.size, b.size) && same_number(a.x, b.x) && same_number(a.y, b.y) &&
           same_number(a.key_strength, b.key_strength) && a.mirror == b.mirror && a.border == b.border &&
           a.key == b.key && a.device == b.device && a.shape == b.shape && a.key_color == b.key_color;
}

// The claimed file of a start that never reached the recorder (or that the recorder refused).
void drop_claim(const std::filesystem::path& path) {
    // Only an empty regular file goes; one with a single byte of recording stays. If the size
    // cannot be read, file_size returns its error value, which is not 0, and the file is kept.
    std::error_code ec;
    if (!path.empty() && std::filesystem::is_regular_file(path, ec) &&
        std::filesystem::file_size(path, ec) == 0)
        std::filesystem::remove(path, ec);
}

} // namespace

// No value means either that the whole screen is recorded or that no region applies, as with
// audio.
void set_recording_region(std::optional<Rect> region) {
    std::lock_guard lock(region_slot().mutex);
    region_slot().region = region;
}

std::optional<Rect> recording_region() {
    std::lock_guard lock(region_slot().mutex);
    return region_slot().region;
}

// True for the one caller that turned the flag from false to true. That caller must see that it is
// released on each way out, or later starts are refused.
bool try_claim_rec_busy(Application& app) {
    return !flags(app).rec_busy.exchange(true);
}
void release_rec_busy(Application& app) {
    flags(app).rec_busy.store(false);
}
bool rec_busy(Application& app) {
    return flags(app).rec_busy.load();
}

// Compares field by field, so a new field of RecordCfg has to be added here too; otherwise a
// change to it passes for no change.
bool record_cfg_equals(const RecordCfg& a, const RecordCfg& b) {
    return a.sys == b.sys && a.mic == b.mic && a.clicks == b.clicks && a.cursor == b.cursor &&
           a.hevc == b.hevc && a.fps == b.fps && a.countdown == b.countdown && a.card == b.card &&
           a.segment_min == b.segment_min && a.camera == b.camera && a.save_dir == b.save_dir &&
           a.audio_source == b.audio_source && camera_look_equals(a.cam, b.cam);
}

std::string normalize_audio_source(const std::string& source) {
    return source == "mic" || source == "sys" || source == "both" ? source : "mic";
}

// The pair is system sound first, then microphone. Anything but mic and sys yields both, so an
// unchecked source should pass through normalize_audio_source first: it makes an unknown word mic,
// not both.
std::pair<bool, bool> audio_flags(const std::string& source) {
    if (source == "mic")
        return {false, true};
    if (source == "sys")
        return {true, false};
    return {true, true};
}

void store_audio_source(Application& app, const std::string& source) {
    SettingsState* settings = app.settings();
    if (!settings)
        return;
    std::optional<Settings> saved;
    {
        // Held from reading the settings to replacing them, so another writer using this lock
        // cannot slip a change in between that the older copy would then overwrite.
        auto writer = settings->writer_lock();
        Settings copy = settings->clone_settings();
        const RecordCfg before = copy.record;
        copy.record.audio_source = source;
        if (record_cfg_equals(before, copy.record))
            return;
        // Memory follows the disk: if saving fails, the old settings stay in force and no change
        // is announced.
        if (auto persisted = settings->persist_settings(copy)) {
            settings->replace(*persisted, settings->clone_shortcut_errors());
            saved = std::move(*persisted);
        }
    }
    // Announced after the writer lock is released, so a listener that changes settings in turn
    // does not meet a lock held here.
    if (saved)
        settings->emit_settings_changed(*saved);
}

// Must run on a worker thread, as the countdown sleeps for about three seconds, and with rec_busy
// already claimed by the caller, since each way out releases it.
void start_screen_recording(Application& app, ScreenRecJob job) {
    ModeFlags& f = flags(app);
    const Rect region{job.x, job.y, job.w, job.h};
    auto path = make_recording_path(app, "mp4");
    if (!path) {
        report_start_failure(app, RecKind::Screen, "failed");
        return;
    }
    set_recording_region(job.full ? std::nullopt : std::optional<Rect>(region));
    if (!job.full)
        show_region_outline(app, region);

    bool camera = false;
    if (job.camera) {
        // show_camera_overlay answers an error or nothing, so the empty answer is the success. A
        // camera that fails to show does not stop the recording; it goes on without the bubble.
        camera = !show_camera_overlay(app, region, kCamRecording).has_value();
        if (!camera)
            hide_camera_overlay(app);
    } else {
        hide_camera_overlay(app);
    }

    if (job.countdown) {
        // Centres the countdown on the region: for x 100, width 800 and a countdown 200 wide, the
        // left edge is 100 + 600 / 2 = 400.
        const Point at{job.x + (job.w - kCountdownSize) / 2, job.y + (job.h - kCountdownSize) / 2};
        f.rec_setup.store(true);
        sync_escape_hotkey(app);
        auto window = build_countdown_window(app);
        bool cancelled = false;
        for (int n = 3; n >= 1; --n) {
            // Read once per number, so a cancel takes up to a second to be noticed here. If no
            // window could be built, the countdown still runs its time unseen.
            if (!f.rec_setup.load()) {
                cancelled = true;
                break;
            }
            app.events().emit_to("countdown", "countdown", Json(n));
            if (window)
                (void)app.platform().show_window_at(**window, at);
            std::this_thread::sleep_for(1s);
        }
        // Catches a cancel made during the last second, after the loop's final check:
        // cancel_recording_ui has then cleared the flag and the exchange returns false.
        const bool still_set = f.rec_setup.exchange(false);
        hide_window_if_open(app, "countdown");
        sync_escape_hotkey(app);
        // The countdown sits inside the region: its hiding must reach the screen before the first frame.
        std::this_thread::sleep_for(80ms);
        // The recorder has not been called yet, so everything prepared above is undone here,
        // including the claimed file, and no card is shown.
        if (cancelled || !still_set) {
            hide_window_if_open(app, "recframe");
            hide_camera_overlay(app);
            set_recording_region(std::nullopt);
            drop_claim(*path);
            release_rec_busy(app);
            return;
        }
    }

    RecordingRequest req;
    req.kind = "screen";
    req.path = path->string();
    req.x = job.x;
    req.y = job.y;
    req.w = job.w;
    req.h = job.h;
    req.fps = job.fps;
    // Minutes become seconds: 5 gives 300, and 0 stays 0, which means one unsplit file.
    req.segment = job.segment_min * 60;
    req.sys = job.sys;
    req.mic = job.mic;
    req.clicks = job.clicks;
    req.cursor = job.cursor;
    req.hevc = job.hevc;
    req.camera = camera;
    start_recording(app, RecKind::Screen, std::move(req));
}

void launch_audio_recording(Application& app, std::string source) {
    if (!try_claim_rec_busy(app)) {
        // The claim may be held because an earlier recording is still being finished; its card is
        // then shown again with the waiting mark. In other cases tell_start_waits returns without
        // effect.
        kr::tasks::detach_thread([&app] { tell_start_waits(app); });
        return;
    }
    // The setup bar stage ends here, so a later cancel no longer hides the bar, which
    // start_recording uses for the running recording.
    flags(app).rec_bar.store(false);
    sync_escape_hotkey(app);
    source = normalize_audio_source(source);
    store_audio_source(app, source);
    const std::uint32_t segment = settings_copy(app).record.segment_min * 60;
    kr::tasks::detach_thread([&app, source, segment] { record_audio(app, source, segment); });
}

void record_audio(Application& app, std::string source, std::uint32_t segment) {
    auto path = make_recording_path(app, "m4a");
    if (!path) {
        report_start_failure(app, RecKind::Audio, "failed");
        return;
    }
    // Clears a region left by an earlier screen recording.
    set_recording_region(std::nullopt);
    RecordingRequest req;
    req.kind = "audio";
    req.path = path->string();
    req.fps = 1;
    req.segment = segment;
    auto [sys, mic] = audio_flags(source);
    req.sys = sys;
    req.mic = mic;
    start_recording(app, RecKind::Audio, std::move(req));
}

// The code travels to the result card as its error, and rec_card_action reads noMic back to choose
// the settings page. A missing permission other than the microphone counts as the screen's.
std::string start_failure_code(const PlatformError& error) {
    switch (error.kind) {
    case PlatformError::Kind::Unsupported:
        return "unsupported";
    case PlatformError::Kind::NoPermission:
        return error.text == "microphone" ? "noMic" : "noScreen";
    case PlatformError::Kind::Failed:
        break;
    }
    return "failed";
}

void start_recording(Application& app, RecKind kind, RecordingRequest request) {
    const std::filesystem::path claimed = request.path;
    auto started = app.platform().recorder_start(request);
    if (!started) {
        const std::string code = start_failure_code(started.error());
        if (code == "noMic")
            (void)app.platform().open_privacy_pane("microphone");
        else if (code == "noScreen")
            app.platform().request_screen_access("screen");
        // Done here because report_start_failure does not know the path; a file the recorder has
        // already written to is kept.
        drop_claim(claimed);
        report_start_failure(app, kind, code);
        return;
    }
    RecState& st = app.states().rec;
    // Recordings and failure cards draw on the same counter, so their numbers do not repeat.
    const std::uint64_t seq = ++st.next_seq;
    {
        // Stored before rec_busy is released: from the claim onward either the busy flag or the
        // recording handle shows that a recording is under way, with no gap between them.
        std::lock_guard lock(st.recording_mutex);
        st.recording = RecHandle{RecClock::now(), {}, std::nullopt, seq, kind, claimed, request.sys && request.mic};
    }
    release_rec_busy(app);
    app.rebuild_tray();
    if (HostWindow* bar = build_recording_window(app, "recbar", kRecBarWidth, kRecBarHeight)) {
        emit_rec_tick(app, build_rec_tick(app));
        const Rect monitor = monitor_for(app);
        // For a full screen recording the region is empty, and the placement has to work from the
        // monitor alone.
        const Point at = kind == RecKind::Screen ? recbar_position_beside(monitor, recording_region())
                                                 : recbar_position(monitor);
        (void)app.platform().show_window_at(*bar, at);
    }
    kr::tasks::detach_thread([&app, seq] { record_ticker(app, seq); });
}

// Serves failures at any stage, so it closes windows that may never have been opened. The claim is
// released first, which lets a new start begin while the card is still up.
void report_start_failure(Application& app, RecKind kind, const std::string& code) {
    release_rec_busy(app);
    hide_window_if_open(app, "recframe");
    hide_camera_overlay(app);
    hide_window_if_open(app, "recbar");
    set_recording_region(std::nullopt);
    RecCard card;
    card.seq = ++app.states().rec.next_seq;
    card.kind = kind;
    card.error = code;
    show_result_card(app, std::move(card));
}

void show_audio_setup_bar(Application& app) {
    HostWindow* bar = build_recording_window(app, "recbar", kRecBarWidth, kRecBarHeight);
    if (!bar)
        return;
    // Set only once the bar exists, so a failed build leaves no stage for cancel_recording_ui to
    // close. The bar does not claim rec_busy; that waits for the launch.
    flags(app).rec_bar.store(true);
    emit_rec_tick(app, build_rec_tick(app));
    (void)app.platform().show_window_at(*bar, recbar_position(monitor_for(app)));
    sync_escape_hotkey(app);
}

void cancel_recording_ui(Application& app) {
    ModeFlags& f = flags(app);
    // The exchange lets one caller alone do the closing. rec_busy is left to the countdown's
    // thread, which sees the cleared flag, drops the claimed file and releases it.
    if (f.rec_setup.exchange(false)) {
        hide_window_if_open(app, "countdown");
        hide_window_if_open(app, "recframe");
        hide_camera_overlay(app);
    }
    // Set for the setup bar alone, so the bar of a running recording is not hidden by a cancel.
    if (f.rec_bar.exchange(false))
        hide_window_if_open(app, "recbar");
    sync_escape_hotkey(app);
}

} // namespace kr
