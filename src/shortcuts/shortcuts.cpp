#include "shortcuts/shortcuts.h"

#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "base/main_thread.h"
#include "lib/application.h"
#include "lib/args.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/keyboard_grab.h"

#include <chrono>
#include <utility>

namespace kr {
namespace {

ShortcutAction action_at(std::size_t i) {
    return static_cast<ShortcutAction>(i);
}

void clear_registered(Application& app) {
    app.states().registered.with([](RegisteredHotkeys& r) { r.by_id.clear(); });
}

// A mode whose Escape press would cancel it is in front.
bool escape_wanted(Application& app) {
    ActionTargets& t = app.action_targets();
    const ModeFlags& f = t.flags;
    return f.snip_active || f.countdown || f.rec_setup || f.rec_bar || (f.panel_visible && !f.panel_pinned) ||
           (f.ocr_shown && !f.ocr_pinned) || t.long_session_active(app);
}

} // namespace

std::expected<std::vector<ShortcutError>, ShortcutError> register_shortcuts(Application& app,
                                                                            const Shortcuts& shortcuts) {
    // Parse phase: nothing changes unless every text is sound.
    std::vector<std::pair<ShortcutAction, Hotkey>> wanted;
    for (std::size_t i = 0; i < shortcuts.by_action.size(); ++i) {
        const std::string& text = shortcuts.by_action[i];
        if (text.empty())
            continue;
        auto hotkey = parse_accelerator(text);
        // A bare Escape would only ever take the cancel path and never run its action.
        if (!hotkey || hotkey_id(*hotkey) == kEscapeId)
            return std::unexpected(ShortcutError{action_at(i), "invalid"});
        for (const auto& [_, earlier] : wanted)
            if (hotkey_id(earlier) == hotkey_id(*hotkey))
                return std::unexpected(ShortcutError{action_at(i), "duplicate"});
        wanted.emplace_back(action_at(i), *hotkey);
    }

    // A registration pass ends any pause, and with it the recording's hold on the keyboard.
    if (on_main_thread())
        release_keyboard_grab();
    else
        post_to_main([] { release_keyboard_grab(); });

    HotkeyFacility& facility = app.hotkeys();
    facility.unregister_all();
    clear_registered(app);
    // Registration may wait for the main thread, so `Registered` is filled afterwards and never held across
    // it.
    std::vector<ShortcutError> taken;
    std::vector<std::pair<std::uint32_t, ShortcutAction>> held;
    for (const auto& [action, hotkey] : wanted) {
        if (facility.register_hotkey(hotkey))
            held.emplace_back(hotkey_id(hotkey), action);
        else
            taken.push_back(ShortcutError{action, "taken"});
    }
    app.states().registered.with([&](RegisteredHotkeys& r) {
        for (const auto& [id, action] : held)
            r.by_id[id] = action;
    });
    // The pass above dropped Escape with everything else; a mode still in front (a save during a capture)
    // needs it back.
    sync_escape_hotkey(app);
    return taken;
}

void sync_escape_hotkey(Application& app) {
    // Decided and applied in one main-thread step, so two threads syncing at once cannot apply a stale
    // answer.
    (void)post_to_main_and_wait([&app] { app.hotkeys().set_registered(kEscapeHotkey, escape_wanted(app)); },
                                std::chrono::seconds(10));
}

void on_shortcut(Application& app, std::uint32_t id, bool pressed) {
    if (!pressed)
        return;
    ActionTargets& t = app.action_targets();
    const ModeFlags& f = t.flags;
    if (id == kEscapeId) {
        // One press closes the front layer; each cancel calls sync_escape_hotkey once its mode has ended.
        if (f.countdown)
            t.cancel_countdown(app);
        else if (f.rec_setup || f.rec_bar)
            t.cancel_recording_ui(app);
        else if (f.snip_active)
            t.end_snip_session(app);
        else if (f.panel_visible && !f.panel_pinned)
            t.hide_lookup_panel(app);
        else if (f.ocr_shown && !f.ocr_pinned)
            t.hide_ocr_panel(app);
        else if (t.long_session_active(app))
            t.cancel_long_shot(app);
        else
            sync_escape_hotkey(app); // a stale grab: let the key go
        return;
    }
    auto action =
        app.states().registered.with([id](const RegisteredHotkeys& r) -> std::optional<ShortcutAction> {
            auto it = r.by_id.find(id);
            if (it == r.by_id.end())
                return std::nullopt;
            return it->second;
        });
    if (action)
        run_action(app, *action);
}

void on_app_window_event(Application& app, WindowEvent event) {
    // A settings window kept for its next open is hidden, not destroyed: that ends its recording as well.
    if (event != WindowEvent::Destroyed && event != WindowEvent::Hidden)
        return;
    Shortcuts current = app.action_targets().current_settings(app).shortcuts;
    (void)register_shortcuts(app, current);
}

Result<void> register_shortcut_commands(Application& app) {
    return app.commands().add({"pause_shortcuts", CommandKind::Sync, Owner::Shell}, [&app](Invoke&& inv) {
        auto paused = Args(inv).required<bool>("paused");
        if (!paused)
            return inv.responder.reject_message(paused.error());
        Shortcuts current = app.action_targets().current_settings(app).shortcuts;
        if (*paused) {
            app.hotkeys().unregister_all();
            clear_registered(app);
            // The keyboard goes to the recording window alone, past other programs' grabs.
            if (HostWindow* w = app.host().find(inv.window))
                grab_keyboard_for(w->gtk_window());
        } else {
            release_keyboard_grab();
            (void)register_shortcuts(app, current); // the stored error list stays as it is
        }
        inv.responder.resolve_null();
    });
}

} // namespace kr
