// The Clipboard settings page in the real window shows the history's real counts and clears it, keeping
// the pinned row.
#include "clips/clips.h"
#include "base/app_paths.h"
#include "clips/clip_test_support.h"
#include "e2e/harness.h"
#include "lib/setup.h"
#include "settings/state.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

TEST(ClipPage, ShowsTheRealCountsAndClearsTheUnpinnedClips) {
    const char* work = std::getenv("KR_TEST_WORKDIR");
    const fs::path data =
        fs::path(work && *work ? work : fs::temp_directory_path().string()) / ("clip-page-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    ASSERT_TRUE(app.install_commands());
    ASSERT_TRUE(setup(app, {}));
    ASSERT_TRUE(app.settings()->update([](Settings& s) { s.clip.enabled = true; }));

    auto store = clip_store(app);
    ASSERT_TRUE(store);
    const std::int64_t now = 1'900'000'000'000; // ahead of the clock, so no age limit applies
    for (int i = 0; i < 3; ++i) ASSERT_NE(store->store_clip(cliptest::text_record("clip " + std::to_string(i), now + i)), StoreOutcome::Failed);
    store->set_pinned(1, true);

    open_window(app, WindowKind::Settings, std::string("clip"));
    HostWindow* w = nullptr;
    ASSERT_TRUE(pump_until([&] { return (w = app.host().find("settings")) != nullptr; }));
    ASSERT_TRUE(wait_page(w->web_view(), "document.querySelector('[data-action=\"clip-clear\"]')"));
    auto status_text = [&] {
        Json t = eval_async(w->web_view(), "const e = document.querySelector('.status'); return e ? e.textContent : '';");
        return t.is_string() ? t.get<std::string>() : std::string();
    };
    // "3 items (1 pinned)" in English; every language puts the total first and the pinned count second.
    auto shows = [&](const char* total, const char* pinned) {
        return pump_until([&] {
            const std::string s = status_text();
            const auto a = s.find(total);
            return a != std::string::npos && s.find(pinned, a + 1) != std::string::npos;
        });
    };
    EXPECT_TRUE(shows("3", "1")) << status_text();

    eval_async(w->web_view(), "window.confirm = () => true; document.querySelector('[data-action=\"clip-clear\"]').click(); return true;");
    EXPECT_TRUE(pump_until([&] { return store->counts().total == 1; })) << "the page did not clear";
    EXPECT_TRUE(shows("1", "1")) << status_text();
    const auto rows = store->list("", "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["text"], "clip 0");

    // The commands through the dispatcher: argument errors are the shell's, writes answer from the store's
    // worker, the status keeps its key order.
    struct Row {
        const char* command;
        Json args;
        bool ok;
        std::string reply;
    };
    const Row calls[] = {
        {"clips_list", Json::object({{"kind", ""}}), false,
         "\"invalid args `q` for command `clips_list`: command clips_list missing required key q\""},
        {"clips_pin", Json::object({{"id", 2}}), false,
         "\"invalid args `on` for command `clips_pin`: command clips_pin missing required key on\""},
        {"clips_pin", Json::object({{"id", 3}, {"on", true}}), true, "null"},
        {"clips_delete", Json::object({{"id", 999}}), true, "null"},
        {"clips_list", Json::object({{"q", "clip"}, {"kind", "text"}}), true, ""},
    };
    for (const auto& row : calls) {
        SCOPED_TRACE(row.command);
        auto [ok, reply] = call(app, row.command, row.args);
        EXPECT_EQ(ok, row.ok) << reply;
        if (!row.reply.empty()) EXPECT_EQ(reply, row.reply);
    }
    auto [ok, status] = call(app, "clips_status");
    ASSERT_TRUE(ok);
    EXPECT_EQ(status.rfind(R"({"enabled":true,"paused":false,"total":1,"pinned":1,"max":500,"pasteBack":true,"canPaste":)", 0), 0u)
        << status;

    for (const auto& l : app.host().labels()) app.host().destroy(l);
    pump_for(std::chrono::milliseconds(100));
}

// A history whose file start was overwritten by another program: the settings page says where the damaged
// file was kept, and the history works again with the rows that read back.
TEST(ClipPage, ADamagedHistoryIsSetAsideAndTheSettingsPageNamesTheKeptFile) {
    const char* work = std::getenv("KR_TEST_WORKDIR");
    const fs::path data = fs::path(work && *work ? work : fs::temp_directory_path().string()) /
                          ("clip-page-damaged-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const fs::path clips = *application_data_folder() / "clips";
    {
        ClipStore before(clips, {});
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(before.store_clip(cliptest::text_record("old clip " + std::to_string(i), 1'900'000'000'000 + i)),
                      StoreOutcome::Inserted);
    }
    const std::string dd = "dd if=/dev/urandom of='" + (clips / "clips.db").string() +
                           "' bs=100 count=1 conv=notrunc status=none";
    ASSERT_EQ(std::system(dd.c_str()), 0);

    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    ASSERT_TRUE(app.install_commands());
    ASSERT_TRUE(setup(app, {}));
    ASSERT_TRUE(app.settings()->update([](Settings& s) { s.clip.enabled = true; }));

    open_window(app, WindowKind::Settings, std::string("clip"));
    HostWindow* w = nullptr;
    ASSERT_TRUE(pump_until([&] { return (w = app.host().find("settings")) != nullptr; }));
    auto note = [&] {
        Json t = eval_async(w->web_view(), "const e = document.querySelector('[data-note=\"kept\"]'); return e ? e.textContent : '';");
        return t.is_string() ? t.get<std::string>() : std::string();
    };
    // The page's first status read meets the damage and has it repaired before it answers.
    ASSERT_TRUE(pump_until([&] { return note().find("clips-damaged-") != std::string::npos; })) << note();
    fs::path kept;
    for (const auto& e : fs::directory_iterator(clips))
        if (e.path().filename().string().starts_with("clips-damaged-")) kept = e.path();
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(note().find(kept.string()), std::string::npos) << note();
    auto store = clip_store(app);
    EXPECT_EQ(store->counts().total, 5);
    EXPECT_EQ(store->store_clip(cliptest::text_record("new clip", 1'900'000'000'100)), StoreOutcome::Inserted);

    for (const auto& l : app.host().labels()) app.host().destroy(l);
    pump_for(std::chrono::milliseconds(100));
}

// A history of the first layout (no chars column, no full-text index), made by another program, is opened
// and upgraded on the store's thread: while that waits (here on a lock another program holds), the page's
// status answers at once that the history is loading; then the rows come.
TEST(ClipPage, AnOlderHistoryIsOpenedOffThePageThreadAndThePageHearsItIsLoading) {
    const char* work = std::getenv("KR_TEST_WORKDIR");
    const fs::path data = fs::path(work && *work ? work : fs::temp_directory_path().string()) /
                          ("clip-page-older-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const fs::path clips = *application_data_folder() / "clips";
    fs::create_directories(clips);
    const fs::path db = clips / "clips.db";
    const fs::path script = data / "make_older.py";
    std::ofstream(script) << R"py(import sqlite3, sys
d = sqlite3.connect(sys.argv[1])
d.execute("""CREATE TABLE clip (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, text TEXT, html TEXT,
  rtf BLOB, files TEXT, w INTEGER NOT NULL DEFAULT 0, h INTEGER NOT NULL DEFAULT 0, hash TEXT NOT NULL UNIQUE,
  app TEXT NOT NULL DEFAULT '', at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0)""")
d.execute("CREATE INDEX clip_order ON clip (pinned DESC, at DESC)")
d.executemany("INSERT INTO clip (kind, text, hash, at) VALUES (?, ?, ?, ?)",
              [("text", "older clip %d" % i, "h%d" % i, 1900000000000 + i) for i in range(3000)])
d.commit()
)py";
    const std::string make = "python3 '" + script.string() + "' '" + db.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    // Another program holds the file while the program starts.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    ASSERT_TRUE(app.install_commands());
    ASSERT_TRUE(setup(app, {}));
    ASSERT_TRUE(app.settings()->update([](Settings& s) { s.clip.enabled = true; }));

    // Answered while the lock is still ours.
    auto [ok, status] = call(app, "clips_status");
    ASSERT_TRUE(ok) << status;
    EXPECT_TRUE(Json::parse(status).value("loading", false)) << status;
    auto [list_ok, list] = call(app, "clips_list", {{"q", ""}, {"kind", ""}});
    EXPECT_EQ(list, "[]");
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_TRUE(pump_until([&] {
        const Json s = Json::parse(call(app, "clips_status").second);
        return !s.contains("loading") && s.value("total", 0) == 3000;
    }, 60s)) << call(app, "clips_status").second;
    const Json rows = Json::parse(call(app, "clips_list", {{"q", "clip 2999"}, {"kind", ""}}).second);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["chars"], 15) << "the upgrade counted the characters";

    for (const auto& l : app.host().labels()) app.host().destroy(l);
    pump_for(std::chrono::milliseconds(100));
}
