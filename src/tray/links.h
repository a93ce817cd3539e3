#pragma once
// What the status-bar menu and the menu-bar hider read from the other subsystems, and what their items ask
// of them. An empty function is served by the program itself where it can be (see tray_links(app)); tests
// install exact states. What is left empty stands for a subsystem that is not there: its reads give the
// neutral value (nothing records, no update, signed out, empty lists, the default settings) and its actions
// do nothing.
//
// Threading: the functions are called from any thread (rebuild_tray runs wherever its caller runs), each
// taking its own subsystem's lock for as long as it copies; none may wait on the main thread.
#include "actions/shortcut_action.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/capabilities.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "update/status.h"
#include "windows/window_opener.h"
#include "record/recording_status.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;


// What the menu shows of the account.
struct AccountView {
    bool signed_in = false; // a sign-in token is held
    Json member = nullptr;  // the member record; only "nickname" and "email" are read
    std::optional<RgbaImage> avatar;
};

// One recent look-up, newest first in the lists.
struct RecentLookup {
    std::string plugin;
    std::string word;
    std::string brief;
};

struct TrayInputs {
    std::function<Settings()> settings; // copy under the settings lock
    std::function<Capabilities()> capabilities;
    std::function<RecordingStatus()> recording_status;
    std::function<update::UpdateStatus()> update_status; // update_status_snapshot
    std::function<AccountView()> account;
    std::function<std::vector<RecentLookup>()> recent_lookups; // load_recent_lookups
    std::function<std::vector<std::string>()> color_history;   // read_color_history
    std::function<bool()> clips_paused;
    std::function<bool()> any_pin_through;
};

struct TrayActions {
    std::function<void(ShortcutAction)> run_action;
    std::function<void(WindowKind)> open_window; // without a page
    std::function<void()> open_video_player;     // without a file
    std::function<void()> install_update;        // install_update_with_progress; run on the task pool
    std::function<void(const std::string& page)> open_web;
    std::function<void()> toggle_recording_pause;
    std::function<void(bool paused)> set_clips_paused;
    std::function<void()> clear_pins_through;
    std::function<void()> open_last_save_dir;
    std::function<void()> clear_color_history;  // store key "colors" := [] and save
    std::function<void()> clear_recent_lookups; // "recent.json" key "recent" := [] and save
    // show_lookup_panel with the action lookup, this text, the source "recent", no app info, no error.
    std::function<void(const std::string& word)> show_recent_lookup;
    std::function<void()> stop_recording;                   // without a reason
    std::function<void(const std::string& text)> copy_text; // plain text
    // The settings write rule: copy, change, persist, swap, emit "settings:changed"; the persisted record
    // or the store's error.
    std::function<Result<Settings>(const std::function<void(Settings&)>& change)> update_settings;
    std::function<void(const std::string& page)> open_settings_page;
};

struct TrayLinks {
    TrayInputs inputs;
    TrayActions actions;
};

// Process-wide; replaced as a whole. Readers get a copy, so a replacement never pulls a function away from
// under a running call.
void set_tray_links(TrayLinks links);

// The installed links with every empty function the program serves itself filled in from `app`: the
// settings and their write rule, the capabilities, the update status and its install, the colour history
// and its clearing, clearing the recent look-ups, the action dispatcher, the window opener, the settings
// page, the web page and the clipboard. Each filled function looks its provider up when called, so links
// taken before the set-up hook has made the settings or the updater still find them.
TrayLinks tray_links(Application& app);

// The reads with their neutral values.
Settings tray_settings(const TrayInputs& in);
Capabilities tray_capabilities(const TrayInputs& in);
RecordingStatus tray_recording(const TrayInputs& in);

} // namespace kr
