#pragma once
// The recording's operations inside the feature: start flows, ticker, pause and stop, windows, result card,
// folders and file names. Entry points for other features are in recording.h.
#include "actions/action_targets.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/media_records.h"
#include "platform/platform.h"
#include "record/rec_state.h"
#include "record/recording.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;
class HostWindow;

inline constexpr int kRecBarWidth = 372, kRecBarHeight = 52;
inline constexpr int kRecCardWidth = 320, kRecCardHeight = 112;
inline constexpr double kFrameBand = 3;

// ---- start flows (thread bodies never run on the main thread) ----

// "mic", "sys" or "both" as given; anything else is "mic".
std::string normalize_audio_source(const std::string& source);
// The audio flags of a source: (sys, mic).
std::pair<bool, bool> audio_flags(const std::string& source);
void launch_audio_recording(Application& app, std::string source);
void record_audio(Application& app, std::string source, std::uint32_t segment);
void start_recording(Application& app, RecKind kind, RecordingRequest request);
// The card code of a failed recorder start.
std::string start_failure_code(const PlatformError& error);
void report_start_failure(Application& app, RecKind kind, const std::string& code);
void show_audio_setup_bar(Application& app);
void cancel_recording_ui(Application& app);
// Copies the settings with the audio source changed, and when the record settings differ saves them, puts
// them in place and tells the pages. A save error is dropped.
void store_audio_source(Application& app, const std::string& source);

// ---- ticker, pause, stop ----

struct RecStatus {
    std::optional<RecKind> kind; // none: idle
    std::uint64_t secs = 0;
    bool paused = false;
};
std::uint64_t elapsed_secs(const RecHandle& h, RecClock::time_point now);
RecStatus recording_status(Application& app);

struct RecTick {
    bool recording = false;
    RecKind kind = RecKind::Audio;
    std::uint64_t secs = 0;
    bool paused = false;
    double level = 0;
    std::string source;
};
OrderedJson rec_tick_json(const RecTick& tick);
RecTick build_rec_tick(Application& app);
void emit_rec_tick(Application& app, const RecTick& tick);
void record_ticker(Application& app, std::uint64_t seq);
void finish_recording(Application& app, std::optional<std::string> note, const RecHandle& handle);
void stop_recording_on_exit(Application& app);

// ---- windows and card ----

// The window with that label, made hidden as a floating panel when missing; none when it cannot be made.
// Waits for the main thread and then 400 ms: never on the main thread.
HostWindow* build_recording_window(Application& app, const std::string& label, int width, int height);
void hide_window_if_open(Application& app, const std::string& label);
// The logical rectangle of the first monitor holding `p` (left/top inclusive), else the first, else
// (0, 0, 1440, 900).
Rect monitor_rect_for(const std::vector<Rect>& monitors, Point p);
// The monitor under the cursor (logical points).
Rect monitor_for(Application& app);
Point recbar_position(Rect monitor);
// The bar's place for a screen recording: the usual place unless it overlaps the region (then just above
// the region's outline, else just below it); a whole-display region keeps the usual place.
Point recbar_position_beside(Rect monitor, std::optional<Rect> region);
Point reccard_position(Rect monitor);
// Shows "recframe" around the region: (w + 6) × (h + 6) at (x − 3, y − 3), cut to its 3-point band and
// letting every click through.
void show_region_outline(Application& app, Rect region);

OrderedJson rec_card_json(const RecCard& card);
void show_result_card(Application& app, RecCard card);
// The card of a stop still making its file ("Finishing…"): shown at once when `show`, else only its page is
// told (a card the user closed stays closed). It stays until the result card replaces it.
void show_finishing_card(Application& app, RecCard card, bool show);
// A recording asked for while the last one is finishing: its card says the new one waits for it. Blocking.
void tell_start_waits(Application& app);
// Whole seconds a card stays up: 5 without error and note, else 8.
int card_seconds(const RecCard& card);
void rec_card_action(Application& app, const std::string& action);

// ---- folders and names ----

std::filesystem::path record_dir_or_default(const std::string& setting);
// A new, claimed (empty) recording file; the error text when the folder cannot be made.
Result<std::filesystem::path> make_recording_path(Application& app, const std::string& extension);
// Temporary files of other processes in `folder` whose writer is gone (the recorder's lock on them is free):
// empty ones deleted, the rest renamed to their finished names; a recording of one file takes over the empty
// file that reserved its name, a cut one's reservation is removed. `own_pid`'s files are left alone.
void cleanup_stale_recordings_in(const std::filesystem::path& folder, long own_pid);

// The region of the screen recording being set up or running, for placing the bar beside it.
void set_recording_region(std::optional<Rect> region);
std::optional<Rect> recording_region();

} // namespace kr
