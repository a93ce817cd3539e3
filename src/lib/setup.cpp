#include "lib/setup.h"

#include "account/app_account.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "base/trace.h"
#include "camera/camera.h"
#include "clips/clips.h"
#include "commands/autostart.h"
#include "lib/application.h"
#include "lookup/lookup_windows.h"
#include "menubar/menubar.h"
#include "platform/linux/libraries.h"
#include "record/recording.h"
#include "selection/trigger.h"
#include "settings/state.h"
#include "settings/store.h"
#include "shortcuts/accelerator.h"
#include "shortcuts/shortcuts.h"
#include "tray/tray.h"
#include "update/app_update.h"
#include "windows/monitors.h"
#include "windows/settings_page.h"
#include "windows/window_opener.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace kr {
namespace fs = std::filesystem;

namespace {

// Launch at login under the name an older version used; finding it means the user had turned it on.
fs::path old_autostart_entry(const fs::path& config_home) { return config_home / "autostart" / "Corvane Capture.desktop"; }

} // namespace

void read_settings(Application& app) {
    auto caps_source = [&app] { return app.platform().platform_capabilities(); };
    auto opened = KvStore::open("settings.json");
    std::shared_ptr<KvStore> store = opened ? *opened : nullptr;
    // Without a store the defaults stand as they are; an unreadable stored value is kept aside first.
    // The read does not wait for the media library: nothing in the settings depends on what it brings.
    const Capabilities now = capabilities_now(app.platform());
    Settings working = store ? read_settings_at_start(*store, now) : build_default_settings(now);
    // No data folder known: defaults in memory; saves report their failure and no file is read or written.
    if (!store) store = KvStore::in_memory(opened.error());
    auto state = std::make_unique<SettingsState>(*store, app.events(), working,
                                                 std::vector<ShortcutError>{}, caps_source);
    app.set_settings(store, std::move(state));
}

void grab_shortcuts(Application& app) {
    SettingsState* state = app.settings();
    if (!state) return;
    auto lock = state->writer_lock();
    Settings current = state->clone_settings();
    // A stored bare Escape (a save refuses it, an older version did not) is reported for its field alone;
    // failing the whole pass for it would leave every other shortcut dead.
    std::vector<ShortcutError> errors;
    Shortcuts live = current.shortcuts;
    for (std::size_t i = 0; i < live.by_action.size(); ++i) {
        auto hotkey = live.by_action[i].empty() ? std::nullopt : parse_accelerator(live.by_action[i]);
        if (hotkey && hotkey_id(*hotkey) == kEscapeId) {
            errors.push_back(ShortcutError{static_cast<ShortcutAction>(i), "invalid"});
            live.by_action[i].clear();
        }
    }
    if (auto registered = register_shortcuts(app, live))
        errors.insert(errors.end(), registered->begin(), registered->end());
    else
        errors.push_back(registered.error());
    state->replace(std::move(current), std::move(errors));
}

void load_settings(Application& app) {
    read_settings(app);
    grab_shortcuts(app);
}

Result<SetupStart> setup_icon(Application& app) {
    // 1. No Dock icon: nothing to do for a GTK program, but the platform keeps the call.
    app.platform().set_accessory_policy();

    // 2. First run: decided before the store can create the file.
    std::error_code ec;
    const auto data_folder = application_data_folder();
    const bool first_run = data_folder && !fs::exists(*data_folder / "settings.json", ec);

    // 3-5. Settings; their shortcuts are grabbed once the panel has the icon (grab_shortcuts).
    read_settings(app);
    trace_stamp("settings read");

    // 6. Updates: the icon shows a pending one, so the updater exists before it; its check starts later.
    app.set_update(std::make_unique<AppUpdate>(app, saved_launch()));

    // 7. The account: the stored session's read from the Secret Service begins. The icon does not wait for it:
    // it shows the signed-out state until the answer comes, then the account (a late answer is applied with
    // "account:changed", which rebuilds the menu). What needs the answer waits for it later.
    trace_stamp("updater made");
    install_account(app, account::keyring_store(), std::chrono::milliseconds(0));
    trace_stamp("account read");

    // 16-17. The status icon (fatal). Nothing it shows waits for the web engine or the media library.
    if (auto tray = create_tray(app); !tray) return fail(tray.error());
    trace_stamp("tray made");
    app.platform().fix_status_item_autosave();
    return SetupStart{first_run};
}

void media_library_arrived(Application& app) {
    // 19. The menu-bar hider collapsed (it lives in the media library), and the menu rows the library brings.
    apply_menubar(app, true);
    app.rebuild_tray();
}

Result<void> setup(Application& app, const std::vector<std::string>& args) {
    auto start = setup_icon(app);
    if (!start) return fail(start.error());
    grab_shortcuts(app);
    (void)load_media_library();
    media_library_arrived(app);
    return setup_rest(app, args, *start);
}

Result<void> setup_rest(Application& app, const std::vector<std::string>& args, SetupStart start) {
    std::error_code ec;
    const Settings working = app.settings()->clone_settings();
    app.update()->start_background_check();
    start_account_refresh();

    // 9. The look-up panel is made on its first show: a page made here would keep the web engine running
    // for a panel the user may never open.

    // 10. Capture overlays are made on their first use: the capture stands in for their pages natively while
    // they load, so that no web page lives at idle.

    // 13. The selection dot window: fatal when it cannot be made.
    if (auto dot = build_dot_window(app); !dot) return fail(dot.error());
    install_selection_monitor(app);

    // The camera bubble's events: registered once, before any bubble can be shown.
    listen_for_camera_events(app);

    // Temporary recording files an earlier run left behind, on a thread of its own.
    cleanup_stale_recordings(app);

    // The clipboard watcher, on a thread of its own for the life of the program.
    start_clip_watcher(app);

    // 20-21. Launch at login: an entry left by an older version turns it on under the current name; an entry
    // in force is written anew (the program may have moved).
    if (auto config = config_home()) {
        fs::path old = old_autostart_entry(*config);
        if (fs::exists(old, ec)) {
            fs::remove(old, ec);
            (void)autostart_turn_on();
        }
    }
    if (auto on = autostart_is_on(); on && *on) (void)autostart_turn_on();

    // 22-23. What opens at start.
    if (!start.first_run) {
        bool autostarted = std::find(args.begin(), args.end(), "--autostart") != args.end();
        if (working.menubar.hide_self && !autostarted) open_settings_page(app, "menubar");
        return {};
    }
    (void)app.settings()->persist_settings(working);
    const bool signed_in = wait_account_restored(kRestoreWait);
    open_window(app, signed_in ? WindowKind::Settings : WindowKind::Account, std::nullopt);
    return {};
}

} // namespace kr
