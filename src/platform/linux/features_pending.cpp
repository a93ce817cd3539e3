// Operations whose feature has not landed yet. Each answers as the facility's absence would, so callers
// already take their failure paths; the real body replaces the stub in the feature's own file.
#include "platform/linux/linux_platform.h"

namespace kr {
namespace {
PlatformError missing() { return PlatformError::unsupported("not available"); }
PlatformError no_media() { return PlatformError::unsupported("media"); }
} // namespace

void LinuxPlatform::set_accessory_policy() {} // a GTK program has no Dock icon to hide
std::optional<std::string> LinuxPlatform::get_selected_text() { return std::nullopt; }
PResult<BgraImage> LinuxPlatform::capture_rect(Rect) { return fail(missing()); }
std::vector<OnScreenWindow> LinuxPlatform::list_on_screen_windows() { return {}; }
PResult<WindowShot> LinuxPlatform::capture_window(std::uint32_t, bool) { return fail(missing()); }
PResult<std::vector<OcrLine>> LinuxPlatform::recognize_text(const std::vector<std::uint8_t>&) { return fail(missing()); }
PResult<std::string> LinuxPlatform::translate_on_device(const std::string&, const std::string&, const std::string&,
                                                        const std::string&) {
    return fail(missing());
}
int LinuxPlatform::translation_pair_status(const std::string&, const std::string&) { return 3; }
PResult<void> LinuxPlatform::prepare_translation(const std::string&, const std::string&, const std::string&,
                                                 const std::string&) {
    return fail(missing());
}
bool LinuxPlatform::left_button_down() { return false; }
void LinuxPlatform::install_mouse_monitor(MouseHandler) {}
FocusedElement LinuxPlatform::probe_focused_element() { return {}; }
std::optional<std::string> LinuxPlatform::wallpaper_for_point(Point) { return std::nullopt; }
std::optional<std::string> LinuxPlatform::read_clipboard_html() { return std::nullopt; }
void LinuxPlatform::write_clip_to_pasteboard(const Clip&) {}
PResult<void> LinuxPlatform::simulate_paste() { return fail(missing()); }
void LinuxPlatform::collapse_selection() {}
void LinuxPlatform::show_focused_window_at(HostWindow&, Point) {}
PResult<MediaInfo> LinuxPlatform::probe_media(const std::string&) { return fail(no_media()); }
PResult<void> LinuxPlatform::convert_media(const ConversionJob&, ProgressHandler) { return fail(no_media()); }
PResult<void> LinuxPlatform::post_scroll(Point, double) { return fail(PlatformError::failed("scroll event")); }
void LinuxPlatform::warp_cursor(Point) {}
PResult<void> LinuxPlatform::recorder_start(const RecordingRequest&) { return fail(no_media()); }
void LinuxPlatform::recorder_pause(bool) {}
RecorderStatus LinuxPlatform::recorder_status() { return {}; }
PResult<RecordingResult> LinuxPlatform::recorder_stop() { return fail(no_media()); }
PResult<void> LinuxPlatform::show_camera_bubble(const CameraLook&, Rect, const CameraLabels&) { return fail(no_media()); }
void LinuxPlatform::hide_camera_bubble() {}
std::vector<CameraDevice> LinuxPlatform::list_camera_devices() { return {}; }
void LinuxPlatform::listen_camera_events(CameraEventHandler) {}
bool LinuxPlatform::login_item_enabled() { return false; }
PResult<bool> LinuxPlatform::set_login_item(bool) { return fail(no_media()); }

} // namespace kr
