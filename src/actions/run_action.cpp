#include "actions/run_action.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "lib/application.h"
#include "long/long_state.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/shortcuts.h"
#include "windows/panels.h"
#include "windows/window_opener.h"

#include <chrono>
#include <thread>

namespace kr {
namespace {

// Thread bodies get copies of their entry point, so replacing an entry point never races a running thread.
template <class F, class... A> void detach(F fn, Application& app, A... args) {
    kr::tasks::detach_thread([fn = std::move(fn), &app, args...] { fn(app, args...); });
}

void capture(Application& app, SnipPurpose purpose, SnipStart start) {
    // A running scrolling capture scrolls the window under its region: an overlay would take its wheel and
    // end it as if the bottom had come. Escape stops it.
    if (app.states().long_shot.active.load())
        return;
    app.action_targets().start_capture_session(app, purpose, start);
}

void run_delay(Application& app) {
    ActionTargets& t = app.action_targets();
    if (t.flags.snip_active)
        return;
    if (t.flags.countdown.exchange(true))
        return; // a countdown runs already, even when two presses race
    sync_escape_hotkey(app);
    std::uint32_t seconds = t.current_settings(app).shot.delay_secs;
    detach(t.run_countdown, app, seconds);
}

// The popup window, built hidden and turned into a key panel on the main thread. False only when the window
// cannot be built; a conversion that does not finish within 3 s lets the action go on.
bool ensure_clips_window(Application& app) {
    auto built = post_to_main_and_wait(
        [&app] {
            if (app.host().find("clips"))
                return true;
            WindowOptions o = floating_window("clips", app.context().product_name, 420, 520);
            o.release_when_idle = true;
            HostWindow* w = app.host().create_window(o);
            if (!w)
                return false;
            app.platform().convert_to_panel(*w, PanelKind::KeyPanel);
            return true;
        },
        std::chrono::seconds(3));
    return !built || *built;
}

void run_clip(Application& app) {
    ActionTargets& t = app.action_targets();
    if (t.flags.clip_visible) {
        t.hide_clips_window(app);
        return;
    }
    if (!ensure_clips_window(app))
        return;
    t.hide_dot_if_shown(app);
    t.flags.clip_show_press.store(current_hotkey_press());
    if (t.flags.clip_ready) {
        t.show_clips_window(app);
        return;
    }
    // One fallback per pending show: the page's "ready" or the fallback shows it, whichever comes first.
    if (!t.flags.clip_show_pending.exchange(true))
        detach(t.clips_show_fallback, app);
}

void run_record(Application& app) {
    ActionTargets& t = app.action_targets();
    if (t.flags.rec_setup) {
        t.cancel_recording_ui(app);
        return;
    }
    RecordingStatus status = t.recording_status(app);
    if (status.kind == RecordingKind::Screen) {
        t.stop_recording(app);
        return;
    }
    if (status.kind == RecordingKind::Audio)
        return; // an audio recording runs: this key is not its stop
    if (t.flags.rec_busy) {
        detach(t.tell_start_waits, app);
        return;
    }
    if (t.flags.snip_active || !t.can_record(app))
        return;
    if (t.flags.rec_bar.exchange(false))
        t.hide_window_if_open(app, "recbar");
    capture(app, SnipPurpose::Record, SnipStart::Live);
}

void run_audio(Application& app) {
    ActionTargets& t = app.action_targets();
    if (t.flags.rec_setup) {
        t.cancel_recording_ui(app);
        return;
    }
    RecordingStatus status = t.recording_status(app);
    if (status.kind == RecordingKind::Screen)
        return;
    if (status.kind == RecordingKind::Audio) {
        t.stop_recording(app);
        return;
    }
    if (t.flags.rec_busy) {
        detach(t.tell_start_waits, app);
        return;
    }
    if (!t.can_record(app))
        return;
    if (!t.flags.rec_bar) {
        detach(t.open_audio_setup_bar, app); // first press: the bar, where the source is chosen
        return;
    }
    std::string source = t.current_settings(app).record.audio_source;
    t.launch_audio_recording(app, std::move(source));
}

} // namespace

void run_action(Application& app, ShortcutAction action) {
    ActionTargets& t = app.action_targets();
    using A = ShortcutAction;
    switch (action) {
    case A::Lookup:
        t.spawn_selection_lookup(app, false);
        return;
    case A::Capture:
        return capture(app, SnipPurpose::Translate, SnipStart::Select);
    case A::Input:
        return open_window(app, WindowKind::Input, std::nullopt);
    case A::Snip:
        return capture(app, SnipPurpose::Shot, SnipStart::Select);
    case A::Perf:
        return capture(app, SnipPurpose::Shot, SnipStart::Live);
    case A::Preset:
        return capture(app, SnipPurpose::Shot, SnipStart::Preset);
    case A::Last:
        return capture(app, SnipPurpose::Shot, SnipStart::Last);
    case A::Window:
        return capture(app, SnipPurpose::Shot, SnipStart::Window);
    case A::Delay:
        return run_delay(app);
    case A::Color:
        return capture(app, SnipPurpose::Color, SnipStart::Select);
    case A::Multi:
        return capture(app, SnipPurpose::Shot, SnipStart::Multi);
    case A::Ocr:
        return capture(app, SnipPurpose::Ocr, SnipStart::Select);
    case A::Frame:
        return capture(app, SnipPurpose::Frame, SnipStart::Select);
    case A::Pin:
        return detach(t.pin_from_clipboard, app);
    case A::Pins:
        return open_window(app, WindowKind::Pins, std::nullopt);
    case A::PinToggle:
        t.toggle_pins_visible(app);
        return;
    case A::Clip:
        return run_clip(app);
    case A::Record:
        return run_record(app);
    case A::Audio:
        return run_audio(app);
    }
}

} // namespace kr
