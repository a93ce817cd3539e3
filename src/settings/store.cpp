#include "settings/store.h"

#include "base/app_paths.h"

#include "base/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {
namespace {

namespace fs = std::filesystem;

// A store holds a settings record and two short lists; anything this large is not one of ours.
constexpr off_t kLargestStore = 64 << 20;
// Nothing a store holds is nested deeper than this.
constexpr std::size_t kDeepestStore = 64;

struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<KvStore>> stores;
};

Registry& registry() {
    static Registry r;
    return r;
}

// "<name>.<local date>-<time>.bak", made unique by "-2", "-3" … when a backup of the same second exists.
fs::path backup_path(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.string() + "." + stamp;
    fs::path candidate = base + ".bak";
    // A name the file system cannot look up (too long, a folder we may not search) is tried as it is:
    // the rename or write then reports the failure instead of an exception ending the program.
    std::error_code ec;
    for (int n = 2; fs::exists(candidate, ec) && n < 1000; ++n)
        candidate = base + "-" + std::to_string(n) + ".bak";
    return candidate;
}

enum class ReadOutcome { Missing, Read, Unreadable };

ReadOutcome read_whole_file(const fs::path& path, std::string& out, std::string& why) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the start-up until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadOutcome::Missing;
        why = std::strerror(errno);
        return ReadOutcome::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestStore) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a readable store file";
        ::close(fd);
        return ReadOutcome::Unreadable;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            why = std::strerror(errno);
            ::close(fd);
            return ReadOutcome::Unreadable;
        }
        out.append(chunk, static_cast<std::size_t>(n));
        if (out.size() > static_cast<std::size_t>(kLargestStore)) {
            why = "it is too large";
            ::close(fd);
            return ReadOutcome::Unreadable;
        }
    }
    ::close(fd);
    return ReadOutcome::Read;
}

// The file a save replaces: a symlinked store keeps its link, the new content goes beside the link's target.
fs::path write_target(const fs::path& path) {
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec)
            return target;
        const fs::path link = fs::read_symlink(target, ec);
        if (ec)
            return target;
        target = (link.is_absolute() ? link : target.parent_path() / link).lexically_normal();
    }
    return path; // a loop: the rename then replaces the link itself
}

// True when `name` is what write_file_atomically names its temporary for `file`: ".<file>.XXXXXX".
bool is_save_temporary(const std::string& name, const std::string& file) {
    const std::string prefix = "." + file + ".";
    return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

// A save killed between creating its temporary file and renaming it leaves the temporary behind.
void remove_stale_temporaries(const fs::path& path) {
    std::error_code ec;
    fs::directory_iterator it(path.parent_path(), ec);
    if (ec)
        return;
    const std::string file = path.filename().string();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return;
        const fs::path entry = it->path();
        std::error_code ignored;
        if (is_save_temporary(entry.filename().string(), file) &&
            fs::is_regular_file(fs::symlink_status(entry, ignored)))
            fs::remove(entry, ignored);
    }
}

// A backup of the store that holds exactly `bytes`, or an empty path.
fs::path existing_backup(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::directory_iterator it(path.parent_path(), ec);
    if (ec)
        return {};
    const std::string prefix = path.filename().string() + ".";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return {};
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (!name.starts_with(prefix) || !name.ends_with(".bak") ||
            !fs::is_regular_file(fs::symlink_status(it->path(), ignored)) ||
            fs::file_size(it->path(), ignored) != bytes.size() || ignored)
            continue;
        std::string content, why;
        if (read_whole_file(it->path(), content, why) == ReadOutcome::Read && content == bytes)
            return it->path();
    }
    return {};
}

void register_save_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        registry(); // constructed before the handler is registered, so it is destroyed after it runs
        std::atexit([] { KvStore::save_all(); });
    });
}

} // namespace

KvStore::KvStore(fs::path path) : m_path(std::move(path)) {}

Result<std::shared_ptr<KvStore>> KvStore::open(std::string_view file_name) {
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." ||
        file_name == "..")
        return fail("not a bare file name: " + std::string(file_name));
    auto folder = application_data_folder();
    if (!folder)
        return fail(folder.error());
    return open_path(*folder / file_name);
}

std::shared_ptr<KvStore> KvStore::open_path(const fs::path& path) {
    register_save_at_exit();
    std::error_code ec;
    fs::path resolved = fs::absolute(path, ec);
    resolved = (ec ? path : resolved).lexically_normal();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.stores[resolved];
    if (!slot) {
        slot = std::make_shared<KvStore>(resolved);
        slot->read_file();
    }
    return slot;
}

std::shared_ptr<KvStore> KvStore::load_unshared(const fs::path& path) {
    auto store = std::make_shared<KvStore>(path);
    store->read_file();
    return store;
}

void KvStore::read_file() {
    std::lock_guard lock(m_mutex);
    remove_stale_temporaries(write_target(m_path));
    std::string why;
    switch (read_whole_file(m_path, m_read_bytes, why)) {
    case ReadOutcome::Missing:
        return;
    case ReadOutcome::Unreadable:
        m_read_bytes.clear();
        move_aside(why);
        return;
    case ReadOutcome::Read:
        break;
    }
    if (m_read_bytes.empty())
        return; // nothing to keep and nothing to read
    // A NUL byte would end the text for some readers and the tail would be lost at the next save.
    if (m_read_bytes.find('\0') != std::string::npos) {
        move_aside("it holds a NUL byte");
        m_read_bytes.clear();
        return;
    }
    if (json_nesting_depth(m_read_bytes) > kDeepestStore) {
        move_aside("it is nested too deeply");
        m_read_bytes.clear();
        return;
    }
    Json parsed = parse_json(m_read_bytes);
    if (parsed.is_object()) {
        m_data = std::move(parsed);
        return;
    }
    move_aside(parsed.is_discarded() ? "its content is not JSON" : "its content is not a JSON object");
    m_read_bytes.clear();
}

// Called with the lock held, at the first open: the file is renamed, which works whatever its content.
void KvStore::move_aside(std::string_view why) {
    const fs::path backup = backup_path(m_path);
    std::error_code ec;
    fs::rename(m_path, backup, ec);
    if (ec)
        std::fprintf(stderr, "[store] %s cannot be read (%.*s) and could not be kept aside: %s\n",
                     m_path.c_str(), static_cast<int>(why.size()), why.data(), ec.message().c_str());
    else
        std::fprintf(stderr, "[store] %s cannot be read (%.*s); kept it as %s\n", m_path.c_str(),
                     static_cast<int>(why.size()), why.data(), backup.c_str());
    m_kept_aside = true;
}

// Called with the lock held: the file may already have been rewritten, so the bytes read at open are kept.
void KvStore::write_aside(std::string_view why) {
    m_kept_aside = true;
    // The same unreadable content at every start is kept once.
    if (const fs::path kept = existing_backup(m_path, m_read_bytes); !kept.empty()) {
        std::fprintf(stderr, "[store] %.*s in %s; the file is already kept as %s\n",
                     static_cast<int>(why.size()), why.data(), m_path.c_str(), kept.c_str());
        return;
    }
    const fs::path backup = backup_path(m_path);
    if (auto written = write_file_atomically(backup, m_read_bytes); !written)
        std::fprintf(stderr, "[store] %.*s in %s, and it could not be kept aside: %s\n",
                     static_cast<int>(why.size()), why.data(), m_path.c_str(), written.error().c_str());
    else
        std::fprintf(stderr, "[store] %.*s in %s; kept the file as %s\n", static_cast<int>(why.size()),
                     why.data(), m_path.c_str(), backup.c_str());
    m_kept_aside = true;
}

void KvStore::keep_aside(std::string_view why) {
    std::lock_guard lock(m_mutex);
    if (m_kept_aside || m_read_bytes.empty() || m_path.empty())
        return;
    write_aside(why);
}

std::optional<Json> KvStore::get(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_data.find(key);
    if (it == m_data.end())
        return std::nullopt;
    return *it;
}

void KvStore::set(std::string_view key, Json value) {
    std::lock_guard lock(m_mutex);
    m_data[std::string(key)] = std::move(value);
    m_dirty = true;
}

std::string KvStore::written_form() const {
    std::lock_guard lock(m_mutex);
    // A text that is not UTF-8 (a file name) cannot be written as JSON; U+FFFD stands in rather than the
    // whole save failing.
    return m_data.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<void> KvStore::write_locked() {
    if (m_path.empty())
        return fail(m_no_file_why);
    return write_file_atomically(write_target(m_path),
                                 m_data.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::shared_ptr<KvStore> KvStore::in_memory(std::string why) {
    auto store = std::make_shared<KvStore>(fs::path());
    store->m_no_file_why = std::move(why);
    return store;
}

Result<void> KvStore::save() {
    std::lock_guard lock(m_mutex);
    auto written = write_locked();
    if (written)
        m_dirty = false;
    return written;
}

Result<void> KvStore::set_and_save(std::string_view key, Json value) {
    std::lock_guard lock(m_mutex);
    const std::string name(key);
    std::optional<Json> previous;
    if (auto it = m_data.find(name); it != m_data.end())
        previous = std::move(*it);
    m_data[name] = std::move(value);
    auto written = write_locked();
    if (written) {
        m_dirty = false;
        return written;
    }
    if (previous)
        m_data[name] = std::move(*previous);
    else
        m_data.erase(name);
    return written;
}

void KvStore::save_all() {
    std::vector<std::shared_ptr<KvStore>> stores;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& [path, store] : r.stores)
            stores.push_back(store);
    }
    for (const auto& store : stores) {
        bool dirty;
        {
            std::lock_guard lock(store->m_mutex);
            dirty = store->m_dirty;
        }
        if (dirty)
            (void)store->save();
    }
}

void store_set_key(KvStore& store, std::string_view key, Json value) {
    (void)store.set_and_save(key, std::move(value));
}

std::optional<Json> store_get_key(const KvStore& store, std::string_view key) {
    return store.get(key);
}

std::vector<std::string> read_color_history(const KvStore& store) {
    const std::optional<Json> colors = store.get("colors");
    if (!colors || !colors->is_array())
        return {};
    std::vector<std::string> out;
    for (const Json& c : *colors) {
        if (!c.is_string())
            return {};
        out.push_back(c.get<std::string>());
    }
    return out;
}

void store_set_key(std::string_view key, Json value) {
    if (auto store = KvStore::open(kSettingsStoreName))
        store_set_key(**store, key, std::move(value));
}

std::optional<Json> store_get_key(std::string_view key) {
    auto store = KvStore::open(kSettingsStoreName);
    if (!store)
        return std::nullopt;
    return store_get_key(**store, key);
}

std::vector<std::string> read_color_history() {
    auto store = KvStore::open(kSettingsStoreName);
    if (!store)
        return {};
    return read_color_history(**store);
}

} // namespace kr
