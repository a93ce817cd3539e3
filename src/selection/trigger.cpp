/*
 * Turns mouse gestures into look-ups of selected text. on_mouse_event filters gestures on the main
 * thread and hands a qualifying release to a detached thread, where handle_selection_trigger
 * waits, checks the program in front and either shows the dot or opens the panel. The generation
 * counter ties the steps together: a trigger whose number is no longer the latest gives up, and
 * dot_shown keeps the number of the trigger whose dot is up. Detached threads carry a lifeline
 * pass and do nothing when it is refused.
 */
#include "selection/trigger.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "clips/popup.h"
#include "lib/application.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel.h"
#include "selection/dot_window.h"
#include "selection/selected_text.h"
#include "settings/state.h"
#include "texts/texts.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kr {
namespace {

std::optional<AppInfo> app_info(Application& app, bool record_title) {
    auto front = app.platform().frontmost_app_info(record_title);
    // A program without a name gives no AppInfo at all, even when a title was read.
    if (!front || !front->name || front->name->empty())
        return std::nullopt;
    return AppInfo{*front->name, front->title};
}

bool trimmed_empty(const std::string& text) { return is_blank(text); }

// Main thread: the pointer is over one of this program's windows. A press there is the program's own
// business (the dot handles its own press), so the trigger does not see it.
bool over_own_window() {
    // Display, seat and pointer can each be missing, which counts as not over an own window. GDK
    // returns null for a window it does not know, such as another program's.
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    return pointer && gdk_device_get_window_at_position(pointer, nullptr, nullptr) != nullptr;
}

// Main thread.
void hide_dot(Application& app) {
    if (const auto& dot = app.states().trigger.dot)
        dot->hide();
}

// Main thread: the dot beside the cursor; a dot that cannot be built is not shown.
void show_dot(Application& app) {
    auto built = build_dot_window(app);
    if (!built)
        return;
    DotWindow* dot = *built;
    // Without loaded settings the label uses the language that ui_language picks for "auto".
    const std::string lang = app.settings() ? app.settings()->current_ui_language() : ui_language("auto");
    dot->set_label(native_text(lang, "dot.label"));
    const Point at = place_near_cursor(cursor_and_monitor(app), kDotSize, kDotSize, kDotDx, kDotDy);
    dot->show_at(int(at.x), int(at.y));
}

void dot_timer(Application& app, std::uint64_t generation, const Lifeline::Pass& pass) {
    if (pass.wait_for_end(kDotLife))
        return;
    std::uint64_t expected = generation;
    // Hides only the dot this timer was started for. If the timer of generation 5 finds 7 in
    // dot_shown, a newer dot is up and stays; if it finds 0, the dot is already hidden.
    if (app.states().trigger.dot_shown.compare_exchange_strong(expected, 0))
        post_to_main([&app] { hide_dot(app); });
}

} // namespace

// Either condition is enough: a drag of 6 with one click qualifies, and so does a double click
// without movement.
bool gesture_triggers(const MouseGesture& g) { return g.drag >= kTriggerDrag || g.clicks >= kTriggerClicks; }

SelectionLookup selection_lookup_of(const PResult<std::optional<std::string>>& read) {
    // A read that succeeds without a value becomes the error word "empty", while a value that is
    // an empty string passes through with no error word.
    if (read)
        return *read ? SelectionLookup{**read, std::nullopt} : SelectionLookup{"", std::string("empty")};
    switch (read.error().kind) {
    case PlatformError::Kind::NoPermission:
        return {"", std::string("noPermission")};
    case PlatformError::Kind::Unsupported:
        return {"", std::string("unsupported")};
    case PlatformError::Kind::Failed:
        break;
    }
    return {"", std::string("empty")};
}

void on_mouse_event(Application& app, const MouseGesture& g) {
    TriggerState& state = app.states().trigger;
    if (over_own_window())
        return;
    // A press moves the generation before the mode is looked at, so in every mode it cancels
    // triggers still waiting in their delay and takes down a visible dot.
    if (g.kind == MouseGesture::Kind::Press) {
        state.generation.fetch_add(1);
        if (state.dot_shown.exchange(0) != 0)
            hide_dot(app);
        return;
    }
    if (app.action_targets().current_settings(app).trigger == TriggerMode::Shortcut)
        return;
    if (!gesture_triggers(g))
        return;
    // fetch_add returns the old value, so the 1 is added again: a counter at 4 becomes 5 and the
    // thread carries 5. Triggers thus start at 1, which leaves 0 free to mean "hidden" in
    // dot_shown.
    const std::uint64_t generation = state.generation.fetch_add(1) + 1;
    // The pass is taken here, while the closure is built, and not on the new thread; the closure
    // holds it until the work is done.
    kr::tasks::detach_thread([&app, generation, clicks = g.clicks, ibeam = g.ibeam, pass = app.lifeline().enter()] {
        if (pass)
            handle_selection_trigger(app, generation, clicks, ibeam);
    });
}

void handle_selection_trigger(Application& app, std::uint64_t generation, std::int64_t, bool ibeam) {
    std::this_thread::sleep_for(kTriggerDelay);
    TriggerState& state = app.states().trigger;
    auto front = app.platform().frontmost_app_info(false);
    if (!front || !front->name || front->name->empty())
        return; // nothing in front, or this program
    const Settings settings = app.action_targets().current_settings(app);
    if (skip_name_matches(settings.trigger_skip, *front->name))
        return;
    const FocusedElement probe = app.platform().probe_focused_element();
    if (probe.secure)
        return;
    // Gives up only when all three signs are absent: no text from the probe, no I-beam pointer,
    // and something has the focus. With an I-beam but no text it goes on, and the text is read
    // later.
    if (!probe.selected_text && !ibeam && !probe.nothing_focused)
        return;
    // Checked after the delay and the probes, so a press during any of them still stops this
    // trigger.
    if (state.generation.load() != generation)
        return; // a press or a newer trigger came meanwhile
    std::optional<AppInfo> info = app_info(app, settings.record_title);
    switch (settings.trigger) {
    // The mode was checked before the delay, but the settings are read anew here and may have
    // changed since.
    case TriggerMode::Shortcut:
        return;
    case TriggerMode::Icon:
        // The selection and the generation are stored before the dot is posted, so a press on the
        // dot finds them in place.
        state.set_pending({probe.selected_text, info});
        state.dot_shown.store(generation);
        post_to_main([&app] { show_dot(app); });
        kr::tasks::detach_thread([&app, generation, pass = app.lifeline().enter()] {
            if (pass)
                dot_timer(app, generation, pass);
        });
        return;
    case TriggerMode::Auto:
        // Text the probe already has is shown at once; otherwise a quiet read follows, which opens
        // no panel when it finds nothing.
        if (probe.selected_text)
            show_lookup_panel(app, ShortcutAction::Lookup, *probe.selected_text, std::string("selection"), info);
        else
            spawn_selection_lookup(app, true);
        return;
    }
}

void hide_dot_if_shown(Application& app) {
    // The exchange lets just one of several concurrent callers see the non-zero value and post the
    // hide.
    if (app.states().trigger.dot_shown.exchange(0) != 0)
        post_to_main([&app] { hide_dot(app); });
}

void dot_open(Application& app) {
    hide_dot_if_shown(app);
    // Taking empties the store, so a second press cannot reopen the same selection and falls
    // through to a fresh read.
    auto pending = app.states().trigger.take_pending();
    if (pending && pending->text) {
        // Collapsing runs on its own thread so that the panel does not wait for it.
        kr::tasks::detach_thread([&app, pass = app.lifeline().enter()] {
            if (pass)
                app.platform().collapse_selection();
        });
        show_lookup_panel(app, ShortcutAction::Lookup, *pending->text, std::string("selection"), pending->app);
        return;
    }
    spawn_selection_lookup(app, false);
}

void spawn_selection_lookup(Application& app, bool quiet) {
    kr::tasks::detach_thread([&app, quiet, pass = app.lifeline().enter()] {
        if (pass)
            lookup_selection(app, quiet);
    });
}

void lookup_selection(Application& app, bool quiet) {
    const Settings settings = app.action_targets().current_settings(app);
    std::optional<AppInfo> info = app_info(app, settings.record_title);
    set_copy_skip_names(settings.trigger_skip);
    SelectionLookup found = selection_lookup_of(app.platform().get_selected_text());
    // Text of blanks alone counts as no text.
    const bool has_text = !trimmed_empty(found.text);
    if (quiet && !has_text)
        return;
    // The selection is collapsed only after its text has been read. A quiet look-up leaves it as
    // it is.
    if (!quiet && has_text)
        app.platform().collapse_selection();
    show_lookup_panel(app, ShortcutAction::Lookup, found.text, std::string("selection"), std::move(info),
                      std::move(found.error));
}

Result<void> register_selection(Application& app) {
    ActionTargets& t = app.action_targets();
    t.spawn_selection_lookup = [](Application& a, bool quiet) { spawn_selection_lookup(a, quiet); };
    t.hide_dot_if_shown = [](Application& a) { hide_dot_if_shown(a); };
    return {};
}

void install_selection_monitor(Application& app) {
    app.states().trigger.monitor_installed = true;
    app.platform().install_mouse_monitor([&app](const MouseGesture& g) { on_mouse_event(app, g); });
}

void remove_selection_monitor(Application& app) {
    // Gestures read after this find no handler; a later application installs its own.
    if (app.states().trigger.monitor_installed.exchange(false))
        app.platform().install_mouse_monitor({});
}

} // namespace kr
