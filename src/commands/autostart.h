#pragma once
// Launch at login as an XDG autostart entry: "<config home>/autostart/Corvane Tools.desktop", whose presence
// is the whole on/off state. Used by autostart_get/autostart_set and by the set-up hook. No lock: each
// operation touches only the one file, and the entry is replaced atomically so a session starting meanwhile
// never reads half an entry. Callable from any thread.
#include "base/result.h"

#include <filesystem>
#include <string>

namespace kr {

// $XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home folder ($HOME, else the user
// database's entry); neither: "Failed to find home directory". Empty values count as unset.
Result<std::filesystem::path> config_home_from(const char* xdg_config_home, const char* home,
                                               const char* passwd_home);
// The same, read from the environment and the user database at the moment of the call.
Result<std::filesystem::path> config_home();

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);

// The saved install path: the running program with symbolic links resolved. After an update replaced the
// program in place, the kernel names the old file "<path> (deleted)"; the path itself is the program to
// start.
Result<std::string> running_program_path();

// The operations against an explicit place and program.
bool entry_present(const std::filesystem::path& config_home);
// The program must exist and be absolute ("app path doesn't exist: …", "app path is not absolute: …"); the
// missing config home is created (0700) and the autostart folder in it; any other failure is the system's
// text.
Result<void> write_entry(const std::filesystem::path& config_home, const std::string& program);
// A missing entry counts as removed.
Result<void> remove_entry(const std::filesystem::path& config_home);

// The facility as the program uses it: the current config home and the running program.
Result<bool> autostart_is_on();
Result<void> autostart_turn_on();
Result<void> autostart_turn_off();

} // namespace kr
