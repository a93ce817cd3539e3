#pragma once
// A platform for tests: the real one in everything but the recorder, which answers as a build without the
// media library does.
#include "platform/media_records.h"
#include "platform/platform.h"

namespace kr::rec_testing {

class NoRecorderPlatform : public Platform {
  public:
    explicit NoRecorderPlatform(Platform& real) : m_real(real) {}

    PResult<void> recorder_start(const RecordingRequest&) override {
        return std::unexpected(PlatformError::unsupported("media"));
    }
    void recorder_pause(bool) override {}
    RecorderStatus recorder_status() override { return {}; }
    PResult<RecordingResult> recorder_stop() override {
        return std::unexpected(PlatformError::unsupported("media"));
    }

    void set_accessory_policy() override { m_real.set_accessory_policy(); }
    Capabilities platform_capabilities() override { return m_real.platform_capabilities(); }
    PResult<std::optional<std::string>> get_selected_text() override { return m_real.get_selected_text(); }
    PResult<FrontmostApp> frontmost_app_info(bool with_title) override {
        return m_real.frontmost_app_info(with_title);
    }
    PResult<BgraImage> capture_rect(Rect rect) override { return m_real.capture_rect(rect); }
    std::vector<OnScreenWindow> list_on_screen_windows() override { return m_real.list_on_screen_windows(); }
    PResult<WindowShot> capture_window(std::uint32_t window_id, bool with_shadow) override {
        return m_real.capture_window(window_id, with_shadow);
    }
    void activate_app() override { m_real.activate_app(); }
    PResult<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& encoded_image) override {
        return m_real.recognize_text(encoded_image);
    }
    PResult<LocalTranslation> translate_on_device(const std::string& text, const std::string& source,
                                                  const std::string& target,
                                                  const std::string& alt_target) override {
        return m_real.translate_on_device(text, source, target, alt_target);
    }
    int translation_pair_status(const std::string& source, const std::string& target) override {
        return m_real.translation_pair_status(source, target);
    }
    PResult<void> prepare_translation(const std::string& source, const std::string& target,
                                      const std::string& title, const std::string& message) override {
        return m_real.prepare_translation(source, target, title, message);
    }
    void convert_to_panel(HostWindow& window, PanelKind kind) override {
        m_real.convert_to_panel(window, kind);
    }
    PResult<void> show_window_or_panel(HostWindow& window, bool make_key) override {
        return m_real.show_window_or_panel(window, make_key);
    }
    PResult<void> set_window_frame(HostWindow& window, Rect frame_top_left) override {
        return m_real.set_window_frame(window, frame_top_left);
    }
    PResult<void> show_window_at(HostWindow& window, Point logical) override {
        return m_real.show_window_at(window, logical);
    }
    void hide_window_or_panel(HostWindow& window) override { m_real.hide_window_or_panel(window); }
    void destroy_window_or_panel(HostWindow& window) override { m_real.destroy_window_or_panel(window); }
    bool left_button_down() override { return m_real.left_button_down(); }
    void install_mouse_monitor(MouseHandler handler) override { m_real.install_mouse_monitor(handler); }
    std::uint64_t wait_left_press(std::uint64_t seen, std::chrono::milliseconds limit) override {
        return m_real.wait_left_press(seen, limit);
    }
    FocusedElement probe_focused_element() override { return m_real.probe_focused_element(); }
    std::vector<PermissionState> permission_status() override { return m_real.permission_status(); }
    PResult<void> open_privacy_pane(const std::string& id) override { return m_real.open_privacy_pane(id); }
    void request_screen_access(const std::string& id) override { m_real.request_screen_access(id); }
    std::optional<std::string> wallpaper_for_point(Point p) override { return m_real.wallpaper_for_point(p); }
    std::optional<std::string> read_clipboard_html() override { return m_real.read_clipboard_html(); }
    ClipPoll snapshot_clipboard(std::int64_t last_change_count) override {
        return m_real.snapshot_clipboard(last_change_count);
    }
    PResult<void> write_clip_to_pasteboard(const ClipContent& content, bool plain) override {
        return m_real.write_clip_to_pasteboard(content, plain);
    }
    PResult<void> simulate_paste() override { return m_real.simulate_paste(); }
    void collapse_selection() override { m_real.collapse_selection(); }
    PResult<void> show_focused_window_at(HostWindow& window, Point logical, std::uint32_t press_time) override {
        return m_real.show_focused_window_at(window, logical, press_time);
    }
    PResult<VideoInfo> probe_media(const std::string& path) override { return m_real.probe_media(path); }
    PResult<void> convert_media(const ConversionJob& job, ProgressHandler progress) override {
        return m_real.convert_media(job, progress);
    }
    PResult<void> post_scroll(Point where, double distance) override {
        return m_real.post_scroll(where, distance);
    }
    Point cursor_location() override { return m_real.cursor_location(); }
    void warp_cursor(Point global) override { m_real.warp_cursor(global); }
    void configure_menubar_hider(bool enabled, bool collapsed, double seconds,
                                 CollapseListener listener) override {
        m_real.configure_menubar_hider(enabled, collapsed, seconds, listener);
    }
    bool is_menubar_collapsed() override { return m_real.is_menubar_collapsed(); }
    void set_status_icon_hidden(bool hidden) override { m_real.set_status_icon_hidden(hidden); }
    void fix_status_item_autosave() override { m_real.fix_status_item_autosave(); }
    PResult<void> show_camera_bubble(const CameraLook& look, Rect bounds,
                                     const CameraLabels& labels) override {
        return m_real.show_camera_bubble(look, bounds, labels);
    }
    void hide_camera_bubble() override { m_real.hide_camera_bubble(); }
    std::vector<CameraDevice> list_camera_devices() override { return m_real.list_camera_devices(); }
    void listen_camera_events(CameraEventHandler handler) override { m_real.listen_camera_events(handler); }
    bool login_item_enabled() override { return m_real.login_item_enabled(); }
    PResult<bool> set_login_item(bool on) override { return m_real.set_login_item(on); }

  private:
    Platform& m_real;
};

} // namespace kr::rec_testing
