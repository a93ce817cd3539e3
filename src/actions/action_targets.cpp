/*
 * Fills every entry point with a callable default, so the dispatcher can call one before its
 * feature has replaced it. Most defaults print a line to standard error or answer an idle value. A
 * few do real work: reading settings and capabilities, hiding a window by label, and clearing mode
 * flags that would otherwise stay set after a request nobody could serve.
 */
#include "actions/action_targets.h"

#include "base/main_thread.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"

#include <cstdio>

namespace kr {
namespace {

void not_available(const char* what) {
    std::fprintf(stderr, "[actions] %s: not available\n", what);
}

// Only the pointer is captured, so the text must live as long as the entry; the string literals
// passed below do.
ActionTargets::Entry missing(const char* what) {
    return [what](Application&) { not_available(what); };
}

} // namespace

// Members are initialised in the order the header declares them, so a new entry point belongs at
// the same place in both lists. One left out would be an empty std::function, which throws when
// called.
ActionTargets::ActionTargets()
    : current_settings([](Application& app) {
          // Settings are cloned, so the caller can change its copy without touching the shared
          // state.
          if (SettingsState* state = app.settings())
              return state->clone_settings();
          return build_default_settings(app.platform().platform_capabilities()); // before the set-up hook
      }),
      can_record([](Application& app) { return app.platform().platform_capabilities().record; }),
      start_capture_session(
          [](Application&, SnipPurpose, SnipStart) { not_available("start_capture_session"); }),
      // A countdown that cannot run ends at once, so the flag never blocks the next press or holds Escape.
      run_countdown([](Application& app, std::uint32_t) {
          not_available("run_countdown");
          // The flag drops before the hot key is synchronised, so Escape is judged with the
          // countdown already over.
          app.action_targets().flags.countdown.store(false);
          sync_escape_hotkey(app);
      }),
      cancel_countdown(missing("cancel_countdown")), end_snip_session(missing("end_snip_session")),
      hide_ocr_panel(missing("hide_ocr_panel")), long_session_active([](Application&) { return false; }),
      cancel_long_shot(missing("cancel_long_shot")),
      show_ocr_result([](Application&, OcrHandOff) { not_available("show_ocr_result"); }),
      show_lookup_panel([](Application&, LookupFailure) { not_available("show_lookup_panel"); }),
      spawn_selection_lookup([](Application&, bool) { not_available("spawn_selection_lookup"); }),
      hide_lookup_panel(missing("hide_lookup_panel")),
      hide_dot_if_shown([](Application&) {}), // no dot exists before the selection trigger lands
      pin_image([](Application&, std::vector<std::uint8_t>, std::optional<Rect>) -> Result<void> {
          // The failure is returned as well as printed, so a caller can tell that no pin was made.
          not_available("pin_image");
          return fail(std::string("not available"));
      }),
      pin_text_card([](Application&, std::string, std::optional<std::string>) { not_available("pin_text_card"); }),
      pin_from_clipboard(missing("pin_from_clipboard")), toggle_pins_visible(missing("toggle_pins_visible")),
      hide_clips_window(missing("hide_clips_window")), show_clips_window(missing("show_clips_window")),
      // A pending show nobody can serve is dropped, so the next press tries again.
      clips_show_fallback([](Application& app) {
          not_available("clips_show_fallback");
          app.action_targets().flags.clip_show_pending.store(false);
      }),
      recording_status([](Application&) { return RecordingStatus{}; }),
      stop_recording(missing("stop_recording")), cancel_recording_ui(missing("cancel_recording_ui")),
      open_audio_setup_bar(missing("open_audio_setup_bar")),
      launch_audio_recording([](Application&, std::string) { not_available("launch_audio_recording"); }),
      tell_start_waits([](Application&) {}), // no recording, nothing finishing
      hide_window_if_open([](Application& app, const std::string& label) {
          // The label is copied because the task may run after this call has returned; app is held
          // by reference and must outlive the task. The window is looked up only when the task
          // runs, so one that is gone by then is skipped.
          post_to_main([&app, label] {
              if (HostWindow* w = app.host().find(label))
                  app.platform().hide_window_or_panel(*w);
          });
      }),
      on_convert_window_event([](Application&, WindowEvent) {}),
      camera_overlay_mode([](Application&) -> std::uint8_t { return 0; }), // no bubble before recording lands
      hide_camera_overlay(missing("hide_camera_overlay")),
      show_camera_overlay([](Application&, Rect, std::uint8_t) -> std::optional<std::string> {
          not_available("show_camera_overlay");
          // A text means failure here; an empty optional would claim that the bubble is showing.
          return "unsupported";
      }) {}

} // namespace kr
