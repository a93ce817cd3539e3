#pragma once
// The desktop entry (.desktop file) of a window's program, found by its WM_CLASS: its display name and
// whether it is a terminal emulator. Results are kept per class for the life of the process. Any thread.
#include <optional>
#include <string>

namespace kr {

struct DesktopEntryInfo {
    std::string name;      // the entry's display name
    bool terminal = false; // Categories holds TerminalEmulator
};

// Tries "<class>.desktop", its lower-case form and "<instance>.desktop", then an entry whose StartupWMClass
// equals the class (ignoring case). None when no entry fits.
std::optional<DesktopEntryInfo> desktop_entry_for(const std::string& cls, const std::string& instance);

// A terminal window: its class or instance is on the terminal list, or its entry is a TerminalEmulator.
bool is_terminal_window(const std::string& cls, const std::string& instance);

} // namespace kr
