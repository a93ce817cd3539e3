// A process storing clips is killed at random moments; after each kill the history opens clean: every clip
// whose store returned is there, both integrity checks pass, image rows have their files and no file is left
// without a row.
#include "clips/clip_fts.h"
#include "clips/clip_store.h"
#include "clips/clip_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace kr {
namespace {
namespace fs = std::filesystem;

std::vector<std::vector<std::string>> query(sqlite3* db, const char* sql) {
    std::vector<std::vector<std::string>> rows;
    char* err = nullptr;
    sqlite3_exec(
        db, sql,
        [](void* p, int n, char** v, char**) {
            auto& out = *static_cast<std::vector<std::vector<std::string>>*>(p);
            out.emplace_back();
            for (int i = 0; i < n; ++i) out.back().push_back(v[i] ? v[i] : "NULL");
            return 0;
        },
        &rows, &err);
    EXPECT_EQ(err, nullptr) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    return rows;
}

std::size_t logged_count(const fs::path& log) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.size() == 32) ++n;
    return n;
}

TEST(ClipCrash, KilledAtRandomMomentsTheHistoryKeepsEveryStoredClipAndNoOrphan) {
    cliptest::TempDir tmp;
    const fs::path dir = tmp.path() / "clips";
    const fs::path log = tmp.path() / "stored.log";
    const std::string exe = std::string(KR_BINARY_DIR) + "/src/clips/clip_crash_fixture";
    std::mt19937 rng(1234);
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string run_text = std::to_string(run);
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(dir.c_str()),
                                const_cast<char*>(log.c_str()), const_cast<char*>(run_text.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char buf[16];
        ASSERT_GT(::read(out[0], buf, sizeof buf), 0);
        ::close(out[0]);
        // Each run lets the fixture store a few more clips before the kill, so the runs together cover more
        // than 100 stored clips however slow the machine is; the limit only ends a fixture that stopped.
        const std::size_t goal = 101 * (run + 1) / 50 + 1;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (logged_count(log) < goal && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Past that, the moment of the kill is what varies; nothing is asserted about time.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        {
            // The next open of the history, as the program would do it.
            ClipCfg keep_all;
            keep_all.max_items = 1'000'000;
            keep_all.max_days = 0;
            ClipStore store(dir, ClipStore::Hooks{.read_cfg = [keep_all] { return keep_all; }});
            (void)store.counts();
            (void)store.store_clip(cliptest::text_record("reopened " + run_text, 1));
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(fs::path(dir / "clips.db").c_str(), &db), SQLITE_OK);
        register_bigram_tokenizer(db);
        EXPECT_EQ(query(db, "PRAGMA integrity_check")[0][0], "ok");
        query(db, "INSERT INTO clip_fts (clip_fts, rank) VALUES ('integrity-check', 1)");
        std::set<std::string> hashes;
        for (const auto& r : query(db, "SELECT hash FROM clip")) hashes.insert(r[0]);
        std::ifstream in(log);
        std::size_t logged = 0;
        for (std::string line; std::getline(in, line);)
            if (line.size() == 32) {
                ++logged;
                EXPECT_TRUE(hashes.contains(line)) << "stored clip " << line << " is gone";
            }
        ASSERT_GE(logged, goal) << "the fixture stopped storing clips";
        std::set<std::string> image_files;
        for (const auto& r : query(db, "SELECT id FROM clip WHERE kind = 'image'")) {
            image_files.insert(r[0] + ".png");
            EXPECT_TRUE(fs::exists(dir / (r[0] + ".png"))) << "image row " << r[0] << " lacks its file";
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("clips.db")) continue;
            EXPECT_TRUE(image_files.contains(name)) << "orphan file " << name;
        }
        sqlite3_close(db);
        if (HasFailure()) return;
        if (run == 49) {
            EXPECT_GT(logged, 100u);
        }
    }
}

} // namespace
} // namespace kr
