/*
 * Keeps one process-wide set of tray functions and hands out copies whose gaps are filled with the
 * program's own. set_tray_links stores a set, which may be partly empty; tray_links copies it
 * under the mutex and completes only the copy, so a function that was set wins over the default.
 * Many defaults hold the Application by reference, so a returned TrayLinks must not be called
 * after that application is gone. The last three functions read single inputs and cope with empty
 * ones.
 */
#include "tray/links.h"

#include "account/app_account.h"
#include "actions/run_action.h"
#include "clips/clips.h"
#include "clips/popup.h"
#include "commands/web_pages.h"
#include "lib/application.h"
#include "lookup/panel.h"
#include "lookup/recent.h"
#include "platform/linux/libraries.h"
#include "pin/pins.h"
#include "record/recording.h"
#include "settings/state.h"
#include "settings/store.h"
#include "shot/commands.h"
#include "base/tasks.h"
#include "tray/events.h"
#include "update/app_update.h"
#include "video/player.h"
#include "windows/settings_page.h"

#include <mutex>

namespace kr {
namespace {

// The mutex guards links and is held only while the set is copied or replaced.
struct Slot {
    std::mutex mutex;
    TrayLinks links;
};

// Never destroyed: a detached refresh thread may still read it while the process exits.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

constexpr std::string_view kRecentStoreName = "recent.json";

// Callers name F explicitly. A lambda has its own type, so deducing F from both arguments would
// fail.
template <class F> void fill(F& f, F fallback) {
    if (!f)
        f = std::move(fallback);
}

// The defaults are only stored here and run when the tray asks, so each call reads the state of
// that moment. Several of them cope with a part of the application that is absent by returning a
// default value.
void fill_inputs(TrayInputs& in, Application& app) {
    // The menu does not wait for the media library: its rows come with the rebuild made when it is there.
    fill<std::function<Capabilities()>>(in.capabilities, [&app] { return capabilities_now(app.platform()); });
    // Without a settings object the tray still gets usable values, the defaults for the present
    // capabilities.
    fill<std::function<Settings()>>(in.settings, [&app] {
        return app.settings() ? app.settings()->clone_settings()
                              : build_default_settings(capabilities_now(app.platform()));
    });
    fill<std::function<update::UpdateStatus()>>(in.update_status, [&app] {
        return app.update() ? app.update()->updater().status_snapshot() : update::UpdateStatus{};
    });
    fill<std::function<RecordingStatus()>>(in.recording_status, [&app] {
        return recording_snapshot(app);
    });
    fill<std::function<bool()>>(in.clips_paused, [&app] { return clips_paused(app); });
    // Needs no Application: the rows come from the look-up history's own loader and are moved into
    // the tray's own type.
    fill<std::function<std::vector<RecentLookup>()>>(in.recent_lookups, [] {
        std::vector<RecentLookup> list;
        for (auto& r : load_recent_lookups())
            list.push_back({std::move(r.plugin), std::move(r.word), std::move(r.brief)});
        return list;
    });
    fill<std::function<bool()>>(in.any_pin_through, [&app] { return any_pin_through(app.states().pin); });
    fill<std::function<AccountView()>>(in.account, [] { return account_view(); });
    fill<std::function<std::vector<std::string>()>>(in.color_history, [&app] {
        return app.store() ? read_color_history(*app.store()) : std::vector<std::string>{};
    });
}

// As with the inputs, only empty functions are filled. Results that the link's type cannot carry
// are dropped with a void cast.
void fill_actions(TrayActions& a, Application& app) {
    fill<std::function<void(ShortcutAction)>>(a.run_action,
                                              [&app](ShortcutAction act) { run_action(app, act); });
    fill<std::function<void(WindowKind)>>(a.open_window,
                                          [&app](WindowKind kind) { open_window(app, kind, std::nullopt); });
    // The check is made at the call, so without an updater the item does nothing.
    fill<std::function<void()>>(a.install_update, [&app] {
        if (app.update())
            (void)app.update()->updater().install_update_with_progress();
    });
    fill<std::function<void(const std::string&)>>(
        a.open_web, [&app](const std::string& page) { (void)open_web_page(app, page); });
    fill<std::function<void()>>(a.clear_color_history, [&app] {
        // An empty array replaces the list and the key stays; without a store nothing happens.
        if (app.store())
            store_set_key(*app.store(), "colors", Json::array());
    });
    // The look-up history's own store: emptied and saved; a store that cannot be opened or saved is dropped.
    fill<std::function<void()>>(a.clear_recent_lookups, [] {
        if (auto store = KvStore::open(kRecentStoreName))
            (void)(*store)->set_and_save("recent", Json::array());
    });
    fill<std::function<void(const std::string&)>>(a.show_recent_lookup, [&app](const std::string& word) {
        show_lookup_panel(app, ShortcutAction::Lookup, word, std::string("recent"));
    });
    // It may wait on the session bus for the file manager: never on the menu's thread.
    fill<std::function<void()>>(a.open_last_save_dir,
                                [&app] { tasks::spawn_blocking([&app] { open_last_save_dir(app); }); });
    fill<std::function<void()>>(a.toggle_recording_pause, [&app] { toggle_recording_pause(app); });
    fill<std::function<void()>>(a.stop_recording, [&app] { stop_recording(app, std::nullopt); });
    fill<std::function<void()>>(a.clear_pins_through, [&app] { clear_pins_through(app); });
    // The write is posted to the main thread, so this link may be called from any thread.
    fill<std::function<void(const std::string&)>>(
        a.copy_text, [](const std::string& text) { copy_text_to_clipboard(text); });
    fill<std::function<Result<Settings>(const std::function<void(Settings&)>&)>>(
        a.update_settings, [&app](const std::function<void(Settings&)>& change) -> Result<Settings> {
            // Here a missing settings object is an error and not a default, so the caller learns
            // that its change was not applied.
            if (!app.settings())
                return fail(std::string("no settings"));
            return app.settings()->update(change);
        });
    fill<std::function<void(bool)>>(a.set_clips_paused, [&app](bool on) { set_clips_paused(app, on); });
    fill<std::function<void(const std::string&)>>(
        a.open_settings_page, [&app](const std::string& page) { open_settings_page(app, page); });
    fill<std::function<void()>>(a.open_video_player, [&app] { open_video_player(app, std::nullopt); });
}

} // namespace

// Replaces the whole set. A function left empty here becomes the program's own at the next
// tray_links and does not keep what was set earlier.
void set_tray_links(TrayLinks links) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.links = std::move(links);
}

// The result is a snapshot: a later set_tray_links does not reach copies already handed out.
TrayLinks tray_links(Application& app) {
    TrayLinks links;
    {
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        // Copied, not moved, so the slot keeps its empty functions and the next call can fill them
        // for the application it is given.
        links = s.links;
    }
    fill_inputs(links.inputs, app);
    fill_actions(links.actions, app);
    return links;
}

// Inputs from tray_links have this function set; the fallback serves a TrayInputs put together
// without it.
Capabilities tray_capabilities(const TrayInputs& in) {
    return in.capabilities ? in.capabilities() : Capabilities{};
}

// Goes through tray_capabilities, so with both functions empty the result is the default settings
// for a default Capabilities.
Settings tray_settings(const TrayInputs& in) {
    return in.settings ? in.settings() : build_default_settings(tray_capabilities(in));
}

RecordingStatus tray_recording(const TrayInputs& in) {
    return in.recording_status ? in.recording_status() : RecordingStatus{};
}

} // namespace kr
