#include "record/flows.h"

#include "base/app_paths.h"
#include "base/tasks.h"
#include "base/utf8_repair.h"
#include "lib/application.h"
#include "settings/state.h"
#include "shot/naming.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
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

namespace {

// A temporary recording of another process, as named by the recorder: .cv-rec-<pid>-<stem>-<index>.<ext>.
struct StaleFile {
    fs::path path;
    std::string writer; // "<pid>-<stem>": one recording
    std::string finished; // "<stem>-<index>.<ext>"
    std::string reserved; // "<stem>.<ext>": the name the program claimed for the recording
    std::uintmax_t size = 0;
};

std::optional<StaleFile> read_stale_name(const fs::path& path, std::string_view prefix, std::string_view own) {
    const std::string name = repair_utf8(path.filename().string());
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name.starts_with(own) ||
        !(name.ends_with(".mp4") || name.ends_with(".m4a")))
        return std::nullopt;
    const auto dash = name.find('-', prefix.size());
    if (dash == std::string::npos)
        return std::nullopt;
    StaleFile f;
    f.path = path;
    f.finished = name.substr(dash + 1);
    const std::string ext = name.substr(name.size() - 4);
    const auto last = f.finished.rfind('-');
    const std::string stem = last == std::string::npos ? f.finished : f.finished.substr(0, last);
    if (last != std::string::npos && last > 0)
        f.reserved = stem + ext;
    f.writer = name.substr(prefix.size(), dash - prefix.size()) + "-" + stem;
    return f;
}

bool empty_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) == 0 && !ec;
}

} // namespace

void cleanup_stale_recordings_in(const fs::path& folder, long own_pid) {
    constexpr std::string_view kPrefix = ".cv-rec-";
    const std::string own = std::string(kPrefix) + std::to_string(own_pid) + "-";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    // The recorder holds a lock on its file from its creation to its end: a file that can be locked has no
    // writer any more, however young it is.
    struct Held {
        StaleFile file;
        int fd;
    };
    std::vector<Held> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto f = read_stale_name(it->path(), kPrefix, own);
        if (!f)
            continue;
        struct stat st {};
        if (::lstat(f->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        f->size = std::uintmax_t(st.st_size);
        found.push_back({std::move(*f), fd});
    }
    std::map<std::string, int> pieces; // per recording, how many files have content
    for (const auto& h : found)
        if (h.file.size > 0)
            ++pieces[h.file.writer];
    std::set<fs::path> reservations;
    for (const auto& h : found) {
        const StaleFile& f = h.file;
        std::error_code e;
        if (f.size == 0) {
            fs::remove(f.path, e);
            continue;
        }
        const fs::path reserved = f.reserved.empty() ? fs::path() : folder / f.reserved;
        if (!reserved.empty() && empty_file(reserved)) {
            // A recording of one file takes over the name the program claimed for it; the name of a cut
            // recording's numbered files is dropped once they are in place.
            if (pieces[f.writer] == 1) {
                fs::rename(f.path, reserved, e);
                if (!e)
                    continue;
                e.clear();
            } else {
                reservations.insert(reserved);
            }
        }
        auto target = unique_path(folder / f.finished);
        if (!target)
            continue;
        // unique_path claimed the name with an empty file: the rename replaces it.
        fs::rename(f.path, *target, e);
        if (e)
            fs::remove(*target, e);
    }
    for (const auto& r : reservations)
        if (empty_file(r)) {
            std::error_code e;
            fs::remove(r, e);
        }
    for (const auto& h : found)
        ::close(h.fd);
}

void cleanup_stale_recordings(Application& app) {
    const std::string setting =
        app.settings() ? app.settings()->clone_settings().record.save_dir : std::string();
    kr::tasks::detach_thread([folder = record_dir_or_default(setting)] {
        cleanup_stale_recordings_in(folder, long(getpid()));
    });
}

} // namespace kr
