/*
 * Declares the Linux implementation of the Platform interface, with the helpers that work out its
 * OS version and capability record. The process shares one object, built on the first call of
 * platform() and handed out as a Platform reference. A method that returns PResult can tell its
 * caller why it failed; the others have no place for an error, so a failure there has to look like
 * an ordinary value or like nothing at all.
 */
#pragma once
#include "platform/platform.h"

#include <string_view>

namespace kr {

// Declares no data members of its own. capabilities_now recognises this class by dynamic_cast and
// lets other Platform types answer for themselves.
class LinuxPlatform final : public Platform {
public:
    void set_accessory_policy() override;
    // Waits until the media library's load has ended, which can take a while on the first call;
    // capabilities_now is the variant for callers that must not wait for it.
    Capabilities platform_capabilities() override;

    // Three outcomes are distinct here: an error, success without text, and success with text.
    PResult<std::optional<std::string>> get_selected_text() override;
    PResult<FrontmostApp> frontmost_app_info(bool with_title) override;
    PResult<BgraImage> capture_rect(Rect rect) override;
    std::vector<OnScreenWindow> list_on_screen_windows() override;
    PResult<WindowShot> capture_window(std::uint32_t window_id, bool with_shadow) override;
    void activate_app() override;
    PResult<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& encoded_image) override;
    PResult<LocalTranslation> translate_on_device(const std::string& text, const std::string& source,
                                             const std::string& target, const std::string& alt_target) override;
    int translation_pair_status(const std::string& source, const std::string& target) override;
    PResult<void> prepare_translation(const std::string& source, const std::string& target, const std::string& title,
                                      const std::string& message) override;
    void convert_to_panel(HostWindow& window, PanelKind kind) override;
    PResult<void> show_window_or_panel(HostWindow& window, bool make_key) override;
    PResult<void> set_window_frame(HostWindow& window, Rect frame_top_left) override;
    PResult<void> show_window_at(HostWindow& window, Point logical) override;
    void hide_window_or_panel(HostWindow& window) override;
    void destroy_window_or_panel(HostWindow& window) override;
    bool left_button_down() override;
    void install_mouse_monitor(MouseHandler handler) override;
    std::uint64_t wait_left_press(std::uint64_t seen, std::chrono::milliseconds limit) override;
    FocusedElement probe_focused_element() override;
    std::vector<PermissionState> permission_status() override;
    PResult<void> open_privacy_pane(const std::string& id) override;
    void request_screen_access(const std::string& id) override;
    std::optional<std::string> wallpaper_for_point(Point p) override;
    std::optional<std::string> read_clipboard_html() override;
    ClipPoll snapshot_clipboard(std::int64_t last_change_count) override;
    PResult<void> write_clip_to_pasteboard(const ClipContent& content, bool plain) override;
    PResult<void> simulate_paste() override;
    void collapse_selection() override;
    PResult<void> show_focused_window_at(HostWindow& window, Point logical, std::uint32_t press_time) override;
    PResult<VideoInfo> probe_media(const std::string& path) override;
    PResult<void> convert_media(const ConversionJob& job, ProgressHandler progress) override;
    PResult<void> post_scroll(Point where, double distance) override;
    Point cursor_location() override;
    void warp_cursor(Point global) override;
    // The capability record gives menubar_divider as false on Linux, whichever libraries are
    // loaded.
    void configure_menubar_hider(bool enabled, bool collapsed, double seconds, CollapseListener listener) override;
    bool is_menubar_collapsed() override;
    void set_status_icon_hidden(bool hidden) override;
    void fix_status_item_autosave() override;
    PResult<void> recorder_start(const RecordingRequest& request) override;
    void recorder_pause(bool paused) override;
    // Has no error channel: the media binding answers a missing library with a default status,
    // whereas its recorder_start and recorder_stop answer with an unsupported error.
    RecorderStatus recorder_status() override;
    PResult<RecordingResult> recorder_stop() override;
    PResult<void> show_camera_bubble(const CameraLook& look, Rect bounds, const CameraLabels& labels) override;
    void hide_camera_bubble() override;
    // An empty list can mean no camera, no media library or an unreadable reply.
    std::vector<CameraDevice> list_camera_devices() override;
    void listen_camera_events(CameraEventHandler handler) override;
    bool login_item_enabled() override;
    PResult<bool> set_login_item(bool on) override;
};

// osVersion: VERSION_ID of os-release (quotes removed), else the kernel's major.minor.
std::string os_version_from(std::string_view os_release_text, std::string_view kernel_release);
// Opens the os-release file and asks the kernel on each call; capabilities_with keeps the first
// result for that reason.
std::string system_os_version();

// The capability record for a given version and library state.
Capabilities capabilities_for(std::string os_version, bool media_loaded, bool bridge_loaded);

} // namespace kr
