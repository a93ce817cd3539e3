#pragma once
// The core's one way to the operating system. LinuxPlatform implements it (src/platform/linux); the body of
// each operation lands with the feature that owns it. Every fallible operation answers a PlatformError.
#include "base/json.h"
#include "base/result.h"
#include "platform/capabilities.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

struct PlatformError {
    enum class Kind : std::uint8_t { Unsupported, NoPermission, Failed };
    Kind kind;
    std::string text;

    static PlatformError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
    static PlatformError no_permission(std::string t) { return {Kind::NoPermission, std::move(t)}; }
    static PlatformError failed(std::string t) { return {Kind::Failed, std::move(t)}; }

    // {"code": "unsupported" | "noPermission" | "failed", "detail": text}
    [[nodiscard]] OrderedJson to_json() const;
    // The variant name and the text as a quoted literal, e.g. Failed("window gone"); some commands reject with it.
    [[nodiscard]] std::string debug_text() const;
    bool operator==(const PlatformError&) const = default;
};

template <class T>
using PResult = std::expected<T, PlatformError>;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // RGBA8, rows top to bottom
};

// A captured image: blue, green, red, alpha with alpha premultiplied, rows top-down without gaps
// (stride = width * 4). `bytes` holds at least width * height * 4 bytes.
struct BgraImage {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Point {
    double x = 0, y = 0;
};
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

enum class PanelKind : std::uint8_t;
class HostWindow;
struct ClipContent;
struct ConversionJob;
struct RecordingRequest;
struct CameraLook;
struct CameraLabels;
struct CameraEvent;

// A window a user can pick, in global points; id is the X window (client) id.
struct OnScreenWindow {
    std::string owner;
    std::string title;
    double x = 0, y = 0, w = 0, h = 0;
    std::uint32_t id = 0;
};
// One window rendered on its own; the frame is widened to the shadow when the shadow was kept.
struct WindowShot {
    BgraImage image;
    double x = 0, y = 0, w = 0, h = 0;
};
// The program's reading of a translation reply of the bridge; other reply keys ("detail") are dropped.
struct LocalTranslation {
    bool ok = false;
    std::optional<std::string> text;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> code;
    bool operator==(const LocalTranslation&) const = default;
};
struct OcrLine {
    std::string text;
    Rect box;
};
struct FrontmostApp {
    std::optional<std::string> name; // none when it is this program
    std::optional<std::string> title;
};
struct FocusedElement {
    std::optional<std::string> selected_text;
    bool secure = false;
    bool nothing_focused = false;
};
struct PermissionState {
    std::string id;
    bool granted = false;
};
// What the clipboard holds that the history keeps (sizes already within their limits).
struct ClipSnapshot {
    std::int64_t change_count = 0;
    std::vector<std::string> files; // full paths
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> rtf;
    std::optional<std::string> png;
};
// The answer of snapshot_clipboard: nothing new; changed but nothing to record; or the content.
struct ClipPoll {
    enum class Kind : std::uint8_t { Unchanged, Skipped, Snapshot };
    Kind kind = Kind::Unchanged;
    std::int64_t change_count = 0;
    ClipSnapshot snapshot;
};
// What the media library's probe found in a file (its reply without "ok").
struct VideoInfo {
    double duration = 0;
    double width = 0;
    double height = 0;
    double fps = 0;
    bool has_video = false;
    bool has_audio = false;
    bool playable = false;
    std::string codec;
    bool operator==(const VideoInfo&) const = default;
};
struct RecordingResult {
    std::string path;
    std::vector<std::string> paths; // never empty
    double duration = 0;
    // Why the file is not all that was asked: "full" (the disk filled; it ends there), "moved" (saved outside
    // the recording folder); else empty.
    std::string note;
};
struct RecorderStatus {
    bool error = false;
    bool full = false; // the error is a full disk
    double level = 0;
    // A stopped recording whose files are being finished; the share of its sound mix done, when one runs.
    bool finishing = false;
    std::optional<double> progress;
};
struct CameraDevice {
    std::string id;
    std::string name;
};

// What the global mouse monitor reports for each left-button press and release. For a release: whether the
// cursor was the text I-beam, how far (points) the pointer moved since the press, and the click count.
struct MouseGesture {
    enum class Kind : std::uint8_t { Press, Release };
    Kind kind = Kind::Press;
    bool ibeam = false;
    double drag = 0;
    std::int64_t clicks = 0;
};
using MouseHandler = std::function<void(const MouseGesture& gesture)>;
// Answers false to cancel the work.
using ProgressHandler = std::function<bool(double fraction)>;
using CollapseListener = std::function<void(bool collapsed)>;
using CameraEventHandler = std::function<void(const CameraEvent& event)>;

class Platform {
public:
    virtual ~Platform() = default;

    // Shell.
    virtual void set_accessory_policy() = 0;
    [[nodiscard]] virtual Capabilities platform_capabilities() = 0;

    // Selection and Accessibility.
    // The selected text; none when nothing usable is selected; NoPermission "accessibility" when neither the
    // PRIMARY selection nor the accessibility facilities can give it. A worker thread, never the main thread.
    virtual PResult<std::optional<std::string>> get_selected_text() = 0;
    virtual PResult<FrontmostApp> frontmost_app_info(bool with_title) = 0;

    // Capture.
    virtual PResult<BgraImage> capture_rect(Rect rect) = 0;
    virtual std::vector<OnScreenWindow> list_on_screen_windows() = 0;
    virtual PResult<WindowShot> capture_window(std::uint32_t window_id, bool with_shadow) = 0;
    virtual void activate_app() = 0;

    // OCR and translation.
    virtual PResult<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& encoded_image) = 0;
    virtual PResult<LocalTranslation> translate_on_device(const std::string& text, const std::string& source,
                                                     const std::string& target, const std::string& alt_target) = 0;
    virtual int translation_pair_status(const std::string& source, const std::string& target) = 0;
    virtual PResult<void> prepare_translation(const std::string& source, const std::string& target,
                                              const std::string& title, const std::string& message) = 0;

    // Windows and panels.
    virtual void convert_to_panel(HostWindow& window, PanelKind kind) = 0;
    virtual PResult<void> show_window_or_panel(HostWindow& window, bool make_key) = 0;
    virtual PResult<void> set_window_frame(HostWindow& window, Rect frame_top_left) = 0;
    virtual PResult<void> show_window_at(HostWindow& window, Point logical) = 0;
    virtual void hide_window_or_panel(HostWindow& window) = 0;
    virtual void destroy_window_or_panel(HostWindow& window) = 0;

    // Mouse and focused element.
    virtual bool left_button_down() = 0;
    // Starts the global left-button monitor once; each call sets the handler in force (main thread calls).
    virtual void install_mouse_monitor(MouseHandler handler) = 0;
    // Left-button presses anywhere on the desktop as the monitor reads them (so a tap shorter than any polling
    // period counts), numbered from the monitor's start. Waits until the count passes `seen`, at most `limit`,
    // and answers the count. Any thread but the main one; starts the monitor when needed.
    virtual std::uint64_t wait_left_press(std::uint64_t seen, std::chrono::milliseconds limit) = 0;
    virtual FocusedElement probe_focused_element() = 0;

    // Permissions.
    virtual std::vector<PermissionState> permission_status() = 0;
    virtual PResult<void> open_privacy_pane(const std::string& id) = 0;
    virtual void request_screen_access(const std::string& id) = 0;

    virtual std::optional<std::string> wallpaper_for_point(Point p) = 0;
    virtual void empty_hook_a() {}
    virtual void empty_hook_b() {}

    // Pasteboard.
    virtual std::optional<std::string> read_clipboard_html() = 0;
    virtual ClipPoll snapshot_clipboard(std::int64_t last_change_count) = 0;
    // The clip in every representation it has (plain: text only); Failed "pasteboard" when it cannot be written.
    virtual PResult<void> write_clip_to_pasteboard(const ClipContent& content, bool plain) = 0;
    virtual PResult<void> simulate_paste() = 0;
    virtual void collapse_selection() = 0;
    // Moves the window to the point and shows it with the keyboard focus. `press_time`: the X time of the key
    // press the show answers (the focus is asked for with it), 0 when no press caused it.
    virtual PResult<void> show_focused_window_at(HostWindow& window, Point logical, std::uint32_t press_time) = 0;

    // Media.
    virtual PResult<VideoInfo> probe_media(const std::string& path) = 0;
    virtual PResult<void> convert_media(const ConversionJob& job, ProgressHandler progress) = 0;

    // Synthetic input and cursor.
    virtual PResult<void> post_scroll(Point where, double distance) = 0;
    virtual Point cursor_location() = 0;
    virtual void warp_cursor(Point global) = 0;

    // Status item and menu-bar hider.
    virtual void configure_menubar_hider(bool enabled, bool collapsed, double seconds, CollapseListener listener) = 0;
    virtual bool is_menubar_collapsed() = 0;
    virtual void set_status_icon_hidden(bool hidden) = 0;
    virtual void fix_status_item_autosave() = 0;

    // Recorder and camera (media library).
    virtual PResult<void> recorder_start(const RecordingRequest& request) = 0;
    virtual void recorder_pause(bool paused) = 0;
    virtual RecorderStatus recorder_status() = 0;
    virtual PResult<RecordingResult> recorder_stop() = 0;
    virtual PResult<void> show_camera_bubble(const CameraLook& look, Rect bounds, const CameraLabels& labels) = 0;
    virtual void hide_camera_bubble() = 0;
    virtual std::vector<CameraDevice> list_camera_devices() = 0;
    virtual void listen_camera_events(CameraEventHandler handler) = 0;

    // Launch at login through the media library (nothing calls these).
    virtual bool login_item_enabled() = 0;
    virtual PResult<bool> set_login_item(bool on) = 0;
};

// The one platform of this build.
Platform& platform();

// The compact platform_info reply: {"os","osVersion","keyStyle","capabilities":{...}} in that order.
OrderedJson platform_info_json(const Capabilities& caps);

} // namespace kr
