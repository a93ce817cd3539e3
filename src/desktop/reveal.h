#pragma once
// Showing a file in the user's file manager: org.freedesktop.FileManager1.ShowItems on the session bus,
// else the folder that holds it opened in its default application through GIO. Any thread except the main
// thread (the bus call waits for its answer).
#include "base/result.h"

#include <filesystem>

namespace kr {

// The path is made absolute and canonical first. The error is the last step's text.
Result<void> reveal_in_file_manager(const std::filesystem::path& path);

// Opens a folder (or file) in its default application.
Result<void> open_in_default_app(const std::filesystem::path& path);

} // namespace kr
