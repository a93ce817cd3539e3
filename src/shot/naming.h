#pragma once
// Where saved images go and what they are called; shared with the recordings, the pins' text save and
// every other image output.
#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kr {

class Application;

inline constexpr std::string_view kSaveFolderName = "Corvane Capture";

// The setting unchanged when it is not empty; else "Corvane Capture" in the XDG Pictures folder (~/Pictures
// when none is configured); "." when there is no home folder. Never creates the folder.
std::filesystem::path save_dir_or_default(std::string_view setting);

// A free name for a new file, claimed by creating it exclusively: the path itself, else "<stem> (2).<ext>",
// "(3)", ... up to 999. Fails when every name is taken or the folder refuses new files.
Result<std::filesystem::path> unique_path(const std::filesystem::path& path);

// The local time as "YYYY-MM-DD HH.MM.SS", else the Unix time in whole seconds.
std::string file_stamp();

// ASCII letters and digits, space, "-" and ".", in order, at most 32 of them; everything else dropped.
std::string sanitize_stamp(std::string_view text);

// The path as text, bytes that are not UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Writes "lastSaved" of the settings store; a failure is ignored.
void store_last_saved(Application& app, const std::filesystem::path& path);

} // namespace kr
