#include "settings/commands.h"

#include "base/main_thread.h"
#include "clips/clips.h"
#include "lib/application.h"
#include "lib/args.h"
#include "menubar/menubar.h"
#include "settings/settings_json.h"
#include "settings/settings_read.h"
#include "shortcuts/shortcuts.h"
#include "texts/texts.h"
#include "windows/window_opener.h"

#include <gtk/gtk.h>

#include <cmath>

namespace kr {
namespace {

// Only before the set-up hook has run, which no page can see in the real program.
constexpr const char* kNotLoaded = "settings are not loaded yet";

bool number_differs(double a, double b) { return a != b || std::isnan(a) || std::isnan(b); }

bool camera_look_changed(const CameraLook& a, const CameraLook& b) {
    return a.device != b.device || a.shape != b.shape || number_differs(a.size, b.size) || number_differs(a.x, b.x) ||
           number_differs(a.y, b.y) || a.mirror != b.mirror || a.border != b.border || a.key != b.key ||
           a.key_color != b.key_color || number_differs(a.key_strength, b.key_strength);
}

bool menubar_changed(const MenuBarCfg& a, const MenuBarCfg& b) {
    return a.divider != b.divider || a.auto_collapse != b.auto_collapse || a.hide_self != b.hide_self;
}

// Sets each open ordinary window's title in the new language, in kind order.
void retitle_windows(Application& app, const std::string& lang) {
    post_to_main([&app, lang] {
        for (int k = 0; k <= static_cast<int>(WindowKind::Convert); ++k) {
            std::string label(window_kind_info(static_cast<WindowKind>(k)).label);
            if (HostWindow* w = app.host().find(label))
                gtk_window_set_title(w->gtk_window(), native_text(lang, "window." + label).c_str());
        }
    });
}

} // namespace

std::string settings_reply_json(const SettingsReply& reply) {
    std::string out = "{\"settings\":" + settings_to_json(reply.settings) + ",\"shortcutErrors\":[";
    for (std::size_t i = 0; i < reply.shortcut_errors.size(); ++i) {
        const auto& e = reply.shortcut_errors[i];
        if (i) out += ',';
        out += OrderedJson{{"which", std::string(action_name(e.which))}, {"reason", e.reason}}.dump();
    }
    return out + "]}";
}

Json settings_error_value(const SettingsError& error) {
    if (const auto* store = std::get_if<StoreFailure>(&error)) return Json{{"code", "store"}, {"message", store->message}};
    const auto& s = std::get<ShortcutError>(error);
    return Json{{"code", "shortcut"}, {"error", Json{{"which", std::string(action_name(s.which))}, {"reason", s.reason}}}};
}

std::expected<SettingsReply, SettingsError> apply_settings(Application& app, Settings settings) {
    SettingsState& state = *app.settings();
    std::vector<ShortcutError> errors;
    Settings normalized;
    Settings old;
    {
        // Held from the snapshot to the swap, so single-field writers cannot slip a change in between.
        auto writer = state.writer_lock();
        old = state.clone_settings();
        errors = state.clone_shortcut_errors();

        if (!(settings.shortcuts == old.shortcuts)) {
            auto registered = register_shortcuts(app, settings.shortcuts);
            if (!registered) return std::unexpected(SettingsError(registered.error()));
            const auto& fields_new = settings.shortcuts.by_action;
            const auto& fields_old = old.shortcuts.by_action;
            for (const auto& e : *registered) {
                auto i = static_cast<std::size_t>(e.which);
                if (fields_new[i] != fields_old[i]) {
                    // A changed key that the system refuses: the previous set comes back, nothing changes.
                    (void)register_shortcuts(app, old.shortcuts);
                    return std::unexpected(SettingsError(e));
                }
            }
            errors = *registered;
        }

        auto persisted = state.persist_settings(settings);
        if (!persisted) {
            // The store refused: bring back the keys that match the record still in force, so the live
            // shortcuts never disagree with the stored ones.
            if (!(settings.shortcuts == old.shortcuts)) {
                auto back = register_shortcuts(app, old.shortcuts);
                state.replace(old, back ? *back : errors);
            }
            return std::unexpected(SettingsError(StoreFailure{persisted.error()}));
        }
        normalized = std::move(*persisted);
        state.replace(normalized, errors);
    }

    app.rebuild_tray();
    if (ui_language(normalized.ui_lang) != ui_language(old.ui_lang)) retitle_windows(app, state.current_ui_language());
    if (menubar_changed(normalized.menubar, old.menubar)) apply_menubar(app, std::nullopt);
    if (camera_look_changed(normalized.record.cam, old.record.cam) && app.refresh_camera_bubble)
        app.refresh_camera_bubble();
    // The clipboard watcher sleeps until something happens: history turned on or off, or new limits, count.
    if (!(normalized.clip == old.clip)) wake_clip_watcher();
    // The record current when the event goes out: a writer that swapped in after us must not be undone by a
    // stale event arriving last.
    state.emit_current_settings();
    return SettingsReply{std::move(normalized), std::move(errors)};
}

Result<void> register_settings_commands(Application& app) {
    auto& reg = app.commands();
    if (auto r = reg.add({"get_settings", CommandKind::Sync, Owner::Settings},
                         [&app](Invoke&& inv) {
                             if (!app.settings()) return inv.responder.reject_message(kNotLoaded);
                             SettingsState& s = *app.settings();
                             inv.responder.resolve_text(
                                 settings_reply_json({s.clone_settings(), s.clone_shortcut_errors()}));
                         });
        !r)
        return r;
    if (auto r = reg.add({"save_settings", CommandKind::Sync, Owner::Settings},
                         [&app](Invoke&& inv) {
                             if (!app.settings()) return inv.responder.reject_message(kNotLoaded);
                             auto value = Args(inv).required<Json>("settings");
                             if (!value) return inv.responder.reject_message(value.error());
                             auto record = deserialize_settings_ipc(*value, app.platform().platform_capabilities());
                             if (!record)
                                 return inv.responder.reject_message(
                                     invalid_args("settings", "save_settings", record.error()));
                             auto applied = apply_settings(app, std::move(*record));
                             if (!applied) return inv.responder.reject(settings_error_value(applied.error()));
                             inv.responder.resolve_text(settings_reply_json(*applied));
                         });
        !r)
        return r;
    return reg.add({"default_settings", CommandKind::Sync, Owner::Settings}, [&app](Invoke&& inv) {
        inv.responder.resolve_text(settings_to_json(build_default_settings(app.platform().platform_capabilities())));
    });
}

} // namespace kr
