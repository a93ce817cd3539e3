#include "clips/clip_store.h"

#include "clips/clip_fts.h"
#include "base/atomic_file.h"
#include "base/unique_file.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kr {
namespace fs = std::filesystem;
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kListLimit = 500;
constexpr std::size_t kListChars = 400;

// Tables and indexes of the current version. The order index carries id so that ties in `at` need no sort;
// the full-text index reads the texts from the table (external content) and follows it through triggers, so
// the index changes in the same transaction as its row.
constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS clip (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  kind    TEXT    NOT NULL,
  text    TEXT,
  html    TEXT,
  rtf     BLOB,
  files   TEXT,
  w       INTEGER NOT NULL DEFAULT 0,
  h       INTEGER NOT NULL DEFAULT 0,
  hash    TEXT    NOT NULL UNIQUE,
  app     TEXT    NOT NULL DEFAULT '',
  at      INTEGER NOT NULL,
  pinned  INTEGER NOT NULL DEFAULT 0,
  chars   INTEGER NOT NULL DEFAULT 0
);)";

constexpr const char* kUpgrade = R"(
DROP INDEX IF EXISTS clip_order;
CREATE INDEX clip_order ON clip (pinned DESC, at DESC, id DESC);
CREATE INDEX IF NOT EXISTS clip_kind ON clip (kind, pinned DESC, at DESC, id DESC);
CREATE INDEX IF NOT EXISTS clip_app ON clip (app);
CREATE VIRTUAL TABLE IF NOT EXISTS clip_fts USING fts5(text, content='clip', content_rowid='id',
  tokenize='bigram', prefix='1');
CREATE TRIGGER IF NOT EXISTS clip_ai AFTER INSERT ON clip BEGIN
  INSERT INTO clip_fts (rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS clip_ad AFTER DELETE ON clip BEGIN
  INSERT INTO clip_fts (clip_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS clip_au AFTER UPDATE OF text ON clip WHEN old.text IS NOT new.text BEGIN
  INSERT INTO clip_fts (clip_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO clip_fts (rowid, text) VALUES (new.id, new.text);
END;
INSERT INTO clip_fts (clip_fts) VALUES ('rebuild');
)";

void say(const char* prefix, const std::string& message) {
    std::string line = std::string(prefix) + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
// The file itself is damaged, as opposed to full, busy or unreachable.
bool is_damage(int rc) {
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}
// A schema step fails on a damaged file, and also on a file whose tables are not ours (SQLITE_ERROR).
bool is_schema_damage(int rc) { return is_damage(rc) || (rc & 0xff) == SQLITE_ERROR; }

// A copy of a damaged file that SQLite will read as far as it can: a header that lost its magic or page size
// gets the one this store writes, and the page count follows the file's length (a cut file claims more).
bool write_readable_copy(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 512)
        return false;
    auto put32 = [&b](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    const auto u8 = [&b](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(b[at])); };
    unsigned page = (u8(16) << 8) | u8(17);
    if (page == 1)
        page = 65536;
    const bool page_ok = page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
    if (b.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0 || !page_ok) {
        page = 4096;
        std::string h(100, '\0');
        h.replace(0, 16, std::string("SQLite format 3\0", 16));
        h[16] = 0x10, h[17] = 0x00;      // page size 4096
        h[18] = 1, h[19] = 1;            // rollback journal: no log beside the copy
        h[21] = 64, h[22] = 32, h[23] = 32;
        b.replace(0, 100, h);
        put32(24, 1);                    // change counter
        put32(40, 1);                    // schema cookie
        put32(44, 4);                    // schema format
        put32(56, 1);                    // UTF-8
        put32(96, 3040001);
    }
    put32(28, static_cast<std::uint32_t>(b.size() / page));
    put32(92, 0); // not valid for this change counter: SQLite takes the size from the file
    return static_cast<bool>(write_file_atomically(to, b));
}

// A prepared statement that finalizes itself.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() const { return m_stmt; }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bind(int i, const std::string& v) { sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void bind(int i, const std::optional<std::string>& v) {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(m_stmt, i);
    }
    void bind_blob(int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_blob(m_stmt, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(m_stmt, i);
    }
    int step() { return sqlite3_step(m_stmt); }

    std::optional<std::string> text(int col) const {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            return std::nullopt;
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)));
    }
    std::optional<std::string> blob(int col) const {
        if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            return std::nullopt;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)));
    }
    std::int64_t int64(int col) const { return sqlite3_column_int64(m_stmt, col); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};


std::vector<std::string> parse_files(const std::optional<std::string>& json) {
    std::vector<std::string> out;
    if (!json)
        return out;
    Json v = Json::parse(*json, nullptr, false);
    if (!v.is_array())
        return out;
    for (const Json& e : v) {
        if (!e.is_string())
            return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::string like_pattern(const std::string& word) {
    std::string out = "%";
    for (char c : word) {
        if (c == '\\' || c == '%' || c == '_')
            out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

bool is_kind_filter(const std::string& kind) {
    return kind == "text" || kind == "link" || kind == "image" || kind == "file";
}

OrderedJson list_item(const Stmt& s) {
    // Columns: id, kind, text (first 400 characters), chars, rich, files, w, h, app, at, pinned.
    const std::int64_t w = s.int64(6), h = s.int64(7);
    OrderedJson item;
    item["id"] = s.int64(0);
    item["kind"] = s.text(1).value_or("");
    item["text"] = s.text(2).value_or("");
    item["chars"] = s.int64(3);
    item["rich"] = s.int64(4) != 0;
    OrderedJson files = OrderedJson::array();
    for (auto& f : parse_files(s.text(5)))
        files.push_back(std::move(f));
    item["files"] = std::move(files);
    item["w"] = w;
    item["h"] = h;
    item["app"] = s.text(8).value_or("");
    item["at"] = s.int64(9);
    item["pinned"] = s.int64(10) != 0;
    return item;
}

bool row_readable(const Stmt& s) {
    const std::int64_t w = s.int64(6), h = s.int64(7);
    return w >= 0 && w <= 0xFFFFFFFFLL && h >= 0 && h <= 0xFFFFFFFFLL;
}

#define KR_LIST_SELECT                                                                                          \
    "SELECT id, kind, substr(text, 1, 400), chars, html IS NOT NULL OR rtf IS NOT NULL, files, w, h, app, at, pinned"
constexpr const char* kListSelect = KR_LIST_SELECT;
constexpr const char* kListColumns = KR_LIST_SELECT " FROM clip";
#undef KR_LIST_SELECT

} // namespace

bool is_white_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_link_text(const std::string& text) {
    std::vector<std::pair<std::size_t, char32_t>> cps;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        cps.emplace_back(at, next_code_point(text, i));
    }
    std::size_t first = 0, last = cps.size();
    while (first < last && is_white_space(cps[first].second)) ++first;
    while (last > first && is_white_space(cps[last - 1].second)) --last;
    if (first == last) return false;
    const std::size_t from = cps[first].first;
    const std::size_t to = last < cps.size() ? cps[last].first : text.size();
    const std::string_view trimmed(text.data() + from, to - from);
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) return false;
    for (std::size_t k = first; k < last; ++k)
        if (is_white_space(cps[k].second)) return false;
    return true;
}

std::vector<std::string> search_words(const std::string& q) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < q.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(q, i);
        if (is_white_space(c)) {
            if (!current.empty())
                words.push_back(std::move(current));
            current.clear();
            if (words.size() == 8)
                return words;
        } else {
            current.append(q, start, i - start);
        }
    }
    if (!current.empty() && words.size() < 8)
        words.push_back(std::move(current));
    return words;
}

std::int64_t count_chars(std::string_view text) {
    std::int64_t n = 0;
    const std::string s(text);
    for (std::size_t i = 0; i < s.size(); ++n)
        (void)next_code_point(s, i);
    return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
    const std::string s(text);
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k)
        (void)next_code_point(s, i);
    return s.substr(0, i);
}

ClipStore::ClipStore(fs::path dir, Hooks hooks) : m_dir(std::move(dir)), m_hooks(std::move(hooks)) {
    if (!m_hooks.now_ms)
        m_hooks.now_ms = [] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
        };
    if (!m_hooks.read_cfg)
        m_hooks.read_cfg = [] { return ClipCfg{}; };
    if (!m_hooks.emit_changed)
        m_hooks.emit_changed = [] {};
}

ClipStore::~ClipStore() {
    {
        std::lock_guard lock(m_queue_mutex);
        m_stop = true;
    }
    m_queue_cv.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    close();
}

void ClipStore::close() {
    {
        std::lock_guard lock(m_write_mutex);
        sqlite3_close_v2(m_writer);
        m_writer = nullptr;
    }
    std::lock_guard lock(m_read_mutex);
    sqlite3_close_v2(m_reader);
    m_reader = nullptr;
}

fs::path ClipStore::clip_image_path(std::int64_t id) const { return m_dir / (std::to_string(id) + ".png"); }

void ClipStore::open_failed(const std::string& message) {
    say(kOpenFailedPrefix, message);
    std::lock_guard lock(m_trouble_mutex);
    m_trouble.error = message;
}

void ClipStore::failed(sqlite3* db) {
    const int rc = sqlite3_extended_errcode(db);
    say(kStatementPrefix, sqlite3_errmsg(db));
    if (is_damage(rc))
        note_damage();
}

bool ClipStore::exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        failed(db);
        return false;
    }
    return true;
}

void ClipStore::note_damage() {
    m_damaged = true;
    // The writer sets the file aside on its next use; the worker makes that use now, so the history comes
    // back without waiting for the next copy, and the pages reload.
    if (!m_heal_posted.exchange(true))
        post([this] {
            {
                std::lock_guard lock(m_write_mutex);
                (void)writer();
            }
            m_hooks.emit_changed();
        });
}

ClipStore::Trouble ClipStore::trouble() const {
    std::lock_guard lock(m_trouble_mutex);
    return m_trouble;
}

sqlite3* ClipStore::open_db(bool writing) {
    std::optional<fs::path> kept;
    if (writing && m_damaged) {
        kept = set_aside();
        if (!kept)
            return nullptr;
    }
    sqlite3* db = nullptr;
    for (;;) {
        std::string error;
        bool damaged = false;
        db = open_connection(error, damaged);
        if (db)
            break;
        if (damaged && !writing) {
            m_damaged = true; // the caller has the writer set the file aside
        } else if (damaged && !kept) {
            kept = set_aside();
            if (kept)
                continue;
            return nullptr;
        }
        open_failed(error);
        return nullptr;
    }
    {
        std::lock_guard lock(m_trouble_mutex);
        m_trouble.error.clear();
    }
    if (writing) {
        if (kept)
            recover_rows(db, *kept);
        // After a repair the images of rows that did not come back stay with the kept file.
        remove_orphan_images(db, kept && !kept->empty() ? std::optional<fs::path>(kept->string() + ".images")
                                                        : std::nullopt);
    }
    return db;
}

// Moves the damaged file and its log companions aside under a dated name; the caller starts a fresh file.
std::optional<fs::path> ClipStore::set_aside() {
    const fs::path db_file = db_path();
    std::error_code ec;
    std::optional<fs::path> kept;
    if (fs::symlink_status(db_file, ec).type() == fs::file_type::not_found) {
        kept = fs::path(); // already gone: nothing to keep
    } else if (auto moved = move_to_unique_path(db_file, m_dir / ("clips-damaged-" + aside_stamp() + ".db")); moved) {
        kept = *moved;
        for (const char* suffix : {"-wal", "-shm"})
            ::rename((db_file.string() + suffix).c_str(), (moved->string() + suffix).c_str());
    } else {
        open_failed(moved.error());
        return std::nullopt;
    }
    ++m_generation;
    m_damaged = false;
    m_heal_posted = false;
    if (!kept->empty()) {
        say(kOpenFailedPrefix, "damaged; kept as " + kept->string() + ", a new history starts");
        std::lock_guard lock(m_trouble_mutex);
        m_trouble.kept = kept->string();
    }
    return kept;
}

// Copies the rows of the kept file that still read back, in id order, until the first unreadable page. Ids
// stay, so image files keep their rows.
void ClipStore::recover_rows(sqlite3* db, const fs::path& kept) {
    std::error_code ec;
    if (kept.empty() || !fs::is_regular_file(kept, ec))
        return;
    const fs::path scratch = m_dir / ".recover.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(scratch.string() + suffix, ec);
    if (!write_readable_copy(kept, scratch))
        return;
    if (fs::is_regular_file(kept.string() + "-wal", ec))
        fs::copy_file(kept.string() + "-wal", scratch.string() + "-wal", ec);
    sqlite3* old = nullptr;
    if (sqlite3_open_v2(scratch.c_str(), &old, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        Stmt from(old, "SELECT id, kind, text, html, rtf, files, w, h, hash, app, at, pinned, "
                       "COALESCE(length(text), 0) FROM clip ORDER BY id");
        Stmt to(db, "INSERT OR IGNORE INTO clip (id, kind, text, html, rtf, files, w, h, hash, app, at, pinned, "
                    "chars) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        std::int64_t copied = 0;
        if (from && to && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            while (from.step() == SQLITE_ROW) {
                sqlite3_reset(to.get());
                for (int i = 0; i < 13; ++i)
                    sqlite3_bind_value(to.get(), i + 1, sqlite3_column_value(from.get(), i));
                if (to.step() == SQLITE_DONE)
                    copied += sqlite3_changes(db);
            }
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                copied = 0;
            }
        }
        say(kOpenFailedPrefix, std::to_string(copied) + " clips recovered from " + kept.string());
    }
    sqlite3_close_v2(old);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(scratch.string() + suffix, ec);
}

sqlite3* ClipStore::open_connection(std::string& error, bool& damaged) {
    // The history holds passwords and private text: the folder is the user's alone, and the database is made
    // 0600 before SQLite opens it (its log and shared-memory files take the database's mode).
    std::error_code ec;
    fs::create_directories(m_dir.parent_path().empty() ? fs::path(".") : m_dir.parent_path(), ec);
    ::mkdir(m_dir.c_str(), 0700);
    ::chmod(m_dir.c_str(), 0700);
    const fs::path db_file = db_path();
    const fs::file_type type = fs::symlink_status(db_file, ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::regular && type != fs::file_type::none) {
        // A folder or some other thing has the database's name: it is no history, and nothing could open one.
        damaged = true;
        error = db_file.string() + " is not a file";
        return nullptr;
    }
    if (type == fs::file_type::regular && fs::file_size(db_file, ec) == 0 && !ec) {
        // An empty file is a new history, unless image clips remain: then it lost its rows.
        for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".png") && name.size() > 4 && !name.starts_with(".")) {
                damaged = true;
                error = db_file.string() + " is empty while its images remain";
                return nullptr;
            }
        }
    }
    if (int fd = ::open(db_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        damaged = is_damage(db ? sqlite3_extended_errcode(db) : rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    auto give_up = [&](bool schema_step) -> sqlite3* {
        const int code = sqlite3_extended_errcode(db);
        error = sqlite3_errmsg(db);
        damaged = schema_step ? is_schema_damage(code) : is_damage(code);
        sqlite3_close_v2(db);
        return nullptr;
    };
    if (register_bigram_tokenizer(db) != SQLITE_OK)
        return give_up(false);
    if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return give_up(false);
    if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK)
        return give_up(true);
    // One integer answer; the statement is finished before anything else runs (a pending statement would
    // keep the schema from changing).
    auto query_int = [db](const char* sql) -> std::int64_t {
        Stmt q(db, sql);
        return (q && q.step() == SQLITE_ROW) ? q.int64(0) : 0;
    };
    if (query_int("PRAGMA user_version") < kSchemaVersion) {
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return give_up(false);
        bool ok = true;
        // Another connection may have upgraded while this one waited for the lock.
        if (query_int("PRAGMA user_version") < kSchemaVersion) {
            // A file of the first layout has no chars column yet.
            if (query_int("SELECT COUNT(*) FROM pragma_table_info('clip') WHERE name = 'chars'") == 0)
                ok = sqlite3_exec(db, "ALTER TABLE clip ADD COLUMN chars INTEGER NOT NULL DEFAULT 0; "
                                      "UPDATE clip SET chars = COALESCE(length(text), 0);",
                                  nullptr, nullptr, nullptr) == SQLITE_OK;
            ok = ok && sqlite3_exec(db, kUpgrade, nullptr, nullptr, nullptr) == SQLITE_OK;
            ok = ok && sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), nullptr,
                                    nullptr, nullptr) == SQLITE_OK;
        }
        if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const int code = sqlite3_extended_errcode(db);
            error = sqlite3_errmsg(db);
            damaged = is_schema_damage(code);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    for (const char* suffix : {"-wal", "-shm"})
        ::chmod((db_file.string() + suffix).c_str(), 0600);
    return db;
}

// An image file without a row is what a crash between writing the file and committing its row leaves, as
// are temporary files of an interrupted write.
void ClipStore::remove_orphan_images(sqlite3* db, const std::optional<fs::path>& keep_in) {
    std::set<std::int64_t> ids;
    Stmt s(db, "SELECT id FROM clip WHERE kind = 'image'");
    if (!s)
        return;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        ids.insert(s.int64(0));
    if (rc != SQLITE_DONE)
        return;
    std::error_code ec;
    std::vector<fs::path> temporary, orphans;
    for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.find(".png.") != std::string::npos) {
            temporary.push_back(entry.path());
            continue;
        }
        if (!name.ends_with(".png"))
            continue;
        const std::string stem = name.substr(0, name.size() - 4);
        if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos || stem.size() > 18)
            continue;
        if (!ids.contains(std::stoll(stem)))
            orphans.push_back(entry.path());
    }
    for (const auto& p : temporary)
        fs::remove(p, ec);
    if (keep_in && !orphans.empty())
        fs::create_directories(*keep_in, ec);
    for (const auto& p : orphans) {
        if (keep_in)
            fs::rename(p, *keep_in / p.filename(), ec);
        else
            fs::remove(p, ec);
    }
}

sqlite3* ClipStore::writer() {
    if (m_damaged && m_writer) {
        sqlite3_close_v2(m_writer);
        m_writer = nullptr;
    }
    if (!m_writer) {
        m_writer = open_db(true);
        if (m_writer)
            m_opened = true;
    }
    return m_writer;
}

bool ClipStore::opened_or_start() {
    if (m_opened)
        return true;
    if (!m_open_posted.exchange(true))
        post([this] {
            {
                std::lock_guard lock(m_write_mutex);
                (void)writer();
            }
            // Settled either way: after a failed open the reads try (and report) as they always did.
            m_opened = true;
            m_hooks.emit_changed();
        });
    return false;
}

sqlite3* ClipStore::reader() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_damaged) {
            // Repaired here, not left to the worker, so this very read already sees the fresh history and
            // the page hears at once where the damaged file went. (No one holds the write lock while
            // waiting for this one.)
            std::lock_guard lock(m_write_mutex);
            (void)writer();
        }
        if (m_reader && (m_damaged || m_reader_generation != m_generation)) {
            sqlite3_close_v2(m_reader);
            m_reader = nullptr;
        }
        if (!m_reader && !m_damaged) {
            m_reader_generation = m_generation;
            m_reader = open_db(false);
        }
        if (m_reader || !m_damaged)
            break;
    }
    return m_reader;
}

std::optional<ClipContent> ClipStore::get_clip(std::int64_t id) {
    ClipContent content;
    {
        std::lock_guard lock(m_read_mutex);
        sqlite3* db = reader();
        if (!db)
            return std::nullopt;
        Stmt s(db, "SELECT kind, text, html, rtf, files FROM clip WHERE id = ?1");
        if (!s) {
            failed(db);
            return std::nullopt;
        }
        s.bind(1, id);
        const int rc = s.step();
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW) {
            failed(db);
            return std::nullopt;
        }
        content.kind = s.text(0).value_or("");
        content.text = s.text(1);
        content.html = s.text(2);
        content.rtf = s.blob(3);
        content.files = parse_files(s.text(4));
    }
    if (content.kind == "image") {
        content.png = read_whole_file(clip_image_path(id));
        if (!content.png)
            return std::nullopt;
    }
    return content;
}

void ClipStore::touch_clip(std::int64_t id) {
    {
        std::lock_guard lock(m_write_mutex);
        if (sqlite3* db = writer()) {
            Stmt s(db, "UPDATE clip SET at = ?1 WHERE id = ?2");
            if (!s) {
                failed(db);
            } else {
                s.bind(1, m_hooks.now_ms());
                s.bind(2, id);
                if (s.step() != SQLITE_DONE)
                    failed(db);
            }
        }
    }
    m_hooks.emit_changed();
}

StoreOutcome ClipStore::store_clip(const ClipRecord& r) {
    StoreOutcome outcome = StoreOutcome::Failed;
    {
        std::lock_guard lock(m_write_mutex);
        sqlite3* db = writer();
        if (!db)
            return StoreOutcome::Failed;
        if (!exec(db, "BEGIN IMMEDIATE"))
            return StoreOutcome::Failed;
        auto abandon = [&](bool report) {
            if (report)
                failed(db);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return StoreOutcome::Failed;
        };
        std::int64_t id = 0;
        {
            Stmt s(db, "UPDATE clip SET at = ?1, app = ?2 WHERE hash = ?3 RETURNING id");
            if (!s)
                return abandon(true);
            s.bind(1, r.at);
            s.bind(2, r.app);
            s.bind(3, r.hash);
            int rc = s.step();
            if (rc == SQLITE_ROW) {
                id = s.int64(0);
                rc = s.step();
            }
            if (rc != SQLITE_DONE)
                return abandon(true);
        }
        if (id != 0) {
            outcome = StoreOutcome::Bumped;
            // A bumped image whose file went missing gets its file back, else it could never be pasted.
            if (r.kind == "image" && !r.png.empty()) {
                const fs::path path = clip_image_path(id);
                std::error_code ec;
                Stmt k(db, "SELECT kind FROM clip WHERE id = ?1");
                if (k) {
                    k.bind(1, id);
                    if (k.step() == SQLITE_ROW && k.text(0) == "image" && !fs::exists(path, ec))
                        (void)write_file_atomically(path, r.png);
                }
            }
        } else {
            Stmt s(db, "INSERT INTO clip (kind, text, html, rtf, files, w, h, hash, app, at, chars) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
            if (!s)
                return abandon(true);
            s.bind(1, r.kind);
            s.bind(2, r.text);
            s.bind(3, r.html);
            s.bind_blob(4, r.rtf);
            std::optional<std::string> files;
            if (!r.files.empty())
                files = Json(r.files).dump(-1, ' ', false, Json::error_handler_t::replace);
            s.bind(5, files);
            s.bind(6, static_cast<std::int64_t>(r.w));
            s.bind(7, static_cast<std::int64_t>(r.h));
            s.bind(8, r.hash);
            s.bind(9, r.app);
            s.bind(10, r.at);
            s.bind(11, r.text ? count_chars(*r.text) : 0);
            if (s.step() != SQLITE_DONE)
                return abandon(true);
            id = sqlite3_last_insert_rowid(db);
            outcome = StoreOutcome::Inserted;
            // The file is complete on disk before its row is: a crash in between leaves an orphan file, which
            // the next open removes, never a row without its image.
            if (r.kind == "image") {
                if (auto written = write_file_atomically(clip_image_path(id), r.png); !written) {
                    say(kStatementPrefix, written.error());
                    return abandon(false);
                }
            }
        }
        if (!exec(db, "COMMIT")) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return StoreOutcome::Failed;
        }
    }
    prune_clips();
    m_hooks.emit_changed();
    return outcome;
}

std::vector<ClipRef> ClipStore::select_refs(const char* sql, std::int64_t a, std::int64_t b, int binds) {
    std::vector<ClipRef> refs;
    std::lock_guard lock(m_write_mutex);
    sqlite3* db = writer();
    if (!db)
        return refs;
    Stmt s(db, sql);
    if (!s) {
        failed(db);
        return refs;
    }
    if (binds >= 1)
        s.bind(1, a);
    if (binds >= 2)
        s.bind(2, b);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        auto kind = s.text(1);
        if (kind)
            refs.push_back({s.int64(0), *kind});
    }
    if (rc != SQLITE_DONE) {
        failed(db);
        return {};
    }
    return refs;
}

void ClipStore::prune_clips() {
    const ClipCfg cfg = m_hooks.read_cfg();
    const std::int64_t cutoff =
        cfg.max_days != 0 ? m_hooks.now_ms() - static_cast<std::int64_t>(cfg.max_days) * 86'400'000 : 0;
    // Both limits cut the unpinned rows at one point of the (at, id) order: older than the cut-off, or behind
    // the maxItems-th newest. So the rows to go are one range of the order index, found from the old end,
    // where a NOT IN over the kept rows built a set of every row on each copy.
    std::vector<ClipRef> refs;
    if (cfg.max_items == 0) {
        refs = select_refs("SELECT id, kind FROM clip WHERE pinned = 0", 0, 0, 0);
    } else {
        std::int64_t cut_at = cutoff, cut_id = 0;
        {
            std::lock_guard lock(m_write_mutex);
            sqlite3* db = writer();
            if (!db)
                return;
            // Ids are never reused: when they span no more than maxItems, no row can be past the count.
            Stmt span(db, "SELECT COALESCE((SELECT MAX(id) FROM clip) - (SELECT MIN(id) FROM clip) + 1, 0)");
            if (!span || span.step() != SQLITE_ROW) {
                failed(db);
                return;
            }
            if (span.int64(0) > static_cast<std::int64_t>(cfg.max_items)) {
                Stmt nth(db, "SELECT at, id FROM clip WHERE pinned = 0 ORDER BY at DESC, id DESC LIMIT 1 OFFSET ?1");
                if (!nth) {
                    failed(db);
                    return;
                }
                nth.bind(1, static_cast<std::int64_t>(cfg.max_items) - 1);
                const int rc = nth.step();
                if (rc == SQLITE_ROW && std::pair(nth.int64(0), nth.int64(1)) > std::pair(cut_at, cut_id)) {
                    cut_at = nth.int64(0);
                    cut_id = nth.int64(1);
                } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    failed(db);
                    return;
                }
            }
        }
        refs = select_refs("SELECT id, kind FROM clip WHERE pinned = 0 AND (at, id) < (?1, ?2)", cut_at, cut_id, 2);
    }
    if (!refs.empty())
        delete_clips(refs);
}

void ClipStore::delete_clips(const std::vector<ClipRef>& entries) {
    bool committed = false;
    {
        std::lock_guard lock(m_write_mutex);
        sqlite3* db = writer();
        if (!db)
            return;
        if (!exec(db, "BEGIN DEFERRED"))
            return;
        bool ok = true;
        {
            Stmt s(db, "DELETE FROM clip WHERE id = ?1");
            ok = static_cast<bool>(s);
            for (std::size_t i = 0; ok && i < entries.size(); ++i) {
                sqlite3_reset(s.get());
                s.bind(1, entries[i].id);
                ok = s.step() == SQLITE_DONE;
            }
        }
        if (!ok) {
            const std::string message = sqlite3_errmsg(db);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            say(kStatementPrefix, message);
            return;
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            failed(db);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return;
        }
        committed = true;
    }
    if (!committed)
        return;
    std::error_code ec;
    for (const ClipRef& e : entries)
        if (e.kind == "image")
            fs::remove(clip_image_path(e.id), ec);
}

ClipCounts ClipStore::counts() {
    ClipCounts c;
    std::lock_guard lock(m_read_mutex);
    sqlite3* db = reader();
    if (!db)
        return c;
    Stmt s(db, "SELECT COUNT(*), COALESCE(SUM(pinned), 0) FROM clip");
    if (!s || s.step() != SQLITE_ROW) {
        failed(db);
        return c;
    }
    c.total = s.int64(0);
    c.pinned = s.int64(1);
    return c;
}

OrderedJson ClipStore::list(const std::string& q, const std::string& kind, SearchPlan plan) {
    const std::vector<std::string> words = search_words(q);
    const bool filter = is_kind_filter(kind);
    OrderedJson out = OrderedJson::array();

    std::lock_guard lock(m_read_mutex);
    sqlite3* db = reader();
    if (!db)
        return out;

    // The statement of the plain form: every word LIKE in the app name or the text, newest first. (The app
    // name is tested first: it is short.) `scope` narrows it to a set of ids.
    auto like_sql = [&](const std::string& from) {
        std::string sql = (from.empty() ? std::string(kListColumns) : std::string(kListSelect) + from) + " WHERE 1";
        int n = 0;
        if (filter)
            sql += " AND kind = ?" + std::to_string(++n);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string p = std::to_string(++n);
            sql += " AND (app LIKE ?" + p + " ESCAPE '\\' OR text LIKE ?" + p + " ESCAPE '\\')";
        }
        return sql + " ORDER BY pinned DESC, at DESC, id DESC LIMIT 500";
    };
    auto run = [&](const std::string& sql, const std::vector<std::string>& params) -> bool {
        out = OrderedJson::array();
        Stmt s(db, sql.c_str());
        if (!s)
            return false;
        for (std::size_t i = 0; i < params.size(); ++i)
            s.bind(static_cast<int>(i + 1), params[i]);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW)
            if (row_readable(s))
                out.push_back(list_item(s));
        return rc == SQLITE_DONE;
    };
    auto give_up = [&] {
        failed(db);
        return OrderedJson::array();
    };

    std::vector<std::string> like_params;
    if (filter)
        like_params.push_back(kind);
    for (const auto& w : words)
        like_params.push_back(like_pattern(w));

    if (words.empty() || plan == SearchPlan::PlainStatement || plan == SearchPlan::OrderedWalk)
        return run(like_sql(""), like_params) ? out : give_up();

    if (plan == SearchPlan::Auto) {
        // A sample of the newest rows says how dense the words are. Dense words fill the page within a short
        // walk of the order index; rare ones would make that walk read every text, and the index finds them
        // directly instead.
        constexpr int kSample = 600;
        constexpr double kWalkRows = 8000;
        // The sample's rows drive the join, so only they are read.
        std::string sample = " FROM (SELECT id AS sid FROM clip";
        if (filter)
            sample += " WHERE kind = ?1";
        sample += " ORDER BY pinned DESC, at DESC, id DESC LIMIT " + std::to_string(kSample) + ") CROSS JOIN clip ON id = sid";
        if (!run(like_sql(sample), like_params))
            return give_up();
        if (out.size() >= static_cast<std::size_t>(kListLimit))
            return out; // the first rows in list order hold a whole page
        Stmt rows(db, filter ? "SELECT COUNT(*) >= ?2 FROM (SELECT 1 FROM clip WHERE kind = ?1 LIMIT ?2)"
                             : "SELECT COUNT(*) >= ?2 FROM (SELECT 1 FROM clip LIMIT ?2)");
        if (!rows)
            return give_up();
        if (filter)
            rows.bind(1, kind);
        rows.bind(2, std::int64_t{kSample + 1});
        if (rows.step() != SQLITE_ROW)
            return give_up();
        if (rows.int64(0) == 0)
            return out; // the sample was every row
        const double found = static_cast<double>(out.size());
        if (found > 0 && kListLimit / (found / kSample) <= kWalkRows)
            return run(like_sql(""), like_params) ? out : give_up();
    }
    // The indexes: for each word, the rows of the app names that hold it (the few distinct names, stepped
    // through on the app index) and the rows whose text holds it (the full-text index). The order index then
    // gives the first 500 of them without reading a text; only those 500 rows are read.
    std::string keys = std::string("SELECT id FROM clip INDEXED BY ") + (filter ? "clip_kind WHERE kind = ?1" : "clip_order WHERE 1");
    std::vector<std::string> params;
    if (filter)
        params.push_back(kind);
    for (const auto& w : words) {
        params.push_back(like_pattern(w));
        const std::string a = std::to_string(params.size());
        params.push_back(fts_match_expression({w}));
        const std::string m = std::to_string(params.size());
        keys += " AND id IN (SELECT id FROM clip WHERE app IN (WITH RECURSIVE n(app) AS (SELECT MIN(app) FROM clip "
                "UNION ALL SELECT (SELECT MIN(app) FROM clip WHERE app > n.app) FROM n WHERE n.app IS NOT NULL) "
                "SELECT app FROM n WHERE app LIKE ?" + a + " ESCAPE '\\') UNION ALL SELECT rowid FROM clip_fts WHERE clip_fts MATCH ?" + m + ")";
    }
    keys += " ORDER BY pinned DESC, at DESC, id DESC LIMIT 500";
    const std::string sql = std::string(kListColumns) + " WHERE id IN (" + keys + ") ORDER BY pinned DESC, at DESC, id DESC";
    return run(sql, params) ? out : give_up();
}

void ClipStore::set_pinned(std::int64_t id, bool on) {
    {
        std::lock_guard lock(m_write_mutex);
        if (sqlite3* db = writer()) {
            Stmt s(db, "UPDATE clip SET pinned = ?1 WHERE id = ?2");
            if (!s) {
                failed(db);
            } else {
                s.bind(1, std::int64_t{on ? 1 : 0});
                s.bind(2, id);
                if (s.step() != SQLITE_DONE)
                    failed(db);
            }
        }
    }
    prune_clips();
    m_hooks.emit_changed();
}

void ClipStore::delete_one(std::int64_t id) {
    std::optional<ClipRef> found;
    {
        std::lock_guard lock(m_write_mutex);
        if (sqlite3* db = writer()) {
            Stmt s(db, "SELECT kind FROM clip WHERE id = ?1");
            if (!s) {
                failed(db);
            } else {
                s.bind(1, id);
                const int rc = s.step();
                if (rc == SQLITE_ROW)
                    found = ClipRef{id, s.text(0).value_or("")};
                else if (rc != SQLITE_DONE)
                    failed(db);
            }
        }
    }
    if (found)
        delete_clips({*found});
    m_hooks.emit_changed();
}

void ClipStore::clear() {
    const auto refs = select_refs("SELECT id, kind FROM clip WHERE pinned = 0", 0, 0, 0);
    if (!refs.empty())
        delete_clips(refs);
    {
        std::lock_guard lock(m_write_mutex);
        // VACUUM goes through the log in this journal mode, so the checkpoint comes after it: that is what
        // leaves the log empty.
        if (sqlite3* db = writer())
            (void)exec(db, "INSERT INTO clip_fts (clip_fts) VALUES ('optimize'); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
    }
    m_hooks.emit_changed();
}

void ClipStore::optimize_index() {
    std::lock_guard lock(m_write_mutex);
    if (sqlite3* db = writer())
        (void)exec(db, "INSERT INTO clip_fts (clip_fts) VALUES ('optimize')");
}

void ClipStore::post(std::function<void()> fn) {
    std::unique_lock lock(m_queue_mutex);
    m_queue.push_back(std::move(fn));
    if (!m_worker.joinable()) try {
        m_worker = std::thread([this] {
            std::unique_lock lk(m_queue_mutex);
            for (;;) {
                m_queue_cv.wait(lk, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                auto job = std::move(m_queue.front());
                m_queue.pop_front();
                ++m_busy;
                lk.unlock();
                job();
                lk.lock();
                --m_busy;
                m_queue_cv.notify_all();
            }
        });
    } catch (const std::system_error& e) {
        // The process is at its thread limit: the job runs here rather than never (SQLite serialises the
        // connection), and the next post tries for a worker again.
        std::fprintf(stderr, "clip store: no worker thread: %s\n", e.what());
        auto job = std::move(m_queue.back());
        m_queue.pop_back();
        lock.unlock();
        job();
        return;
    }
    m_queue_cv.notify_all();
}

void ClipStore::drain() {
    std::unique_lock lk(m_queue_mutex);
    m_queue_cv.wait(lk, [this] { return m_queue.empty() && m_busy == 0; });
}

} // namespace kr

namespace kr {
OrderedJson clips_status_json(ClipStore& store, const ClipCfg& cfg, bool paused, bool can_paste) {
    ClipCounts counts;
    std::error_code ec;
    bool loading = false;
    if (cfg.enabled || fs::exists(store.db_path(), ec)) {
        loading = !store.opened_or_start();
        if (!loading)
            counts = store.counts();
    }
    OrderedJson out;
    out["enabled"] = cfg.enabled;
    out["paused"] = paused;
    out["total"] = counts.total;
    out["pinned"] = counts.pinned;
    out["max"] = cfg.max_items;
    out["pasteBack"] = cfg.paste_back;
    out["canPaste"] = can_paste;
    // Only when there is something to say: a damaged file that was set aside, or a history that cannot open.
    const ClipStore::Trouble trouble = store.trouble();
    if (!trouble.kept.empty())
        out["kept"] = trouble.kept;
    if (!trouble.error.empty())
        out["error"] = trouble.error;
    if (loading)
        out["loading"] = true; // the file is still being opened on the store's thread
    return out;
}
} // namespace kr
