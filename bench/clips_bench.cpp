// Clipboard history at 100,000 clips: search per query class, insert (prune and index included), database
// bytes per text byte, and the memory a full history costs after searches.
//   clips_bench [--count N] [--dir DIR]        builds the history in DIR (a temp folder by default) and reports
//   clips_bench --pss DIR                      (internal) opens DIR, runs 100 searches, prints its PSS in kB
#include "clips/clip_store.h"
#include "clips/clip_test_support.h"
#include "clips/clip_fts.h"
#include "proc_memory.h"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace kr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// The settings each store here runs with. The item limit lies well above the default count of
// 100,000; a --count of more than a million would go past it.
ClipCfg keep_all() {
    ClipCfg cfg;
    cfg.enabled = true;
    cfg.max_items = 1'000'000;
    cfg.max_days = 0;
    return cfg;
}

// The name is a bare pointer and must point to a literal, since the lists made by query_classes()
// are temporary while the name is printed.
struct QueryClass {
    const char* name;
    std::vector<std::pair<std::string, std::string>> queries; // q, kind
};

// Each class becomes one row of the search table, timed over all its queries together. The second
// value of a pair is the kind filter; where it is empty, the query searches without one.
std::vector<QueryClass> query_classes() {
    return {
        {"empty", {{"", ""}}},
        {"1 char ASCII common", {{"e", ""}, {"o", ""}}},
        {"1 char ASCII rare", {{"Z", ""}, {"q", ""}}},
        {"1 char CJK common", {{"的", ""}, {"中", ""}}},
        {"1 char CJK rare", {{"東", ""}, {"録", ""}}},
        {"2 chars common", {{"th", ""}, {"中文", ""}}},
        {"2 chars rare", {{"xy", ""}, {"京テ", ""}}},
        {"3+ chars common", {{"the", ""}, {"剪贴板", ""}}},
        {"3+ chars rare", {{"xylophone", ""}, {"カタカナ", ""}}},
        {"3+ chars absent", {{"nonexistentword", ""}, {"不存在的词", ""}}},
        {"app name", {{"Thunderbird", ""}, {"微信", ""}}},
        {"2 words", {{"quick fox", ""}, {"中文 测试", ""}}},
        {"3 words", {{"the lazy dog", ""}, {"东 京 テ", ""}}},
        {"kind filter", {{"", "image"}, {"example", "link"}, {"txt", "file"}}},
        {"% and _", {{"50%", ""}, {"my_var", ""}, {"_", ""}, {"%", ""}}},
    };
}

// Runs in a process of its own, so that the corpus and the timing data of the full benchmark are
// not in the figure. The 100 searches go round the 15 classes; as 15 is odd, a class with two
// queries alternates between them: class 1 takes query 1 at i = 1 and query 0 at i = 16.
int pss_mode(const fs::path& dir) {
    ClipStore store(dir, ClipStore::Hooks{.read_cfg = keep_all});
    for (int i = 0; i < 100; ++i) {
        const auto classes = query_classes();
        const auto& c = classes[i % classes.size()];
        const auto& q = c.queries[i % c.queries.size()];
        (void)store.list(q.first, q.second);
    }
    // Printed while the store is still open, so what it holds in memory counts. The number must
    // stay the only output, because child_pss() reads the first thing on the pipe.
    std::printf("%ld\n", kr::bench::pss_kb(getpid()));
    return 0;
}

// Starts this same program again with --pss and reads the number it prints. Gives -1 when the path
// can't be read, the shell can't be started or no number comes back.
long child_pss(const fs::path& dir) {
    const std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe";
    char exe[4096] = {};
    // readlink writes no terminating zero; the zeroed buffer and the one byte held back supply it.
    const ssize_t n = ::readlink(cmd.c_str(), exe, sizeof exe - 1);
    if (n <= 0) return -1;
    FILE* p = ::popen((std::string(exe) + " --pss '" + dir.string() + "'").c_str(), "r");
    if (!p) return -1;
    long kb = -1;
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    ::pclose(p);
    return kb;
}

// The prefix also takes in SQLite's side files clips.db-wal and clips.db-shm where they exist;
// other files in the folder don't count.
std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("clips.db")) total += fs::file_size(e.path(), ec);
    return total;
}

// Adds the write-ahead log, because pages just written may still be there and not in the main
// file. A missing log only sets ec and adds nothing.
std::uint64_t file_bytes(const fs::path& db) {
    std::error_code ec;
    std::uint64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        const auto n = fs::file_size(db.string() + suffix, ec);
        if (!ec) total += n;
    }
    return total;
}

// Opens its own connection for each call. SQLite keeps tokenizers per connection, so the bigram
// tokenizer has to be registered here again before a statement can use an index built with it.
// sqlite3_exec stops at the first statement that fails, and closing or freeing a null pointer does
// nothing.
bool run_sql(const fs::path& db, const char* sql) {
    sqlite3* c = nullptr;
    bool ok = sqlite3_open(db.c_str(), &c) == SQLITE_OK && register_bigram_tokenizer(c) == SQLITE_OK;
    char* err = nullptr;
    ok = ok && sqlite3_exec(c, sql, nullptr, nullptr, &err) == SQLITE_OK;
    if (err) std::fprintf(stderr, "%s: %s\n", sql, err);
    sqlite3_free(err);
    sqlite3_close(c);
    return ok;
}

// The file on disk against its text: as built, compacted, and without the full-text index; then the same rows
// in the first layout (no chars column, no index), whose first open upgrades it: how long the store's thread
// takes, and how long the page's first status waits meanwhile.
void size_and_upgrade(const fs::path& dir, std::uint64_t text_bytes) {
    // The steps below strip the database bit by bit, so they work on a copy and leave the history
    // itself fit for a later --reuse.
    cliptest::TempDir scratch;
    const fs::path copy = scratch.path() / "clips" / "clips.db";
    fs::create_directories(copy.parent_path());
    // Copies the main file only. The caller has to close the store first, or rows still in the
    // write-ahead log would be missing from the copy.
    fs::copy_file(dir / "clips.db", copy);
    auto row = [&](const char* name) {
        const std::uint64_t b = file_bytes(copy);
        std::printf("%-34s %10.1f MB  %5.2f per text byte\n", name, b / 1048576.0, double(b) / double(text_bytes));
    };
    std::printf("\nfile size against %.1f MB of text\n", text_bytes / 1048576.0);
    row("as built");
    // Deleting or dropping only marks pages as free and leaves the file as large as before; VACUUM
    // rewrites it without them. That is why each later step ends with one before its size is read.
    run_sql(copy, "VACUUM");
    row("after VACUUM");
    // The 'optimize' command merges the segments of the full-text index into one, so this row
    // shows the index at its most compact.
    run_sql(copy, "INSERT INTO clip_fts (clip_fts) VALUES ('optimize'); VACUUM");
    row("index merged, VACUUM");
    run_sql(copy, "DROP TRIGGER clip_ai; DROP TRIGGER clip_ad; DROP TRIGGER clip_au; DROP TABLE clip_fts; VACUUM");
    row("without the full-text index");
    // Builds on the step before, which already removed the index and its triggers. user_version is
    // SQLite's slot for an application's schema number, and 0 is what a file that never set it
    // holds.
    run_sql(copy, "DROP INDEX clip_kind; DROP INDEX clip_app; DROP INDEX clip_order; ALTER TABLE clip DROP COLUMN chars; "
                  "CREATE INDEX clip_order ON clip (pinned DESC, at DESC); PRAGMA user_version = 0; VACUUM");
    row("first layout");

    ClipStore older(copy.parent_path(), ClipStore::Hooks{.read_cfg = keep_all});
    const auto t0 = Clock::now();
    // Asked before drain(), so it competes with the upgrade on the store's thread. Both times run
    // from t0, so the upgrade time includes the wait for this answer, and neither includes the
    // constructor.
    const OrderedJson first = clips_status_json(older, keep_all(), false, true);
    const double status_ms = ms_since(t0);
    older.drain();
    const double upgrade_ms = ms_since(t0);
    std::printf("first open of the first layout: page status answered in %.2f ms (%s), upgrade on the store's "
                "thread %.1f s\n", status_ms, first.contains("loading") ? "loading" : "counted", upgrade_ms / 1000);
    older.close();
    row("first layout, upgraded");
}

} // namespace

// Arguments take effect from left to right, and --pss and --dump-texts return at once. So --count
// has to stand before --dump-texts to change the number of texts written.
int main(int argc, char** argv) {
    std::size_t count = 100'000;
    fs::path dir;
    bool reuse = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pss") && i + 1 < argc) return pss_mode(argv[i + 1]);
        if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::stoul(argv[++i]);
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
        if (!std::strcmp(argv[i], "--reuse") && i + 1 < argc) {
            dir = argv[++i]; // a history an earlier run built: search, size and memory only
            reuse = true;
        }
        if (!std::strcmp(argv[i], "--dump-texts") && i + 1 < argc) {
            // The same corpus's texts for the peer benchmark, separated by U+001E, and the query set as JSON.
            std::ofstream out(argv[i + 1], std::ios::binary);
            for (const auto& r : cliptest::corpus({.count = count, .seed = 42}))
                if (r.text) out << *r.text << '\x1e';
            // Queries with a kind filter are left out, so the peer's set holds plain word searches
            // only.
            Json queries = Json::array();
            for (const auto& c : query_classes())
                for (const auto& [q, kind] : c.queries)
                    if (kind.empty()) queries.push_back({{"class", c.name}, {"words", search_words(q)}});
            std::ofstream(std::string(argv[i + 1]) + ".queries.json") << queries.dump();
            return 0;
        }
    }
    // Declared before the store, so it is destroyed after it and the folder outlives its user.
    cliptest::TempDir tmp;
    if (dir.empty()) dir = tmp.path() / "clips";
    // An empty history gives the memory baseline: its figure is subtracted at the end, which
    // leaves what the clips themselves cost.
    cliptest::TempDir empty_tmp;
    { ClipStore empty(empty_tmp.path() / "clips", ClipStore::Hooks{.read_cfg = keep_all}); (void)empty.counts(); }

    std::printf("clips_bench: %zu clips in %s\n", count, dir.c_str());
    ClipStore store(dir, ClipStore::Hooks{.read_cfg = keep_all});
    // Runs before the build below, so it has an index to merge only when the folder already holds
    // a history.
    if (std::getenv("KR_CLIPS_OPTIMIZE")) {
        const auto t = Clock::now();
        store.optimize_index();
        std::printf("index merged in %.1f s\n", ms_since(t) / 1000);
    }
    std::uint64_t text_bytes = 0;
    std::vector<double> small_inserts;
    if (reuse) {
        // Nothing is stored here: the same seed and count produce the same texts again, only to
        // add up their bytes. The ratio is right only with the --count the folder was built with.
        for (const auto& r : cliptest::corpus({.count = count, .seed = 42}))
            if (r.text) text_bytes += r.text->size();
    } else {
        // The corpus is made before the clock starts, so the build time covers storing alone.
        auto records = cliptest::corpus({.count = count, .seed = 42});
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            if (r.text) text_bytes += r.text->size();
            const auto t = Clock::now();
            (void)store.store_clip(r);
            const double ms = ms_since(t);
            // Inserts at the full size only: the last tenth, texts up to 4 KB.
            if (i >= records.size() * 9 / 10 && r.kind != "image" && r.text && r.text->size() <= 4096) small_inserts.push_back(ms);
        }
        std::printf("built in %.1f s\n", ms_since(t0) / 1000);
    }
    // Closed before the files are measured. The same object serves the searches and inserts below
    // and is closed again after them.
    store.close();
    const std::uint64_t db_bytes = folder_bytes(dir);

    // KR_CLIPS_PLAN=walk|index forces one plan (to compare them); the program always uses the automatic one.
    SearchPlan plan = SearchPlan::Auto;
    // Any value other than the two plan names falls back to the automatic plan.
    if (const char* p = std::getenv("KR_CLIPS_PLAN")) plan = std::string(p) == "index" ? SearchPlan::Index : std::string(p) == "walk" ? SearchPlan::OrderedWalk : SearchPlan::Auto;
    std::printf("\nsearch through clips_list, 20 runs per query (ms)\n%-22s %8s %8s %8s %6s\n", "class", "p50", "p95", "max", "rows");
    double worst_p95 = 0;
    for (const auto& c : query_classes()) {
        std::vector<double> times;
        // Overwritten by each query, so the table shows the row count of the class's last query,
        // while the times cover all of them: 2 queries in 20 runs make 40 samples.
        std::size_t rows = 0;
        for (int run = 0; run < 20; ++run)
            for (const auto& [q, kind] : c.queries) {
                const auto t = Clock::now();
                rows = store.list(q, kind, plan).size();
                times.push_back(ms_since(t));
            }
        const double p95 = percentile(times, 0.95);
        worst_p95 = std::max(worst_p95, p95);
        std::printf("%-22s %8.2f %8.2f %8.2f %6zu\n", c.name, percentile(times, 0.5), p95,
                    *std::max_element(times.begin(), times.end()), rows);
    }
    std::printf("worst class p95: %.2f ms (target 20)\n", worst_p95);

    if (reuse) {
        // Inserts on top of the existing history: a fresh sample of small texts.
        std::int64_t at = 1'800'000'000'000;
        for (auto r : cliptest::corpus({.count = 800, .seed = 43, .long_texts = false})) {
            if (r.kind == "image" || !r.text || r.text->size() > 4096) continue;
            // The prefix gives a fingerprint other than the one of the plain text, so the clip
            // goes in as a new row even if the history already has that text. The time rises by
            // one with each clip.
            r.hash = cliptest::fingerprint(r.kind, "more " + *r.text);
            r.at = ++at;
            const auto t = Clock::now();
            (void)store.store_clip(r);
            small_inserts.push_back(ms_since(t));
        }
    }
    std::printf("\ninsert at %zu rows, prune and index included (ms)\n", count);
    std::printf("texts up to 4 KB: p50 %.2f p95 %.2f (n=%zu, target p95 10)\n", percentile(small_inserts, 0.5),
                percentile(small_inserts, 0.95), small_inserts.size());
    // New content on every run, so that these are inserts and not bumps of an earlier run's rows.
    const std::string salt = std::to_string(Clock::now().time_since_epoch().count());
    auto one = [&](const char* name, ClipRecord r) {
        const auto t = Clock::now();
        (void)store.store_clip(r);
        std::printf("%-16s %8.1f\n", name, ms_since(t));
    };
    std::string big(200'000, 'x');
    // Changes every seventh byte so that the text isn't one repeated letter: positions 0, 7, 14,
    // 21 and 28 become a, h, o, v and c.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    one("200 KB text", cliptest::text_record(big + salt, 1'800'000'000'000));
    std::string huge;
    while (huge.size() < 2'000'000) huge += "剪贴板 clipboard history 記録 " + std::to_string(huge.size()) + "\n";
    one("2 MiB text", cliptest::text_record(huge + salt, 1'800'000'000'001));
    std::string png = cliptest::fake_png(1920, 1080);
    // Leaves room for the salt, so the image has exactly 5,000,000 bytes whatever the salt's
    // length: 15 digits of salt follow 4,999,985 bytes.
    png.resize(5'000'000 - salt.size(), 'p');
    png += salt;
    one("5 MB image", cliptest::image_record(png, 1'800'000'000'002));

    // db_bytes was read before the extra inserts, so both sides of the ratio leave them out.
    std::printf("\ndatabase bytes per text byte: %.2f (%llu / %llu)\n", double(db_bytes) / double(text_bytes),
                static_cast<unsigned long long>(db_bytes), static_cast<unsigned long long>(text_bytes));
    // The next step copies the main database file alone, and the child processes open the folder
    // themselves, so the store must be closed by now.
    store.close();
    size_and_upgrade(dir, text_bytes);
    const long pss_full = child_pss(dir), pss_empty = child_pss(empty_tmp.path() / "clips");
    std::printf("PSS after 100 searches: full %ld kB, empty %ld kB, difference %.1f MB (target 15)\n", pss_full, pss_empty,
                (pss_full - pss_empty) / 1024.0);
    return 0;
}
