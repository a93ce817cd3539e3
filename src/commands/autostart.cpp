#include "commands/autostart.h"

#include "commands/desktop_entry.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {
namespace fs = std::filesystem;

namespace {

std::string system_error(int code) {
    return g_strerror(code);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Error texts go to the page as JSON strings, which must be UTF-8 whatever bytes the path holds.
std::string printable(const std::string& path) {
    gchar* valid = g_utf8_make_valid(path.c_str(), static_cast<gssize>(path.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::string passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

// Creates `dir` when it is missing; an existing entry of any kind is left for the next step to fail on.
Result<void> ensure_dir(const fs::path& dir, mode_t mode, bool with_parents) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT)
        return {};
    if (with_parents) {
        if (g_mkdir_with_parents(dir.c_str(), static_cast<int>(mode)) != 0)
            return fail(system_error(errno));
        return {};
    }
    if (::mkdir(dir.c_str(), mode) != 0)
        return fail(system_error(errno));
    return {};
}

Result<void> write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes a temporary file beside the target and renames it over the target: readers see the old entry or
// the new one, never a part.
Result<void> replace_file(const fs::path& target, const std::string& text) {
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(system_error(errno));
    auto written = write_all(fd, text);
    if (written && ::fchmod(fd, 0644) != 0)
        written = fail(system_error(errno));
    if (written && ::fsync(fd) != 0)
        written = fail(system_error(errno));
    if (::close(fd) != 0 && written)
        written = fail(system_error(errno));
    if (written && ::rename(temp.c_str(), target.c_str()) != 0)
        written = fail(system_error(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // The rename itself survives a crash only once the folder is on disk; a failure here changes nothing.
    if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace

Result<fs::path> config_home_from(const char* xdg_config_home, const char* home, const char* passwd_home) {
    // Relative values are invalid by the XDG rules and are ignored.
    if (xdg_config_home && xdg_config_home[0] == '/')
        return fs::path(xdg_config_home);
    for (const char* h : {home, passwd_home})
        if (h && *h)
            return fs::path(h) / ".config";
    return fail(std::string("Failed to find home directory"));
}

Result<fs::path> config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if ((xdg && xdg[0] == '/') || (home && *home))
        return config_home_from(xdg, home, nullptr);
    std::string from_db = passwd_home();
    return config_home_from(xdg, home, from_db.c_str());
}

fs::path autostart_entry_path(const fs::path& config_home) {
    return config_home / "autostart" / (std::string(kAutostartName) + ".desktop");
}

Result<std::string> running_program_path() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return fail(system_error(errno));
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (!exists(path) && path.ends_with(kDeleted)) {
        std::string replaced = path.substr(0, path.size() - kDeleted.size());
        if (exists(replaced))
            return replaced;
    }
    return path;
}

bool entry_present(const fs::path& config_home) {
    // The XDG autostart rules: a hidden or disabled entry (as desktop settings tools leave it) starts
    // nothing, and an entry that is not a readable key file is ignored by the session.
    GKeyFile* file = g_key_file_new();
    bool on = g_key_file_load_from_file(file, autostart_entry_path(config_home).c_str(), G_KEY_FILE_NONE,
                                        nullptr);
    auto is = [&](const char* key, bool value) {
        GError* error = nullptr;
        gboolean v = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
        if (error) {
            g_error_free(error);
            return false;
        }
        return static_cast<bool>(v) == value;
    };
    on = on && !is(G_KEY_FILE_DESKTOP_KEY_HIDDEN, true) && !is("X-GNOME-Autostart-enabled", false);
    g_key_file_free(file);
    return on;
}

Result<void> write_entry(const fs::path& config_home, const std::string& program) {
    if (!exists(program))
        return fail("app path doesn't exist: " + printable(program));
    if (!program.starts_with('/'))
        return fail("app path is not absolute: " + printable(program));
    // A desktop entry is UTF-8 text: any other path cannot be written into it faithfully.
    if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
        return fail("app path is not valid UTF-8: " + printable(program));

    fs::path entry = autostart_entry_path(config_home);
    // The XDG rules ask for a missing config home to be created with mode 0700.
    if (auto r = ensure_dir(config_home, 0700, true); !r)
        return r;
    if (auto r = ensure_dir(entry.parent_path(), 0755, false); !r)
        return r;
    return replace_file(entry, autostart_entry_text(program));
}

Result<void> remove_entry(const fs::path& config_home) {
    if (::unlink(autostart_entry_path(config_home).c_str()) != 0 && errno != ENOENT)
        return fail(system_error(errno));
    return {};
}

Result<bool> autostart_is_on() {
    auto home = config_home();
    if (!home)
        return fail(std::move(home.error()));
    return entry_present(*home);
}

Result<void> autostart_turn_on() {
    auto program = running_program_path();
    if (!program)
        return fail(std::move(program.error()));
    auto home = config_home();
    if (!home)
        return fail(std::move(home.error()));
    return write_entry(*home, *program);
}

Result<void> autostart_turn_off() {
    auto home = config_home();
    if (!home)
        return fail(std::move(home.error()));
    return remove_entry(*home);
}

} // namespace kr
