#pragma once
// The entry points that the action dispatcher and the Escape path hand work to, and the mode flags they test.
// Each feature sets its own entry points when it is wired into the Application, before the first shortcut or
// menu choice can arrive; an entry point no feature has set yet reports "not available" on standard error and
// does nothing (queries answer the idle value). Tests put doubles here.
#include "platform/host/web_host.h"
#include "settings/settings.h"
#include "record/recording_status.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;

// What a capture overlay is opened for, and how it starts (the capture feature's numbering).
enum class SnipPurpose : std::uint8_t { Translate = 0, Shot = 1, Color = 2, Ocr = 3, Frame = 4, Record = 5 };
enum class SnipStart : std::uint8_t {
    Select = 0,
    Preset = 1,
    Last = 2,
    Window = 3,
    Full = 4,
    Live = 5,
    Multi = 6,
    Image = 7
};

// A snapshot of the recording: kind 0 screen, 1 audio, 2 nothing records.
// Flags that several threads test and set without their feature's lock. Test-and-set goes through exchange,
// so two quick presses can never start a mode twice.
// A failure shown in the look-up panel: the action number (1 = capture), the text, the error code and the source.
struct LookupFailure {
    std::uint8_t action = 1;
    std::string text;
    std::string error;
    std::string source;
};

// A recognised crop handed to the OCR result panel: PNG bytes, their pixel size, the screen rectangle (points)
// and whether the panel shows OCR (else translate) mode.
struct OcrHandOff {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0, height = 0;
    double x = 0, y = 0, w = 0, h = 0;
    bool ocr = false;
};

struct ModeFlags {
    // Capture: an overlay is open, a delayed capture counts down, the OCR card is shown / pinned.
    std::atomic<bool> snip_active{false};
    std::atomic<bool> countdown{false};
    std::atomic<bool> ocr_shown{false};
    std::atomic<bool> ocr_pinned{false};
    // Look-up panel shown / pinned.
    std::atomic<bool> panel_visible{false};
    std::atomic<bool> panel_pinned{false};
    // Clipboard-history popup: shown, its page has said it is ready, a show waits for the page.
    std::atomic<bool> clip_visible{false};
    std::atomic<bool> clip_ready{false};
    std::atomic<bool> clip_show_pending{false};
    // The X time of the hot-key press the coming show answers, 0 for a show from the menu.
    std::atomic<std::uint32_t> clip_show_press{0};
    // History recording paused (not remembered across starts); when the popup was last shown (ms since epoch).
    std::atomic<bool> clip_paused{false};
    std::atomic<std::int64_t> clip_shown_at{0};
    // Recording: region selection, frame or countdown up; recording bar up; a recording starts or finishes.
    std::atomic<bool> rec_setup{false};
    std::atomic<bool> rec_bar{false};
    std::atomic<bool> rec_busy{false};
};

struct ActionTargets {
    ActionTargets(); // every entry point at its "not available" default

    using Entry = std::function<void(Application&)>;

    ModeFlags flags;

    // A copy of the current settings record (the defaults until the set-up hook has loaded the settings).
    std::function<Settings(Application&)> current_settings;
    // The `record` capability: true when the media library is loaded.
    std::function<bool(Application&)> can_record;

    // Capture.
    std::function<void(Application&, SnipPurpose, SnipStart)> start_capture_session;
    std::function<void(Application&, std::uint32_t seconds)> run_countdown; // thread body
    Entry cancel_countdown;
    Entry end_snip_session;
    Entry hide_ocr_panel;
    std::function<bool(Application&)> long_session_active;
    Entry cancel_long_shot;
    std::function<void(Application&, OcrHandOff)> show_ocr_result; // OCR result panel

    // Text tools: the look-up panel showing a failed start.
    std::function<void(Application&, LookupFailure)> show_lookup_panel;

    // Text tools.
    std::function<void(Application&, bool automatic)> spawn_selection_lookup;
    Entry hide_lookup_panel;
    Entry hide_dot_if_shown;

    // Pins and clipboard history.
    // An image pin from encoded bytes, with the screen box (points) the image already occupies. Blocking: never
    // on the main thread. The error text on failure.
    std::function<Result<void>(Application&, std::vector<std::uint8_t> bytes, std::optional<Rect> box)> pin_image;
    // A text card (text as read; HTML when there is some). Blocking, like pin_image.
    std::function<void(Application&, std::string text, std::optional<std::string> html)> pin_text_card;
    Entry pin_from_clipboard; // thread body
    Entry toggle_pins_visible;
    Entry hide_clips_window;
    Entry show_clips_window;
    Entry clips_show_fallback; // thread body

    // Recording and video.
    std::function<RecordingStatus(Application&)> recording_status;
    Entry stop_recording;
    Entry cancel_recording_ui;
    Entry open_audio_setup_bar; // thread body
    std::function<void(Application&, std::string source)> launch_audio_recording;
    // A start refused while the last recording is still being finished: its card says why (thread body).
    Entry tell_start_waits;
    std::function<void(Application&, const std::string& label)> hide_window_if_open;
    std::function<void(Application&, WindowEvent)> on_convert_window_event;
    // The camera bubble: 0 hidden, 1 shown for a selection, 2 owned by a recording; hiding it.
    std::function<std::uint8_t(Application&)> camera_overlay_mode;
    Entry hide_camera_overlay;
    // Shows the bubble in a rectangle (global points) for an owner (1 selection, 2 recording); nothing, or the
    // failure's text ("unsupported", "noCamera", the library's code). Blocks: never on the main thread.
    std::function<std::optional<std::string>(Application&, Rect, std::uint8_t owner)> show_camera_overlay;
};

} // namespace kr
