#pragma once
#include "base/result.h"

#include <string>
#include <vector>

namespace kr {
class Application;
// The set-up hook: runs once when the event loop starts. A failure here is fatal.
// The program runs it in stages, so the status icon does not wait for the web engine or the media library:
// setup_icon, then (once the panel has the icon) setup_rest, and media_library_arrived when that library's
// load has ended. setup() runs them all at once, the library loaded in between.
Result<void> setup(Application& app, const std::vector<std::string>& args);

struct SetupStart {
    bool first_run = false; // no stored settings before the set-up
};
// Settings, the updater, the account and the status icon. The shortcuts are not grabbed yet: grab_shortcuts.
Result<SetupStart> setup_icon(Application& app);
// The windows made ahead of use (look-up panel, selection dot) and their web engine, the watchers, launch at
// login and what opens at start.
Result<void> setup_rest(Application& app, const std::vector<std::string>& args, SetupStart start);
// The menu-bar hider's state and the menu rows that need the media library.
void media_library_arrived(Application& app);

// Steps 3-5 of the hook: reads "settings.json" (defaults when missing or unreadable), normalises the record,
// registers its shortcuts and gives the application its SettingsState. Tests use it to stand up a program
// without the rest of the hook.
void load_settings(Application& app);
// Its two halves: the read (the application's SettingsState, no shortcut problems yet), and the grab of the
// current record's shortcuts, which stores the problems found. The program grabs once the icon is up.
void read_settings(Application& app);
void grab_shortcuts(Application& app);
} // namespace kr
