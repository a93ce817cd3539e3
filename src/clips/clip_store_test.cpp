/*
 * Exercises the clip history store against real SQLite files in temporary folders, from first copy
 * to repair of a damaged file. Each test gets a fresh fixture whose hooks feed the store a config
 * and a clock the test can change, and count its change events. Results are checked from two
 * sides: through the store's own calls, and through a separate SQLite connection that looks at the
 * rows directly. Tests that alter the file or its triggers from outside close the store first or
 * start a new one, because checks made at opening run only on the next open. The last tests cover
 * reads during a blocked write and the start on damaged or read-only files.
 */
#include "clips/clip_store.h"
#include "clips/clip_fts.h"
#include "clips/clip_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace kr {
namespace {
namespace fs = std::filesystem;
using cliptest::TempDir;

// Both are in milliseconds: kDay is 24 * 60 * 60 * 1000 = 86,400,000. Row times are written as
// offsets from kNow, so no result depends on the day of the run.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The store is declared last and so destroyed first: its hooks point into this object, and cfg,
// events, now and the folder must outlive it.
struct StoreFixture : ::testing::Test {
    TempDir tmp;
    ClipCfg cfg;
    // Atomic because the store may emit from its worker thread, as it does when a test posts a
    // write.
    std::atomic<int> events{0};
    std::int64_t now = kNow;
    std::unique_ptr<ClipStore> store;

    void SetUp() override {
        cfg.enabled = true;
        // 0 days means no age limit: the prune cases with max_days 0 keep rows that are up to 10
        // days old.
        cfg.max_days = 0;
        store = make(tmp.path() / "clips");
    }
    // The hooks read cfg and now at each call, so a test changes limits or time by assigning the
    // members. Stores made for other folders share the same config, clock and event counter.
    std::unique_ptr<ClipStore> make(const fs::path& dir) {
        return std::make_unique<ClipStore>(dir, ClipStore::Hooks{.read_cfg = [this] { return cfg; },
                                                                 .emit_changed = [this] { ++events; },
                                                                 .now_ms = [this] { return now; }});
    }
    // Runs SQL on the file through a connection of the test's own.
    std::vector<std::vector<std::string>> sql(const std::string& statement) {
        sqlite3* db = nullptr;
        sqlite3_open((store->clips_dir() / "clips.db").c_str(), &db);
        // SQLite knows a custom tokenizer only on the connection it was registered on, so this one
        // needs its own registration before a statement can use the full-text index.
        register_bigram_tokenizer(db);
        std::vector<std::vector<std::string>> rows;
        char* err = nullptr;
        // The callback gets one row per call, and returning 0 lets the statement go on.
        // Captureless, it converts to the plain function pointer SQLite wants, and the row list
        // travels through the void pointer.
        sqlite3_exec(
            db, statement.c_str(),
            [](void* p, int n, char** v, char**) {
                auto& out = *static_cast<std::vector<std::vector<std::string>>*>(p);
                out.emplace_back();
                // SQL NULL arrives as a null pointer and is turned into the word NULL, so a column
                // holding that very word would look the same.
                for (int i = 0; i < n; ++i) out.back().push_back(v[i] ? v[i] : "NULL");
                return 0;
            },
            &rows, &err);
        // A failing statement fails the test here, with SQLite's message; callers that expect no
        // rows rely on this check. Freeing a null err afterwards does nothing.
        EXPECT_EQ(err, nullptr) << statement << ": " << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
        return rows;
    }
    std::int64_t count(const std::string& where = "1") {
        return std::stoll(sql("SELECT COUNT(*) FROM clip WHERE " + where)[0][0]);
    }
    // 0 stands for no such row; the first row of a fresh history has id 1.
    std::int64_t id_of(const std::string& hash) {
        auto rows = sql("SELECT id FROM clip WHERE hash = '" + hash + "'");
        return rows.empty() ? 0 : std::stoll(rows[0][0]);
    }
};

// The second record keeps the first one's hash, and the hash alone makes it the same clip,
// although kind and html differ. The row therefore keeps id 1, "text" and the first html, while
// both calls emit, which gives 2 events.
TEST_F(StoreFixture, CopyingTheSameContentAgainChangesOnlyAtAndApp) {
    ClipRecord first = cliptest::text_record("hello", kNow, "Firefox");
    first.html = "<b>hello</b>";
    ASSERT_EQ(store->store_clip(first), StoreOutcome::Inserted);
    ClipRecord again = first;
    again.at = kNow + 5;
    again.app = "Code";
    again.html = "<i>other</i>";
    again.kind = "link";
    ASSERT_EQ(store->store_clip(again), StoreOutcome::Bumped);
    auto rows = sql("SELECT id, kind, text, html, at, app FROM clip");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "text", "hello", "<b>hello</b>", std::to_string(kNow + 5), "Code"}));
    EXPECT_EQ(events, 2);
}

// Both rows go, so the table is empty when "c" arrives. A plain rowid would start again at 1; the
// expected 3 shows that the ids already used are remembered.
TEST_F(StoreFixture, IdsOfDeletedRowsAreNeverGivenAgain) {
    ASSERT_EQ(store->store_clip(cliptest::text_record("a", kNow)), StoreOutcome::Inserted);
    ASSERT_EQ(store->store_clip(cliptest::text_record("b", kNow)), StoreOutcome::Inserted);
    store->delete_one(2);
    store->delete_one(1);
    ASSERT_EQ(store->store_clip(cliptest::text_record("c", kNow)), StoreOutcome::Inserted);
    EXPECT_EQ(id_of(cliptest::fingerprint("text", "c")), 3);
}

// The process's address space as /proc tells it.
std::size_t vm_size_bytes() {
    // The size stands in the VmSize line in kB, hence the factor 1024. Without such a line the
    // answer is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t kib = 0;
    while (std::getline(status, line))
        if (std::sscanf(line.c_str(), "VmSize: %zu kB", &kib) == 1)
            break;
    return kib * 1024;
}

// At the thread limit the store's worker cannot be made: std::thread's exception used to end the program.
TEST_F(StoreFixture, WithNoThreadToBeHadTheHistoryStillOpensAndStores) {
    // This style runs the test program anew for the death test instead of only forking it, so the
    // child does not inherit a process with other threads in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the lowered limit never reaches the other tests.
    // The limit is the current size plus 6 MiB. The first opened_or_start may still answer false,
    // so its result is dropped; the second must be true. The exit code tells the step that failed:
    // 3 for setting the limit, 4 for opening, 5 for storing.
    EXPECT_EXIT(
        {
            auto fresh = make(tmp.path() / "fresh");
            // Room for SQLite's own allocations, none for a thread's 8 MB stack.
            rlimit as{};
            ::getrlimit(RLIMIT_AS, &as);
            as.rlim_cur = vm_size_bytes() + (std::size_t{6} << 20);
            if (::setrlimit(RLIMIT_AS, &as) != 0)
                std::exit(3);
            (void)fresh->opened_or_start();
            if (!fresh->opened_or_start())
                std::exit(4);
            std::exit(fresh->store_clip(cliptest::text_record("kept", kNow)) == StoreOutcome::Inserted ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
}

struct PruneCase {
    const char* name;
    std::uint32_t max_items;
    std::uint32_t max_days;
    int unpinned;
    int pinned;
    // Unpinned rows left after the prune; the pinned ones must all be left in each case.
    std::int64_t expect_unpinned;
};

TEST_F(StoreFixture, PruneCountsAndReachesOnlyUnpinnedRows) {
    const PruneCase cases[] = {
        {"150 unpinned, 20 pinned, limit 100: the 50 oldest unpinned go", 100, 0, 150, 20, 100},
        {"pinned rows do not use up the limit", 10, 0, 5, 30, 5},
        {"age limit removes old unpinned rows only", 1000, 2, 40, 10, 20},
        {"limit 0 keeps no unpinned row", 0, 0, 7, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto s = make(dir.path() / "clips");
        // Wide limits while the rows go in, so that the case's own limits first count at the prune
        // below. They are set anew in each round because the previous case left its limits in cfg.
        cfg.max_items = 100000;
        cfg.max_days = 0;
        // Unpinned rows one hour apart going back in time (half of them older than 2 days when there are 40),
        // pinned rows the oldest of all.
        for (int i = 0; i < c.pinned; ++i) {
            // Pinned rows go in first in a fresh history, so row i has id i + 1, which the pin
            // call relies on.
            ASSERT_EQ(s->store_clip(cliptest::text_record("p" + std::to_string(i), kNow - 400 * kDay)), StoreOutcome::Inserted);
            s->set_pinned(i + 1, true);
        }
        // Rows are kDay / 10 = 8,640,000 ms (2.4 hours) apart, the last one 2.4 hours before kNow.
        // With 40 rows the ages run from 4 days down to 0.1 day, and a limit of 2 days leaves the
        // 20 newest: a row exactly 2 days old stays.
        for (int i = 0; i < c.unpinned; ++i)
            s->store_clip(cliptest::text_record("u" + std::to_string(i), kNow - (c.unpinned - i) * kDay / 10));
        cfg.max_items = c.max_items;
        cfg.max_days = c.max_days;
        s->prune_clips();
        // Closed before the file is read through another connection. The query touches only the
        // clip table, so that connection goes without the tokenizer.
        s->close();
        sqlite3* db = nullptr;
        sqlite3_open((dir.path() / "clips" / "clips.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        // A comparison yields 0 or 1, so SUM(pinned = 0) counts the unpinned rows. The CASE gives
        // NULL for pinned rows and MIN skips NULL, which leaves the time of the oldest unpinned
        // row.
        sqlite3_prepare_v2(db, "SELECT SUM(pinned = 0), SUM(pinned), MIN(CASE WHEN pinned = 0 THEN at END) FROM clip", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(st, 0), c.expect_unpinned);
        EXPECT_EQ(sqlite3_column_int64(st, 1), c.pinned);
        // With 100 rows left the oldest must lie 100 * 2.4 hours = 10 days before kNow; a prune
        // that took the wrong 50 would leave an older one. With no unpinned row MIN is NULL and
        // there is nothing to compare.
        if (c.expect_unpinned > 0) // the newest stayed
            EXPECT_EQ(sqlite3_column_int64(st, 2), kNow - c.expect_unpinned * kDay / 10);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
}

// Both rows carry the same time, so age cannot decide which one goes. Under a limit of 1, id 1
// must go and id 2 stay.
TEST_F(StoreFixture, PruneOfEqualTimesRemovesTheLowerIdFirst) {
    cfg.max_items = 100;
    store->store_clip(cliptest::text_record("older id", kNow));
    store->store_clip(cliptest::text_record("newer id", kNow));
    cfg.max_items = 1;
    store->prune_clips();
    auto rows = sql("SELECT text FROM clip");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "newer id");
}

TEST_F(StoreFixture, AFailingDeleteRollsBackTheWholeListAndKeepsTheImages) {
    ASSERT_EQ(store->store_clip(cliptest::image_record(cliptest::fake_png(2, 2), kNow)), StoreOutcome::Inserted);
    ASSERT_EQ(store->store_clip(cliptest::text_record("guarded", kNow)), StoreOutcome::Inserted);
    // The trigger refuses only the second entry of the list. The image row before it can be
    // deleted, so finding 2 rows afterwards shows that its delete was undone too.
    sql("CREATE TRIGGER guard BEFORE DELETE ON clip WHEN old.text = 'guarded' BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    store->close(); // the next use sees the trigger
    testing::internal::CaptureStderr();
    store->delete_clips({{1, "image"}, {2, "text"}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string(kStatementPrefix) + "kept"), std::string::npos) << err;
    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(fs::exists(store->clip_image_path(1)));
    // The same list without the trigger must go through, which shows that the failed attempt left
    // no open transaction or other obstacle behind.
    sql("DROP TRIGGER guard");
    store->close();
    store->delete_clips({{1, "image"}, {2, "text"}});
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(fs::exists(store->clip_image_path(1))) << "files go once the rows are committed gone";
}

// Every operation gives its default and says why when the folder cannot be made.
TEST_F(StoreFixture, AnUnwritableFolderGivesEachDefaultWithTheOpenMessage) {
    // A plain file stands where the parent folder would have to be, so creating the folder fails
    // for root as well, which a permission bit would not achieve.
    std::ofstream(tmp.path() / "a-file") << "x";
    auto s = make(tmp.path() / "a-file" / "clips");
    // Operations without a return value have no default to compare, so their run answers true and
    // the case rests on the message and the event.
    struct Case {
        const char* name;
        std::function<bool(ClipStore&)> run; // true when the default came back
        bool emits;
    };
    const Case cases[] = {
        {"store_clip stores nothing", [](ClipStore& st) { return st.store_clip(cliptest::text_record("x", kNow)) == StoreOutcome::Failed; }, false},
        {"get_clip gives none", [](ClipStore& st) { return !st.get_clip(1); }, false},
        {"touch_clip still emits", [](ClipStore& st) { st.touch_clip(1); return true; }, true},
        {"counts are 0", [](ClipStore& st) { auto c = st.counts(); return c.total == 0 && c.pinned == 0; }, false},
        {"list is empty", [](ClipStore& st) { return st.list("", "").empty(); }, false},
        {"pin still emits", [](ClipStore& st) { st.set_pinned(1, true); return true; }, true},
        {"delete still emits", [](ClipStore& st) { st.delete_one(1); return true; }, true},
        {"clear still emits", [](ClipStore& st) { st.clear(); return true; }, true},
    };
    // One store serves all the cases, so each operation must try to open again and report the
    // failure itself, not lean on an earlier report.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events = 0;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.run(*s));
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 looks only at the start of the text, so the captured output must
        // begin with the prefix.
        EXPECT_EQ(err.rfind(kOpenFailedPrefix, 0), 0u) << err;
        EXPECT_EQ(events > 0, c.emits);
    }
}

TEST_F(StoreFixture, AFailingStatementPrintsTheStatementPrefixAndStoresNothing) {
    ASSERT_EQ(store->store_clip(cliptest::text_record("first", kNow)), StoreOutcome::Inserted);
    sql("CREATE TRIGGER guard BEFORE INSERT ON clip BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    store->close();
    events = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store->store_clip(cliptest::text_record("second", kNow)), StoreOutcome::Failed);
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared whole, not searched: one line with the trigger's own message and nothing before or
    // after it.
    EXPECT_EQ(err, std::string(kStatementPrefix) + "refused\n");
    EXPECT_EQ(events, 0);
    EXPECT_EQ(count(), 1);
}

// The first row of a fresh history would get id 1, so the folder blocks exactly the path its image
// needs. The row must not survive the failed write, or the history would list an image that cannot
// be read.
TEST_F(StoreFixture, AnImageWhoseFileCannotBeWrittenLeavesNoRowAndNoEvent) {
    // A folder where the file must go (not empty, so that nothing clears it away).
    fs::create_directories(store->clip_image_path(1) / "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(store->store_clip(cliptest::image_record(cliptest::fake_png(3, 3), kNow)), StoreOutcome::Failed);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(events, 0);
    EXPECT_EQ(count(), 0);
}

TEST_F(StoreFixture, ImageFilesWithoutARowAreRemovedAtOpen) {
    ASSERT_EQ(store->store_clip(cliptest::image_record(cliptest::fake_png(3, 3), kNow)), StoreOutcome::Inserted);
    // The clean-up belongs to opening, so the store is closed before the stray files are laid down
    // and the next store_clip opens it again.
    store->close();
    // What a crash leaves: the file of a row never committed, and a temporary file of a write cut short.
    std::ofstream(store->clips_dir() / "7.png") << "orphan";
    std::ofstream(store->clips_dir() / ".8.png.AbC123") << "half";
    // Its name is neither that of an image nor that of a temporary image file, so the clean-up
    // must pass it over.
    std::ofstream(store->clips_dir() / "notes.txt") << "not ours to judge";
    store->store_clip(cliptest::text_record("reopen", kNow));
    EXPECT_TRUE(fs::exists(store->clip_image_path(1)));
    EXPECT_FALSE(fs::exists(store->clip_image_path(7)));
    EXPECT_FALSE(fs::exists(store->clips_dir() / ".8.png.AbC123"));
    EXPECT_TRUE(fs::exists(store->clips_dir() / "notes.txt"));
}

TEST_F(StoreFixture, CopyingAgainAnImageWhoseFileWentMissingWritesTheFileAgain) {
    const ClipRecord image = cliptest::image_record(cliptest::fake_png(4, 4), kNow);
    ASSERT_EQ(store->store_clip(image), StoreOutcome::Inserted);
    fs::remove(store->clip_image_path(1));
    // The row still exists at this point; get_clip answers none because the picture itself is
    // gone.
    EXPECT_FALSE(store->get_clip(1)) << "an image row without its file cannot be pasted";
    // The hash finds the old row, so the outcome is Bumped and the id stays 1, but the store must
    // also notice the missing file and write it from the record.
    ASSERT_EQ(store->store_clip(image), StoreOutcome::Bumped);
    auto got = store->get_clip(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->png, image.png);
}

TEST_F(StoreFixture, HistoryFilesAreTheUsersAlone) {
    ASSERT_EQ(store->store_clip(cliptest::image_record(cliptest::fake_png(4, 4), kNow)), StoreOutcome::Inserted);
    // The mask 0777 drops the file type bits that st_mode also carries and leaves the permissions.
    auto mode = [](const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(store->clips_dir()), 0700u);
    // The store is still open here, as it has to be: the log and its shared-memory file exist
    // beside the database only while a connection is open.
    for (const char* f : {"clips.db", "clips.db-wal", "clips.db-shm", "1.png"})
        EXPECT_EQ(mode(store->clips_dir() / f), 0600u) << f;
}

TEST_F(StoreFixture, GetClipGivesEveryRepresentationAndTheFiles) {
    ClipRecord r = cliptest::text_record("a.txt\nb.txt", kNow);
    r.kind = "file";
    r.files = {"/x/a.txt", "/y/b.txt"};
    // The length 8 is given because the bytes contain a NUL; built from the literal alone the
    // string would end after 6. The comparison below then shows that rtf is stored by length and
    // not cut at the NUL.
    r.rtf = std::string("{\\rtf1\0}", 8);
    ASSERT_EQ(store->store_clip(r), StoreOutcome::Inserted);
    auto got = store->get_clip(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, "file");
    EXPECT_EQ(got->files, r.files);
    EXPECT_EQ(got->rtf, r.rtf);
    EXPECT_FALSE(got->png);
    // Paths are kept in one column as a JSON array, in the order they were given.
    EXPECT_EQ(sql("SELECT files FROM clip")[0][0], R"(["/x/a.txt","/y/b.txt"])");
    EXPECT_FALSE(store->get_clip(99));
}

TEST_F(StoreFixture, TouchOfAMissingIdChangesNothingAndStillEmits) {
    store->store_clip(cliptest::text_record("t", kNow));
    events = 0;
    // touch_clip takes its time from the clock hook, so the row must end at kNow + 99. The missing
    // id 42 comes first and must still emit once.
    now = kNow + 99;
    store->touch_clip(42);
    EXPECT_EQ(events, 1);
    store->touch_clip(1);
    EXPECT_EQ(sql("SELECT at FROM clip")[0][0], std::to_string(kNow + 99));
}

TEST_F(StoreFixture, FullTextIndexFollowsEveryChange) {
    // Stores, prune, pin, bump and clear each change rows in their own way, and the index must
    // follow all of them. The checks at the end would find an entry left behind or missing.
    for (const auto& r : cliptest::corpus({.count = 300, .seed = 3, .long_texts = false}))
        store->store_clip(r);
    cfg.max_items = 100;
    store->prune_clips();
    store->set_pinned(290, true);
    store->store_clip(cliptest::text_record(*cliptest::corpus({.count = 300, .seed = 3, .long_texts = false})[299].text, kNow, "Other"));
    store->clear();
    // The rank value 1 makes FTS5 compare the index with the content of the table, not only with
    // itself. The statement returns no rows either way; a mismatch comes back as an error and
    // fails the check inside sql().
    EXPECT_EQ(sql("INSERT INTO clip_fts (clip_fts, rank) VALUES ('integrity-check', 1)").size(), 0u);
    EXPECT_EQ(sql("PRAGMA integrity_check")[0][0], "ok");
}

// A program that offers its text as Latin-1 STRING may put NUL bytes in it. Stored, touched, searched and
// deleted among other clips, such a text leaves the history whole: it is never set aside as damaged.
TEST_F(StoreFixture, TextsWithNulBytesLeaveTheHistoryWhole) {
    // Each string gets an explicit length, since a bare literal would end at its first NUL byte.
    const std::vector<std::string> texts = {std::string("caf\xc3\xa9\0au lait", 12), std::string("\0", 1),
                                            std::string("a\0\0b", 4), std::string("end\0", 4)};
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        now += 1000;
        ASSERT_NE(store->store_clip(cliptest::text_record(texts[i], now)), StoreOutcome::Failed);
        // The test learns the new id from the first row of the list, which is why the clock moves
        // on by a second before each text: the newest clip comes first.
        ids.push_back(store->list("", "")[0]["id"].get<std::int64_t>());
        for (const auto& r : cliptest::corpus({.count = 40, .seed = static_cast<unsigned>(i), .long_texts = false}))
            store->store_clip(r);
    }
    now += 1000;
    store->store_clip(cliptest::text_record(texts[0], now)); // copied again
    store->touch_clip(ids[1]);
    // The index plan must give the same rows in the same order as the plain LIKE statement, also
    // for single letters and for words that stand beside a NUL.
    for (const char* q : {"au lait", "lait", "b", "end", "a", "caf"})
        EXPECT_EQ(store->list(q, "", SearchPlan::Index), store->list(q, "", SearchPlan::PlainStatement)) << q;
    store->delete_one(ids[2]);
    cfg.max_items = 50;
    store->prune_clips();
    store->clear();
    EXPECT_EQ(sql("INSERT INTO clip_fts (clip_fts, rank) VALUES ('integrity-check', 1)").size(), 0u);
    EXPECT_EQ(sql("PRAGMA integrity_check")[0][0], "ok");
    // A history set aside gets a name with "damaged" in it, so no such name in the folder means
    // that no statement took these texts for corruption.
    for (const auto& e : fs::directory_iterator(store->clips_dir()))
        EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
}

} // namespace
} // namespace kr

namespace kr {
namespace {

// The page thread reads while a write is stuck behind another writer's lock: its reads answer at once
// (the stuck write finishes only after they have).
TEST_F(StoreFixture, ReadsAnswerWhileAWriteWaitsForTheDatabase) {
    ASSERT_EQ(store->store_clip(cliptest::text_record("visible", kNow)), StoreOutcome::Inserted);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((store->clips_dir() / "clips.db").c_str(), &other), SQLITE_OK);
    register_bigram_tokenizer(other);
    // BEGIN IMMEDIATE takes the write lock at once. With a write-ahead log, readers go on seeing
    // the last committed state, so the list below must show the empty app and not "holder".
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE clip SET app = 'holder';", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> pinned{false};
    // Posted to the worker because a direct call would block this thread, the very one that would
    // have to release the lock. The lambda refers to locals, so drain() must come before they go.
    store->post([&] {
        store->set_pinned(1, true); // waits for the lock held above
        pinned = true;
    });
    auto items = store->list("visible", "");
    auto counts = store->counts();
    // Read before the ROLLBACK, while the lock is still held. If the reads had to queue behind the
    // write, they could not get this far with the flag still false.
    EXPECT_FALSE(pinned) << "the write could not have finished yet";
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["app"], "");
    EXPECT_EQ(counts.total, 1);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store->drain();
    EXPECT_TRUE(pinned);
    // The flag says only that set_pinned returned; the count shows that the pin reached the file
    // once the lock was free.
    EXPECT_EQ(store->counts().pinned, 1);
}


// Damaged or unusable history files, as a program start finds them. A damaged file is moved aside under a
// dated name with its log companions, a fresh history starts with the rows that still read back, new copies
// are recorded again, and the user hears of it once.
struct DamageCase {
    const char* name;
    std::function<void(const fs::path& db)> damage;
    bool kept;          // moved aside
    // With works false the value -1 asks for no check, since a history that cannot be opened gives
    // no rows to count.
    int recovered;      // rows back: -1 all, 0 none, 1 some but not all
    bool works;         // new copies are recorded
    bool other_user;    // the folder belongs to someone else, who leaves it read-only to us
};

// A folder or a missing path gives a fixed text instead of an exception, so the bytes before and
// after a run can be compared whatever stands at the path.
std::string file_bytes(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
        return "(not a file)";
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts matches that do not overlap, since the search goes on behind each match. The text looked
// for must not be empty, or the position would never move on.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_F(StoreFixture, ADamagedHistoryIsSetAsideAndAFreshOneStartsWithWhatReadsBack) {
    // The cases differ in what can still be read. A zero-length file is the subtle one: SQLite
    // takes it for a new, empty database and reports no error, so the images without rows are the
    // only sign that a history was lost.
    const std::vector<DamageCase> cases = {
        {"header overwritten",
         [](const fs::path& db) {
             // The fixed seed writes the same noise on each run. The 100 bytes are exactly
             // SQLite's file header; the pages behind it stay whole, which is why all rows are
             // expected back.
             std::mt19937 rng(5);
             std::string noise(100, '\0');
             for (char& c : noise) c = static_cast<char>(rng());
             // Opened for reading and writing, since an output stream alone would cut the file to
             // nothing before the noise is written.
             std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
             f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
         },
         true, -1, true, false},
        {"cut in half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }, true, 1, true, false},
        {"zero length, its images left", [](const fs::path& db) { fs::resize_file(db, 0); }, true, 0, true, false},
        {"a folder in its place",
         [](const fs::path& db) {
             // The folder gets something inside so that it cannot be removed as an empty one and
             // has to be moved aside like a file.
             fs::remove(db);
             fs::create_directories(db / "inside");
         },
         true, 0, true, false},
        {"read-only folder", [](const fs::path&) {}, false, -1, false, true},
    };
    // 400 texts of more than 300 bytes make over 120,000 bytes of text, spread over many pages, so
    // a file cut in half loses some rows and keeps others.
    constexpr int kRows = 400;
    constexpr std::uint32_t kImages = 6;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path clips = dir.path() / "clips";
        const fs::path db = clips / "clips.db";
        {
            // The block ends the first store's life, and so closes its connections, before the
            // damage is done.
            auto first = make(clips);
            // The letter repeats after 26 texts, so the number at the end keeps them apart: i = 1
            // and i = 27 both give 300 times "b", followed by "1" and "27".
            for (int i = 0; i < kRows; ++i)
                ASSERT_EQ(first->store_clip(cliptest::text_record(std::string(300, 'a' + i % 26) + std::to_string(i), kNow + i)),
                          StoreOutcome::Inserted);
            for (std::uint32_t i = 0; i < kImages; ++i)
                ASSERT_EQ(first->store_clip(cliptest::image_record(cliptest::fake_png(3, 3, i), kNow + kRows + i)),
                          StoreOutcome::Inserted);
        }
        // The last connection's close checkpoints: the main file holds everything, the log is gone.
        ASSERT_FALSE(fs::exists(clips / "clips.db-wal"));
        c.damage(db);

        // Runs the program's start on the damaged folder and answers what went wrong ("" when all is well).
        auto check = [&]() -> std::string {
            // Findings are gathered as text and not reported through gtest, because one case runs
            // in a forked child whose failures gtest in the parent would never see.
            std::string wrong;
            auto expect = [&wrong](bool ok, const std::string& what) {
                if (!ok) wrong += what + "\n";
            };
            const std::string before = file_bytes(db);
            testing::internal::CaptureStderr();
            auto store = make(clips);
            (void)store->counts();
            (void)store->list("", "");
            store->drain(); // the repair the first read asked for
            // Counted after the repair but before the two new copies, so the total covers only
            // recovered rows; the restart check below adds the 2.
            const ClipCounts counts = store->counts();
            const auto listed = store->list("", "");
            const StoreOutcome stored = store->store_clip(cliptest::text_record("after the damage", kNow + 10 * kDay));
            (void)store->store_clip(cliptest::text_record("and once more", kNow + 11 * kDay));
            const ClipStore::Trouble trouble = store->trouble();
            const OrderedJson status = clips_status_json(*store, cfg, false, true);
            // The store is closed before the output capture ends and the folder is searched, so
            // messages from closing count too and no file changes during the search.
            store.reset();
            const std::string err = testing::internal::GetCapturedStderr();

            std::vector<fs::path> aside;
            std::error_code ec;
            // The extension check leaves out what was moved along under the same name, such as the
            // log companions and the ".images" folder.
            for (const auto& e : fs::directory_iterator(clips, ec))
                if (e.path().filename().string().starts_with("clips-damaged-") && e.path().extension() == ".db")
                    aside.push_back(e.path());
            if (c.kept) {
                expect(aside.size() == 1, "one file set aside, not " + std::to_string(aside.size()));
                expect(trouble.kept == (aside.empty() ? "" : aside[0].string()), "the notice names the kept file: " + trouble.kept);
                expect(status.value("kept", "") == trouble.kept, "the status names it");
                // The date differs from run to run, so only the length of the name is compared
                // with a sample.
                expect(!aside.empty() && aside[0].filename().string().size() == std::string("clips-damaged-20260101-120000.db").size(),
                       "a dated name");
                expect(occurrences(err, "kept as") == 1, "told once:\n" + err);
                expect(!fs::exists(clips / "clips.db-shm") || fs::is_regular_file(clips / "clips.db"), "companions moved");
            } else {
                expect(aside.empty() && trouble.kept.empty() && !status.contains("kept"), "nothing set aside");
            }
            const auto total = counts.total;
            const std::int64_t all = kRows + kImages;
            if (c.recovered == -1 && c.works)
                expect(total == all && std::int64_t(listed.size()) == all, "all rows back, got " + std::to_string(total));
            if (c.recovered == 1)
                expect(total > 0 && total < all && !listed.empty(), "some rows back, got " + std::to_string(total));
            // No image is lost: it stays with its row, or goes with the kept file.
            std::size_t images = 0;
            // Images may be in the clips folder or in the folder named after the kept file with
            // ".images" added, and the two together must hold all 6. With the error code given, a
            // folder that does not exist counts as empty and does not throw.
            for (const fs::path& folder : {clips, aside.empty() ? clips / "none" : fs::path(aside[0].string() + ".images")})
                for (const auto& e : fs::directory_iterator(folder, ec))
                    images += e.path().extension() == ".png";
            expect(images == kImages, "images kept: " + std::to_string(images));
            if (c.recovered == 0)
                expect(total == 0, "no rows, got " + std::to_string(total));
            expect((stored == StoreOutcome::Inserted) == c.works, "new copies recorded: " + std::to_string(int(stored)));
            if (c.works) {
                expect(trouble.error.empty() && !status.contains("error"), "no open error left: " + trouble.error);
                expect(occurrences(err, kStatementPrefix) == 0, "no statement failed after the repair:\n" + err);
            } else {
                expect(!trouble.error.empty() && status.value("error", "") == trouble.error, "the status says why");
                // A file that could not be opened must not be altered by the attempt, so its bytes
                // are compared with those read before the start.
                expect(file_bytes(db) == before, "the file is left as it was");
                expect(occurrences(err, kOpenFailedPrefix) > 0 && occurrences(err, "kept as") == 0, "the open failure is said:\n" + err);
            }
            if (c.works) {
                auto again = make(clips);
                // For the overwritten header that is 406 recovered rows plus the 2 new copies, 408
                // in all. The notice about the kept file belongs to the run that moved it and must
                // not return.
                expect(again->counts().total == total + 2, "the fresh history keeps its rows over a restart");
                expect(again->trouble().kept.empty(), "a clean restart has nothing to tell");
            }
            return wrong;
        };

        if (!c.other_user) {
            const std::string wrong = check();
            EXPECT_EQ(wrong, "");
            continue;
        }
        if (::geteuid() != 0) {
            // Our own folder we could make writable again; only a folder of someone else stays read-only.
            std::cerr << "read-only folder: needs root to hand the folder to another user; not run\n";
            continue;
        }
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(clips.c_str(), 0755);
        ::chmod(db.c_str(), 0644);
        // The modes set above let another user enter the folders and read the file but write
        // nothing. The pipe carries the child's findings back.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child gives up root for good, which is why this runs in a process of its own. It
        // leaves through _exit, so that neither the parent's exit handlers nor the destructors of
        // the temporary folders run twice.
        if (pid == 0) {
            ::close(out[0]);
            std::string wrong;
            // The group goes first: once the user id is changed, the process no longer has the
            // right to change its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                wrong = "could not become nobody";
            else
                wrong = check();
            (void)!::write(out[1], wrong.data(), wrong.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string wrong;
        char buf[4096];
        // Reading ends when the child's end of the pipe closes. This works only because the parent
        // closed its own writing end before, and it comes before waitpid so that a long report
        // cannot fill the pipe and leave both sides waiting.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) wrong.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that crashed would send nothing, and an empty report means success, so its exit
        // status has to be checked as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(wrong, "");
    }
}

} // namespace
} // namespace kr
