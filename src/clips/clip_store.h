#pragma once
// The clipboard history on disk: "clips.db" (SQLite, write-ahead log) and one PNG per image clip in the clips
// folder. One writing connection behind the store lock serves the watcher and the store's worker thread; page
// reads use a second connection of their own, so a long write (a 2 MiB text being indexed, a VACUUM) never
// holds up the thread that serves the pages.
#include "base/json.h"
#include "settings/settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace kr {

// What the watcher hands over for one copy.
struct ClipRecord {
    std::string kind; // "text", "link", "image", "file"
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> rtf;
    std::vector<std::string> files;
    std::string png;
    std::uint32_t w = 0, h = 0;
    std::string hash;
    std::string app;
    std::int64_t at = 0;
};

// The answer of get_clip.
struct ClipContent {
    std::string kind;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> rtf;
    std::vector<std::string> files;
    std::optional<std::string> png;
};

struct ClipRef {
    std::int64_t id = 0;
    std::string kind;
};

struct ClipCounts {
    std::int64_t total = 0;
    std::int64_t pinned = 0;
};

// What store_clip did.
enum class StoreOutcome : std::uint8_t { Failed, Inserted, Bumped };

// How clips_list finds its rows; every plan gives the rows of the plain LIKE statement. Auto tries the newest
// rows first and, by how many of them match, walks the order index further (dense words) or asks the
// full-text index (rare words).
enum class SearchPlan : std::uint8_t { Auto, OrderedWalk, Index, PlainStatement };

class ClipStore {
public:
    struct Hooks {
        std::function<ClipCfg()> read_cfg;      // a copy, taken under the settings lock
        std::function<void()> emit_changed;     // "clips:changed" to the window "clips"
        std::function<std::int64_t()> now_ms;   // the clock; tests fix it
    };

    ClipStore(std::filesystem::path dir, Hooks hooks);
    ~ClipStore();
    ClipStore(const ClipStore&) = delete;
    ClipStore& operator=(const ClipStore&) = delete;

    [[nodiscard]] const std::filesystem::path& clips_dir() const { return m_dir; }
    [[nodiscard]] std::filesystem::path clip_image_path(std::int64_t id) const;
    [[nodiscard]] std::filesystem::path db_path() const { return m_dir / "clips.db"; }

    // Store operations; any thread. Each takes the store lock only while its statements run.
    std::optional<ClipContent> get_clip(std::int64_t id);
    void touch_clip(std::int64_t id);
    StoreOutcome store_clip(const ClipRecord& record);
    void prune_clips();
    void delete_clips(const std::vector<ClipRef>& entries);

    // The history commands' work. Reads run on the reading connection.
    ClipCounts counts();
    OrderedJson list(const std::string& q, const std::string& kind, SearchPlan plan = SearchPlan::Auto);
    void set_pinned(std::int64_t id, bool on);
    void delete_one(std::int64_t id);
    void clear();

    // True once the writing connection has opened (and upgraded) the file. Else it has the worker open it,
    // and answers false: a page asks again when "clips:changed" comes, and its thread never waits for an open
    // or an upgrade of an older file (which can take seconds).
    bool opened_or_start();

    // Runs fn on the store's worker thread (started on first use), in order. Writing page commands answer
    // from there.
    void post(std::function<void()> fn);
    // Waits until the worker has run everything posted so far (tests, exit).
    void drain();

    // Merges the full-text index into one segment (compact and faster to search); clear() does it too.
    void optimize_index();

    // Closes both connections (they reopen on the next use). Tests use it to look at the files.
    void close();

    // What the user should hear about the file: a damaged one that was moved aside (its new name; a fresh
    // history took its place with the rows that still read back), and why the history cannot be opened now.
    struct Trouble {
        std::string kept;
        std::string error;
    };
    [[nodiscard]] Trouble trouble() const;

private:
    sqlite3* writer(); // under m_write_mutex
    sqlite3* reader(); // under m_read_mutex
    sqlite3* open_db(bool writing);
    sqlite3* open_connection(std::string& error, bool& damaged);
    std::optional<std::filesystem::path> set_aside();
    void recover_rows(sqlite3* db, const std::filesystem::path& kept);
    void open_failed(const std::string& message);
    void failed(sqlite3* db);
    bool exec(sqlite3* db, const char* sql);
    void note_damage();
    void remove_orphan_images(sqlite3* db, const std::optional<std::filesystem::path>& keep_in);
    std::vector<ClipRef> select_refs(const char* sql, std::int64_t a, std::int64_t b, int binds);

    std::filesystem::path m_dir;
    Hooks m_hooks;

    std::mutex m_write_mutex;
    sqlite3* m_writer = nullptr;
    std::mutex m_read_mutex;
    sqlite3* m_reader = nullptr;
    std::uint64_t m_reader_generation = 0;

    // A statement that found the file damaged sets m_damaged; the writer then moves the file aside and
    // starts a fresh one, and the reader reopens when the generation moves on.
    std::atomic<bool> m_opened{false};
    std::atomic<bool> m_open_posted{false};
    std::atomic<bool> m_damaged{false};
    std::atomic<bool> m_heal_posted{false};
    std::atomic<std::uint64_t> m_generation{0};
    mutable std::mutex m_trouble_mutex;
    Trouble m_trouble;

    std::mutex m_queue_mutex;
    std::condition_variable m_queue_cv;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_busy = 0;
    bool m_stop = false;
    std::thread m_worker;
};

// Unicode White_Space.
bool is_white_space(char32_t c);
// Trimmed of white space, it starts with "http://" or "https://" (lower case) and holds no white space.
bool is_link_text(const std::string& text);

// The words of a search: split at Unicode white space, empty pieces dropped, at most the first 8.
std::vector<std::string> search_words(const std::string& q);
// Code points of a UTF-8 text (a stray byte counts as one).
std::int64_t count_chars(std::string_view text);
// The first n code points.
std::string first_chars(std::string_view text, std::size_t n);

// SHA-256 over the kind, one zero byte and the content; the first 16 bytes in lowercase hex.
std::string clip_fingerprint(std::string_view kind, std::string_view content);

// The statement prefixes on standard error.
inline constexpr const char* kOpenFailedPrefix = "剪贴板记录打不开：";
inline constexpr const char* kStatementPrefix = "剪贴板记录：";

} // namespace kr

namespace kr {
// The clips_status reply: {"enabled","paused","total","pinned","max","pasteBack","canPaste"}. With history off
// and no database file it counts nothing and creates no file.
OrderedJson clips_status_json(ClipStore& store, const ClipCfg& cfg, bool paused, bool can_paste);
} // namespace kr
