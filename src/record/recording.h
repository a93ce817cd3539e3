#pragma once
// Recording in the program: the entry points other features call. The capture overlay's record command
// claims rec_busy, writes its options into the settings and starts start_screen_recording on a thread of its
// own; the action dispatcher and the tray reach the rest through the action targets (wire_recording).
#include "base/result.h"
#include "settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

class Application;

// The input of the screen-recording flow: the chosen region in points (global, top-left origin) and the
// options of the record command and the record settings.
struct ScreenRecJob {
    double x = 0, y = 0, w = 0, h = 0;
    std::uint32_t fps = 30;
    std::uint32_t segment_min = 0;
    bool full = false; // the region covers its whole display (each side at least the display's minus 1 point)
    bool camera = false;
    bool cursor = true, hevc = false;
    bool countdown = true;
    bool sys = false, mic = false, clicks = false;
};

// The busy flag: set while a start or a stop is in progress. try_claim_rec_busy sets it and answers true
// when it was clear (the caller owns the start); false when another start or stop holds it. Any thread.
bool try_claim_rec_busy(Application& app);
void release_rec_busy(Application& app);
bool rec_busy(Application& app);

// The screen-recording flow: file path, outline, camera bubble, countdown, start. Blocking; run it on a
// thread of its own after try_claim_rec_busy succeeded (the flow clears the flag). Never on the main thread.
void start_screen_recording(Application& app, ScreenRecJob job);

// The record settings compared field by field (numbers numerically, so a NaN never equals anything).
bool record_cfg_equals(const RecordCfg& a, const RecordCfg& b);

// The running recording: kind 0 screen, 1 audio, 2 nothing records; elapsed seconds; paused. Any thread.
struct RecSnapshot {
    std::uint64_t secs = 0;
    std::uint8_t kind = 2;
    bool paused = false;
};
RecSnapshot recording_snapshot(Application& app);

// Pause or resume the running recording (the tray's item, rec_pause); nothing without one. Any thread.
void toggle_recording_pause(Application& app);
// Stops the running recording (note "broken" when the recorder's stream ended by itself); the file is
// finished on a thread of its own and the result card follows. Nothing without a recording. Any thread.
void stop_recording(Application& app, std::optional<std::string> note);

// Recovers temporary recording files left by other processes in the recording folder, on a thread of its
// own; the set-up calls it once.
void cleanup_stale_recordings(Application& app);

// Registers the recording commands (and cam_devices).
Result<void> register_record_commands(Application& app);

// Sets the recording's action targets, tray links and Application::stop_recording_on_exit, and starts the
// recovery of stale temporary files. Called once while the application is set up.
void wire_recording(Application& app);

} // namespace kr
