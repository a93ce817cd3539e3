#pragma once
// Where the program keeps its files: the application data folder of the XDG rules.
#include "base/result.h"

#include <filesystem>
#include <optional>

namespace kr {

inline constexpr const char* kAppIdentifier = "net.velmor.corvanetools";

// $HOME, else the user database's home folder.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is absolute, else ~/.local/share/<identifier>. Read from the
// environment on every call. Not created here.
Result<std::filesystem::path> application_data_folder();

} // namespace kr
