#include "record/flows.h"

#include "base/app_paths.h"
#include "base/tasks.h"
#include "base/utf8_repair.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shot/naming.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace kr {
namespace fs = std::filesystem;

fs::path record_dir_or_default(const std::string& setting) {
    if (!setting.empty())
        return fs::path(setting);
    if (const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS); videos && *videos)
        return fs::path(videos) / kSaveFolderName;
    if (auto home = home_folder())
        return *home / kSaveFolderName;
    return fs::path(".");
}

Result<fs::path> make_recording_path(Application& app, const std::string& extension) {
    Settings s = app.settings() ? app.settings()->clone_settings() : build_default_settings(Capabilities{});
    const fs::path folder = record_dir_or_default(s.record.save_dir);
    std::error_code ec;
    // 0777 before the umask, as mkdir(2) gives.
    fs::create_directories(folder, ec);
    if (ec)
        return fail(ec.message());
    if (!fs::is_directory(folder, ec))
        return fail(std::string("not a folder: ") + path_text(folder));
    return unique_path(folder / (s.shot.prefix + file_stamp() + "." + extension));
}

void cleanup_stale_recordings_in(const fs::path& folder, long own_pid) {
    constexpr std::string_view kPrefix = ".cv-rec-";
    const std::string own = std::string(kPrefix) + std::to_string(own_pid) + "-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const std::string name = repair_utf8(it->path().filename().string());
        if (name.size() <= 7 || !name.starts_with(kPrefix) || name.starts_with(own) ||
            !(name.ends_with(".mp4") || name.ends_with(".m4a")))
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        if (mtime > now || now - mtime < std::chrono::seconds(30))
            continue;
        const auto size = st.st_size;
        std::error_code e;
        if (size == 0) {
            fs::remove(it->path(), e);
            continue;
        }
        const auto dash = name.find('-', kPrefix.size());
        if (dash == std::string::npos)
            continue;
        auto target = unique_path(folder / name.substr(dash + 1));
        if (!target)
            continue;
        // unique_path claimed the name with an empty file: the rename replaces it.
        fs::rename(it->path(), *target, e);
        if (e)
            fs::remove(*target, e);
    }
}

void cleanup_stale_recordings(Application& app) {
    const std::string setting =
        app.settings() ? app.settings()->clone_settings().record.save_dir : std::string();
    kr::tasks::detach_thread([folder = record_dir_or_default(setting)] {
        cleanup_stale_recordings_in(folder, long(getpid()));
    });
}

} // namespace kr
