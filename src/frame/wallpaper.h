#pragma once
// The desktop picture behind a point: the desktop's own setting (GNOME, MATE and Cinnamon keys through
// GSettings, XFCE through xfconf-query), else the root window's background pixmap saved as PNG in the cache
// folder. The checks a found file must pass are the same for every source.
#include "platform/platform.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// Lower-cased text after the last dot of the final name component; empty when that name has no dot or its
// only dot is its first character.
std::string picture_extension(std::string_view path);

// A regular file that opens for reading, with an extension of the picture list (compared in lower case).
bool usable_picture(const std::string& path);

// A setting's value as a local path: a "file://" URI decoded, an absolute path as it is; else none.
std::optional<std::string> path_from_setting(std::string_view value);

// Main thread. The first usable picture of the sources, in the order described above.
std::optional<std::string> find_desktop_picture(Point global_logical);

// Main thread. The root pixmap's part under the display holding the point (else the first display) as
// "<cache>/net.velmor.corvanetools/wallpaper.png"; none without a pixmap or when it cannot be read or
// written.
std::optional<std::string> save_root_pixmap(Point global_logical);

// $XDG_CACHE_HOME/<identifier> when XDG_CACHE_HOME is absolute, else ~/.cache/<identifier>.
std::optional<std::filesystem::path> cache_folder();

} // namespace kr
