/*
 * Finds the data folder's path from the environment, with the user database as the last resort for
 * the home folder, and reports an error only when neither source gives a home.
 */
#include "base/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kr {
namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null. The name it
    // finds lies in `buffer`, so it is copied into a path before returning.
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

Result<fs::path> application_data_folder() {
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / kAppIdentifier;
    if (auto home = home_folder()) return *home / ".local" / "share" / kAppIdentifier;
    return fail(std::string("could not find the application data folder: no home folder is known"));
}

} // namespace kr
