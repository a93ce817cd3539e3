#pragma once
// The page commands of shots and the save folder: shot_output, pick_save_dir, default_save_dir, color_pick,
// start_capture; and the tray's "lastDir" item.
#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class Application;

Result<void> register_shot_commands(Application& app);

// The folder dialog opened at `start`; the chosen folder as text (U+FFFD for bytes that are not UTF-8), none on
// cancel. Blocks until the user answers: a worker thread (the recordings' folder picker uses it too).
std::optional<std::string> pick_folder_blocking(const std::filesystem::path& start);

// "lastSaved" shown in the file manager; when it is gone, the save folder created and opened. Failures are
// ignored. Waits on the session bus: call it off the main thread.
void open_last_save_dir(Application& app);

// The recent-colours list after picking `hex` (trimmed, lower-cased): none when it is not a "#" colour of 7
// bytes; else the colour in front, without a repeat, at most 20 entries.
inline constexpr std::size_t kMaxColors = 20;
std::vector<std::string> colors_after_pick(std::vector<std::string> colors, const std::string& colour);
std::string normalize_colour(std::string_view hex);

} // namespace kr
