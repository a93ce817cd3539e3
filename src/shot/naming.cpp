/*
 * Chooses the folder and the name of a saved image and remembers where the last one went. Time
 * stamps pass through sanitize_stamp, whether made here or sent by a page, so they cannot add a
 * path separator to a file name.
 */
#include "shot/naming.h"

#include "base/app_paths.h"
#include "base/unique_file.h"
#include "lib/application.h"
#include "settings/store.h"

#include <glib.h>

#include <chrono>
#include <ctime>

namespace kr {
namespace fs = std::filesystem;

fs::path save_dir_or_default(std::string_view setting) {
    if (!setting.empty())
        return fs::path(std::string(setting));
    // The returned string belongs to GLib and must not be freed.
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); pictures && *pictures)
        return fs::path(pictures) / kSaveFolderName;
    if (auto home = home_folder())
        return *home / "Pictures" / kSaveFolderName;
    return fs::path(".");
}

Result<fs::path> unique_path(const fs::path& path) { return claim_unique_path(path); }

std::string sanitize_stamp(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == 32)
            break;
        // Plain ASCII ranges do not depend on the locale, and every byte of a multi-byte UTF-8
        // character falls outside them, so no half character is left.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '-' || c == '.';
        if (ok)
            out += c;
    }
    return out;
}

std::string file_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char buf[64];
    // The formatted time has 19 characters, all allowed, so sanitizing leaves it whole.
    if (localtime_r(&now, &local) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M.%S", &local) > 0) {
        std::string stamp = sanitize_stamp(buf);
        if (!stamp.empty())
            return stamp;
    }
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000);
}

std::string path_text(const fs::path& path) {
    // Returns a new string even when nothing had to be replaced, hence the g_free.
    gchar* valid = g_utf8_make_valid(path.c_str(), -1);
    std::string out(valid);
    g_free(valid);
    return out;
}

void store_last_saved(Application& app, const fs::path& path) {
    if (KvStore* store = app.store())
        store_set_key(*store, "lastSaved", path_text(path));
    else
        store_set_key("lastSaved", path_text(path));
}

} // namespace kr
