#pragma once
// The text of the launch-at-login entry: a desktop entry whose Exec line follows the desktop-entry quoting
// rules, so that every autostart implementation starts exactly the saved program whatever its path holds.
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// One argument of an Exec key, before the key file's own escaping: quoted in double quotes (with `"`, `` `
// ``,
// `$` and `\` escaped) when it is empty or holds a reserved character, and every "%" doubled.
std::string quote_exec_argument(std::string_view argument);

// A value as the key file stores it: `\` doubled, line feed, tab and carriage return written as escapes.
std::string escape_key_value(std::string_view value);

// The whole Exec value (arguments joined by one space), escaped for the key file.
std::string exec_value(const std::vector<std::string>& argv);

// The complete entry for the program at `program`, started with "--autostart" (through /usr/bin/env when the
// path holds "%"). `program` must be UTF-8.
std::string autostart_entry_text(std::string_view program);

inline constexpr const char* kAutostartName = "Corvane Tools";
inline constexpr const char* kAutostartArgument = "--autostart";
inline constexpr const char* kEnvProgram = "/usr/bin/env";
// The icon name the install tree puts into the hicolor theme.
inline constexpr const char* kAppIcon = "net.velmor.corvanetools";

} // namespace kr
