/*
 * Checks the settings store against real files in a temporary folder: what an open takes from the
 * disk, what a save leaves there, and what stays in memory when a save fails. A typical test
 * writes a file, opens it with open_path, acts on the store, then compares bytes, the folder
 * listing and standard error. Stores are shared per path for the whole process, so each table row
 * that opens one gets its own numbered folder; a reused path would return the earlier store
 * unread. The environment, the file size limit and the working folder are process-wide too, so
 * these tests must not run in parallel threads.
 */
#include "settings/store.h"

#include "settings/store_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <optional>
#include <sys/resource.h>

namespace kr {
namespace {

using namespace store_test;

class Store : public TempFolder {};

TEST_F(Store, OneStorePerPathReadOnceSoLaterChangesOnDiskAreNotSeen) {
    const fs::path file = root() / "a" / "settings.json";
    write_text(file, R"({"lastSaved": "/x"})");
    auto first = KvStore::open_path(file);
    write_text(file, R"({"lastSaved": "/changed"})");
    // The extra "." spells the same path differently, so the lookup finds the first store only if
    // the path is normalised beforehand. A second read of the file would give "/changed" below.
    auto again = KvStore::open_path(root() / "a" / "." / "settings.json");
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(again->get("lastSaved"), Json("/x"));
}

// One row of the first-read table. kept_aside also decides what the folder must look like after
// the open: true means the backup is its sole entry, false means the file is untouched and nothing
// was printed.
struct FirstReadCase {
    const char* name;
    std::optional<std::string> content; // nullopt: no file; "<folder>": a folder in its place
    Json expected;
    bool kept_aside;
};

TEST_F(Store, FirstReadKeepsAnUnusableFileAsideAndStartsEmpty) {
    const FirstReadCase cases[] = {
        {"missing file", std::nullopt, Json::object(), false},
        {"an object", R"({"colors": ["#ffffff"], "n": 2})", {{"colors", {"#ffffff"}}, {"n", 2}}, false},
        {"the last of repeated keys counts", R"({"n": 1, "n": 2})", {{"n", 2}}, false},
        {"an empty file has nothing to keep", "", Json::object(), false},
        {"not JSON", "{\"settings\": {\"uiLang\": \"ja\"", Json::object(), true},
        {"JSON but not an object", "[1, 2]", Json::object(), true},
        {"a folder where the file should be", "<folder>", Json::object(), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = root() / std::to_string(n++);
        const fs::path file = folder / "settings.json";
        // An optional without a value compares unequal to any text, so the "missing file" row
        // fails both conditions and nothing is created. The empty-file row does hold a value, "",
        // and therefore gets a file of zero bytes.
        if (c.content == "<folder>")
            fs::create_directories(file);
        else if (c.content)
            write_text(file, *c.content);

        testing::internal::CaptureStderr();
        auto store = KvStore::open_path(file);
        const std::string err = testing::internal::GetCapturedStderr();

        // Parsing the written form back compares values and leaves the layout to the written-form
        // test below.
        EXPECT_EQ(Json::parse(store->written_form()), c.expected) << c.name;
        const auto names = entries(folder);
        if (c.kept_aside) {
            // One entry proves two things: the file was moved and not copied, and the open itself
            // wrote no new store in its place. The size is asserted first because names[0] is read
            // next.
            ASSERT_EQ(names.size(), 1u) << c.name;
            EXPECT_TRUE(names[0].starts_with("settings.json.") && names[0].ends_with(".bak")) << c.name;
            // A folder has no bytes to compare, so for that row the backup's name is the whole
            // check.
            if (c.content != "<folder>") {
                EXPECT_EQ(read_text(folder / names[0]), *c.content) << c.name;
            }
            // The message must be a single line that names the backup, so that a user can find the
            // old content.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
            EXPECT_NE(err.find(names[0]), std::string::npos) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.name;
            if (c.content) {
                EXPECT_EQ(read_text(file), *c.content) << c.name;
            }
        }
    }
}

TEST_F(Store, AKeptAsideFileSurvivesTheNextSave) {
    const fs::path file = root() / "settings.json";
    write_text(file, "garbage");
    testing::internal::CaptureStderr();
    auto store = KvStore::open_path(file);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store->set_and_save("colors", Json::array()));
    const auto names = entries(root());
    ASSERT_EQ(names.size(), 2u);
    // The index relies on entries listing names in byte order: "settings.json" is a prefix of the
    // backup's name and so comes first, which leaves the backup at names[1].
    EXPECT_EQ(read_text(root() / names[1]), "garbage");
    EXPECT_EQ(read_text(file), "{\n  \"colors\": []\n}");
}

// The name is 240 + 5 = 245 bytes long, within the 255 bytes that common Linux file systems allow,
// but with too little room for the backup's suffix. The open must report this on standard error
// and still return an empty store.
TEST_F(Store, AnUnusableFileWhoseBackupNameIsTooLongDoesNotThrowAtOpen) {
    // The file name fits, the name with the backup stamp does not: looking that name up fails.
    const fs::path file = root() / (std::string(240, 'n') + ".json");
    write_text(file, "garbage");
    testing::internal::CaptureStderr();
    std::shared_ptr<KvStore> store;
    EXPECT_NO_THROW(store = KvStore::open_path(file));
    const std::string err = testing::internal::GetCapturedStderr();
    // If the open threw, the pointer is still null, so the test stops here before using it.
    ASSERT_TRUE(store);
    EXPECT_EQ(Json::parse(store->written_form()), Json::object());
    EXPECT_NE(err.find("could not be kept aside"), std::string::npos) << err;
}

// One row of the file-form table: the members to set, and the exact bytes the saved file must then
// have.
struct WrittenFormCase {
    const char* name;
    Json value;
    const char* expected;
};

// Compares whole files byte for byte, since a change of indentation, key order or number form
// would rewrite users' files. Examples: 1e-7 is written as 1e-07, 200.0 keeps its ".0", "B" (0x42)
// sorts before "a" (0x61), and the stray byte 0xff becomes the three bytes of U+FFFD.
TEST_F(Store, WrittenFormIsIndentedByteOrderedAndMarksReals) {
    const WrittenFormCase cases[] = {
        {"empty store", Json::object(), "{}"},
        {"empty array and object",
         {{"a", Json::array()}, {"b", Json::object()}},
         "{\n  \"a\": [],\n  \"b\": {}\n}"},
        {"real numbers stay real",
         {{"r", {200.0, 0.86, 0.5, 1e-7}}},
         "{\n  \"r\": [\n    200.0,\n    0.86,\n    0.5,\n    1e-07\n  ]\n}"},
        {"whole numbers have no fraction",
         {{"n", {0, 30, 4294967295u, -1}}},
         "{\n  \"n\": [\n    0,\n    30,\n    4294967295,\n    -1\n  ]\n}"},
        {"nested keys in byte order",
         {{"s", {{"b", 1}, {"B", 2}, {"a", 3}}}},
         "{\n  \"s\": {\n    \"B\": 2,\n    \"a\": 3,\n    \"b\": 1\n  }\n}"},
        {"non-ASCII text is written as it is", {{"t", "偏好 · é/"}}, "{\n  \"t\": \"偏好 · é/\"\n}"},
        {"text that is not UTF-8 cannot break the save",
         {{"p", std::string("/a\xff")}},
         "{\n  \"p\": \"/a\xef\xbf\xbd\"\n}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = root() / std::to_string(n++) / "s.json";
        auto store = KvStore::open_path(file);
        for (const auto& [key, value] : c.value.items())
            store->set(key, value);
        // For the "empty store" row no member was set, yet save must still write "{}". The
        // numbered folder does not exist before this call either, so the save has to create it.
        ASSERT_TRUE(store->save()) << c.name;
        EXPECT_EQ(read_text(file), c.expected) << c.name;
    }
}

// A full disk while the new content is written: the process may write no byte beyond the limit.
class FileSizeLimit {
  public:
    // Lowers the limit for the whole process, so any file written while the object lives is
    // affected; keep its scope small. The signal is ignored before the limit drops, which leaves
    // no moment when an oversized write could end the process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG instead of killing us
        // Only the soft limit is lowered. Keeping the hard limit lets an unprivileged process
        // raise the soft one again in the destructor.
        rlimit limit{bytes, m_saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse order: the old limit returns while the signal is still
    // ignored, then the old handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

  private:
    rlimit m_saved{};
    void (*m_handler)(int);
};

TEST_F(Store, ASaveThatFailsMidWriteLeavesTheOldFileWholeAndChangesNothing) {
    const fs::path file = root() / "settings.json";
    const std::string before = "{\n  \"colors\": [\n    \"#000000\"\n  ]\n}";
    write_text(file, before);
    auto store = KvStore::open_path(file);
    Result<void> saved;
    {
        // The old content is 35 bytes, so the limit is 43. The new content holds a text of 4096
        // bytes, so a write can begin but cannot finish. The inner scope lifts the limit before
        // the checks and the second save.
        FileSizeLimit limit(before.size() + 8);
        saved = store->set_and_save("lastSaved", std::string(4096, 'x'));
    }
    ASSERT_FALSE(saved);
    // The error must name the store's file, so that a caller can show where the save failed.
    EXPECT_NE(saved.error().find(file.string()), std::string::npos) << saved.error();
    EXPECT_EQ(read_text(file), before);
    EXPECT_EQ(entries(root()), std::vector<std::string>{"settings.json"}) << "no temporary file may stay";
    // The key was absent before the failed call, so it must be absent again, not present with a
    // null value.
    EXPECT_EQ(store->get("lastSaved"), std::nullopt);
    // The failed value must not ride along with the next successful save either.
    ASSERT_TRUE(store->set_and_save("colors", Json::array()));
    EXPECT_EQ(read_text(file), "{\n  \"colors\": []\n}");
}

// Covers the other half of the rollback: the key already had a value, so the failed save must
// bring back "#111111" and not remove the key.
TEST_F(Store, AFailedSaveRestoresThePreviousValueOfTheKey) {
    const fs::path folder = root() / "data";
    auto store = KvStore::open_path(folder / "settings.json");
    ASSERT_TRUE(store->set_and_save("colors", Json::array({"#111111"})));
    fs::remove_all(folder);
    write_text(folder, ""); // a file where the folder was: it can no longer be created
    auto saved = store->set_and_save("colors", Json::array({"#222222"}));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(folder.string()), std::string::npos) << saved.error();
    EXPECT_EQ(store->get("colors"), Json::array({"#111111"}));
}

TEST_F(Store, KeepAsideWritesTheBytesReadAtOpenOnce) {
    const fs::path file = root() / "settings.json";
    const std::string original = R"({"settings": 5})";
    write_text(file, original);
    auto store = KvStore::open_path(file);
    // This save replaces the file before keep_aside runs, so the original bytes can come only from
    // the copy held in memory since the open.
    ASSERT_TRUE(store->set_and_save("settings", Json::object()));
    testing::internal::CaptureStderr();
    store->keep_aside("the stored settings cannot be read");
    // The second call must neither print another line nor make another backup; the two counts
    // below check both.
    store->keep_aside("again");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const auto names = entries(root());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_text(root() / names[1]), original);
}

TEST_F(Store, ExitSaveWritesChangesThatWereOnlySetInMemory) {
    const fs::path file = root() / "settings.json";
    auto store = KvStore::open_path(file);
    store->set("lastSaved", "/home/u/Pictures/a.png");
    // Calls directly what is registered to run at exit. The file does not exist yet, because set
    // changes memory alone.
    KvStore::save_all();
    EXPECT_EQ(read_text(file), "{\n  \"lastSaved\": \"/home/u/Pictures/a.png\"\n}");
}

// One row of the environment table. For xdg and home, nullopt removes the variable, which is a
// different case from setting it to an empty text.
struct FolderCase {
    const char* name;
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected; // nullopt: no folder
};

TEST_F(Store, DataFolderFollowsXdgDataHomeThenHome) {
    const char* saved_xdg = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because the pointers from getenv may become invalid once setenv or
    // unsetenv changes the variable.
    const std::optional<std::string> keep_xdg =
        saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
    const std::optional<std::string> keep_home =
        saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    auto put = [](const char* name, const std::optional<std::string>& v) {
        v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
    };
    const FolderCase cases[] = {
        {"XDG_DATA_HOME wins", "/d", "/h", "/d/net.velmor.corvanetools"},
        {"no XDG_DATA_HOME", std::nullopt, "/h", "/h/.local/share/net.velmor.corvanetools"},
        {"an empty XDG_DATA_HOME is unset", "", "/h", "/h/.local/share/net.velmor.corvanetools"},
        {"a relative XDG_DATA_HOME is ignored", "rel/d", "/h", "/h/.local/share/net.velmor.corvanetools"},
    };
    for (const auto& c : cases) {
        put("XDG_DATA_HOME", c.xdg);
        put("HOME", c.home);
        auto folder = application_data_folder();
        ASSERT_TRUE(folder) << c.name;
        EXPECT_EQ(folder->string(), *c.expected) << c.name;
    }
    // With the data folder now inside the temporary folder, open can be tried by bare name without
    // touching the real settings of whoever runs the tests.
    put("XDG_DATA_HOME", root().string());
    auto opened = KvStore::open("settings.json");
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->path(), root() / "net.velmor.corvanetools" / "settings.json");
    // None of these is a bare file name: one is empty, one has a separator, and the dots name
    // folders. Each must give an error and not a path outside the data folder or the folder
    // itself.
    for (const char* bad : {"", "a/b", "..", "."})
        EXPECT_FALSE(KvStore::open(bad)) << bad;
    put("XDG_DATA_HOME", keep_xdg);
    put("HOME", keep_home);
}

// One row of the color table; nullopt in colors means the key is not set at all.
struct ColorCase {
    const char* name;
    std::optional<Json> colors;
    std::vector<std::string> expected;
};

// A single element of the wrong type empties the whole result: ["#ff0000", 1] gives no colors, not
// one.
TEST_F(Store, ColorHistoryIsEmptyUnlessItIsAnArrayOfTexts) {
    const ColorCase cases[] = {
        {"absent", std::nullopt, {}},
        {"a number", Json(5), {}},
        {"an array of texts in stored order", Json::array({"#ff0000", "#00ff00"}), {"#ff0000", "#00ff00"}},
        {"one element is not a text", Json::array({"#ff0000", 1}), {}},
        {"empty", Json::array(), {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto store = KvStore::open_path(root() / std::to_string(n++) / "settings.json");
        if (c.colors)
            store_set_key(*store, "colors", *c.colors);
        EXPECT_EQ(read_color_history(*store), c.expected) << c.name;
        // The stored value must come back unchanged even where the history reads as empty, so
        // reading a malformed list does not alter it.
        EXPECT_EQ(store_get_key(*store, "colors"), c.colors) << c.name;
    }
}

} // namespace
} // namespace kr

namespace kr {
namespace {

using namespace store_test;

class HostileStore : public TempFolder {};

// One hostile situation per row: how the folder is prepared, what the store must then hold, and what the
// folder must hold after a save.
struct HostileCase {
    const char* name;
    // Runs before standard error is captured, with a folder that does not exist yet, so each row
    // creates what it needs.
    std::function<fs::path(const fs::path& folder)> prepare; // returns the path to open
    Json expected;
    // Here err is what the open alone printed; output from calls made inside the check is not part
    // of it.
    std::function<void(const fs::path& folder, KvStore& store, const std::string& err)> check;
};

// A write end opened without blocking, so a reader stuck on the FIFO gets its end of file.
void release_fifo(const fs::path& fifo) {
    // Without a reader this open fails at once with ENXIO and there is nothing to close. In
    // blocking mode it would wait for a reader itself.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
}

// Gives balanced brackets: nested(2) is "[[]]". The text is valid JSON at every depth, so the
// depth is the sole reason to refuse it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Counts the entries shaped like a backup and ignores the rest, so it also works after a save has
// put a new "settings.json" beside the backup.
void expect_kept_aside_once(const fs::path& folder, const std::string& err, const std::string& what) {
    const auto names = entries(folder);
    const auto backups = std::count_if(names.begin(), names.end(), [](const std::string& n) {
        return n.starts_with("settings.json.") && n.ends_with(".bak");
    });
    EXPECT_EQ(backups, 1) << what;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
}

TEST_F(HostileStore, HostileFilesAndFoldersNeitherCrashNorBlockNorLoseData) {
    const HostileCase cases[] = {
        {"a file nested 200,000 levels deep is kept aside instead of overflowing the stack",
         [](const fs::path& folder) {
             write_text(folder / "settings.json", "{\"settings\": " + nested(200000) + "}");
             return folder / "settings.json";
         },
         Json::object(),
         [](const fs::path& folder, KvStore& store, const std::string& err) {
             expect_kept_aside_once(folder, err, "deep");
             EXPECT_TRUE(store.save());
         }},
        {"a FIFO in the file's place is refused without waiting for a writer",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             // A plain blocking open of a FIFO for reading waits until some process opens it for
             // writing, and here none does.
             EXPECT_EQ(::mkfifo((folder / "settings.json").c_str(), 0600), 0);
             return folder / "settings.json";
         },
         Json::object(),
         [](const fs::path& folder, KvStore& store, const std::string& err) {
             expect_kept_aside_once(folder, err, "fifo");
             ASSERT_TRUE(store.save());
             EXPECT_TRUE(fs::is_regular_file(folder / "settings.json"));
         }},
        {"a NUL byte makes the file unreadable instead of losing its tail at the next save",
         [](const fs::path& folder) {
             // The length is given because a text built from the bare literal would stop at the
             // NUL: 8 bytes before it, the NUL, and 8 after make 17. The check finds 17 again in
             // the backup, so no tail was lost.
             write_text(folder / "settings.json", std::string("{\"a\": 1}\0{\"b\": 2}", 17));
             return folder / "settings.json";
         },
         Json::object(),
         [](const fs::path& folder, KvStore&, const std::string& err) {
             expect_kept_aside_once(folder, err, "nul");
             for (const auto& name : entries(folder))
                 EXPECT_EQ(read_text(folder / name).size(), 17u) << name;
         }},
        {"a symlinked store keeps its link and the save reaches the target",
         [](const fs::path& folder) {
             write_text(folder / "real" / "target.json", R"({"n": 1})");
             fs::create_symlink("real/target.json", folder / "settings.json");
             return folder / "settings.json";
         },
         Json{{"n", 1}},
         [](const fs::path& folder, KvStore& store, const std::string&) {
             // A rename onto the link's own path would replace the link with a regular file,
             // leaving the target at 1. The save must put the new file in the target's folder, and
             // leave no temporary there.
             ASSERT_TRUE(store.set_and_save("n", 2));
             EXPECT_TRUE(fs::is_symlink(folder / "settings.json"));
             EXPECT_EQ(Json::parse(read_text(folder / "real" / "target.json")), Json({{"n", 2}}));
             EXPECT_EQ(entries(folder / "real"), std::vector<std::string>{"target.json"});
         }},
        {"temporaries left by saves killed mid-write are removed at the next open",
         [](const fs::path& folder) {
             write_text(folder / "settings.json", R"({"n": 1})");
             for (int i = 0; i < 31; ++i)
                 write_text(folder / (".settings.json.k" + std::to_string(10000 + i)), "{\"n\"");
             // Shares the prefix of the temporaries but not the "k" and digits after it, so the
             // cleanup must leave it alone.
             write_text(folder / ".settings.json.notours", "x");
             return folder / "settings.json";
         },
         Json{{"n", 1}},
         [](const fs::path& folder, KvStore&, const std::string& err) {
             EXPECT_EQ(err, "");
             EXPECT_EQ(entries(folder), (std::vector<std::string>{".settings.json.notours", "settings.json"}));
         }},
        {"an unreadable value is kept aside once per content, not at every start",
         [](const fs::path& folder) {
             write_text(folder / "real" / "settings.json", R"({"settings": 5})");
             // The first start, through another name of the same folder (one store per path per process).
             fs::create_directory_symlink("real", folder / "first");
             auto first = KvStore::open_path(folder / "first" / "settings.json");
             testing::internal::CaptureStderr();
             first->keep_aside("the stored settings cannot be read");
             testing::internal::GetCapturedStderr();
             return folder / "real" / "settings.json";
         },
         Json{{"settings", 5}},
         [](const fs::path& folder, KvStore& store, const std::string&) {
             testing::internal::CaptureStderr();
             // The first start already left a backup of these same bytes in "real". This call
             // still prints its one line but must not add a second backup.
             store.keep_aside("the stored settings cannot be read");
             const std::string err = testing::internal::GetCapturedStderr();
             expect_kept_aside_once(folder / "real", err, "second start");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root() / std::to_string(n++);
        const fs::path path = c.prepare(folder);
        // Starts after prepare because GoogleTest allows one capture of standard error at a time
        // and the last row makes its own there. It likewise ends before check runs.
        testing::internal::CaptureStderr();
        // Opens on another thread so that a blocked open shows up as a failure after 60 seconds
        // and does not hang the whole run.
        auto opening = std::async(std::launch::async, [&] { return KvStore::open_path(path); });
        if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "opening the store blocked";
            release_fifo(path);
        }
        // Waits for the thread without a time limit, so a reader stuck on the FIFO must have been
        // released above.
        auto store = opening.get();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Json::parse(store->written_form()), c.expected);
        c.check(folder, *store, err);
    }
}

TEST_F(HostileStore, WithNoDataFolderNothingIsReadOrWrittenInTheWorkingFolder) {
    const fs::path previous = fs::current_path();
    // A store that fell back to a relative path would now find this "settings.json", read n as 1
    // and later overwrite it; the checks below would show either.
    fs::current_path(root());
    write_text(root() / "settings.json", R"({"n": 1})");
    auto store = KvStore::in_memory("no home folder is known");
    EXPECT_EQ(store->get("n"), std::nullopt);
    auto saved = store->set_and_save("n", 2);
    ASSERT_FALSE(saved);
    // The reason given to in_memory must reach the caller word for word.
    EXPECT_EQ(saved.error(), "no home folder is known");
    // Keeping aside and the save at exit are the other two ways to write a file; neither may
    // create one here.
    store->keep_aside("unreadable");
    KvStore::save_all();
    EXPECT_EQ(entries(root()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_text(root() / "settings.json"), R"({"n": 1})");
    fs::current_path(previous);
}

} // namespace
} // namespace kr
