/*
 * Checks the naming rules together with the file writers that rely on them, against real folders
 * under the temporary directory. Each test that writes files takes its own folder from fresh_dir.
 * Some tests change state of the whole process, such as HOME, a signal handler or the file size
 * limit, so they must not run beside others in the same process.
 */
#include "shot/naming.h"

#include "base/atomic_file.h"
#include "base/unique_file.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <thread>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// The process id keeps parallel runs apart and `name` keeps the tests of one run apart. Removing
// the folder first clears what an earlier process with the same id left, which would upset the
// file counts.
fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("kr-naming-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& d) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
}

TEST(Naming, SanitizeStampKeepsOnlyLettersDigitsSpaceDashAndDotUpTo32) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the third case the two bytes of the accented letter, the three of the CJK character and
    // the underscore go, but both spaces stay. In the long one, 30 letters and digits plus "-."
    // make 32, so "XYZ" is cut.
    const Case cases[] = {
        {"2026-05-01 09.30.05", "2026-05-01 09.30.05"},
        {"2026/05/01 09:30:05", "20260501 093005"},
        {"caf\xc3\xa9 \xe6\x97\xa5 x_y", "caf  xy"},
        {"", ""},
        {"/:\\*?", ""},
        {"0123456789abcdefghijABCDEFGHIJ-.XYZ", "0123456789abcdefghijABCDEFGHIJ-."},
        {"a\tb\nc", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_stamp(c.in), c.out) << c.in;
}

TEST(Naming, FileStampIsTheLocalDateAndTimeMadeInProcess) {
    const std::string stamp = file_stamp();
    // The fallback in Unix seconds has no dashes and would not match, so this also proves the
    // local time was used.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2})"))) << stamp;
    EXPECT_EQ(sanitize_stamp(stamp), stamp);
}

TEST(Naming, TheSaveFolderIsTheSettingElseCorvaneCaptureInThePicturesFolder) {
    const fs::path home = fresh_dir("home");
    const fs::path config = home / ".config";
    fs::create_directories(config);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    EXPECT_EQ(save_dir_or_default("~/shots"), fs::path("~/shots")) << "a setting is used unchanged";
    EXPECT_EQ(save_dir_or_default("/x/y"), fs::path("/x/y"));

    // GLib caches the special folders, so each change of the environment or of user-dirs.dirs
    // needs a reload before the next lookup.
    g_reload_user_special_dirs_cache();
    const fs::path no_dirs_file = save_dir_or_default("");
    EXPECT_TRUE(no_dirs_file == home / "Pictures" / "Corvane Capture") << no_dirs_file;

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // reload reads it.
    std::ofstream(config / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(save_dir_or_default(""), home / "Bilder" / "Corvane Capture");
    EXPECT_FALSE(fs::exists(home / "Bilder")) << "never created here";
}

TEST(Naming, ASecondAndThirdSaveWithTheSameNameGetNumbers) {
    const fs::path d = fresh_dir("numbers");
    // Nothing is written between the calls: claiming a name already creates the file, and that
    // alone pushes the next call to "(2)" and then "(3)".
    for (const char* expected : {"Shot 1.png", "Shot 1 (2).png", "Shot 1 (3).png"}) {
        auto claimed = unique_path(d / "Shot 1.png");
        ASSERT_TRUE(claimed.has_value()) << claimed.error();
        EXPECT_EQ(claimed->filename(), expected);
    }
}

// Two outputs in the same second used to find the same free name, and the second truncated the first.
TEST(Naming, TwentyConcurrentSavesOfOneNameLeaveTwentyFiles) {
    const fs::path d = fresh_dir("concurrent");
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes only its own slot and no lock is needed. A slot no
    // thread filled would report "not run".
    std::vector<Result<fs::path>> results(20, fail(std::string("not run")));
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] { results[i] = write_new_file(d / "Corvane Capture 2026.png", "content " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    std::set<std::string> contents;
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error();
        contents.insert(read_all(*r));
    }
    // Had two writers shared a file, both reads would give the same text and the set would hold
    // fewer than 20.
    EXPECT_EQ(contents.size(), 20u) << "every writer kept its own file";
    EXPECT_EQ(names_in(d).size(), 20u);
}

// With every numbered variant taken the unnumbered path used to come back and the old file was replaced.
TEST(Naming, WhenEveryNumberIsTakenTheSaveFailsAndReplacesNothing) {
    const fs::path d = fresh_dir("full");
    std::ofstream(d / "a.png") << "first";
    // Numbers 2 to 999 are 998 files; with a.png itself that makes the 999 names counted at the
    // end.
    for (unsigned n = 2; n <= 999; ++n) std::ofstream(numbered_variant(d / "a.png", n)) << n;
    auto r = write_new_file(d / "a.png", "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("no free file name"), std::string::npos) << r.error();
    EXPECT_EQ(read_all(d / "a.png"), "first");
    EXPECT_EQ(names_in(d).size(), 999u);
    fs::remove_all(d);
}

// A failed write (a full disk) used to leave a truncated image under the final name, and a replacement that
// failed midway destroyed the old file. RLIMIT_FSIZE makes the write fail like a full disk does.
TEST(Naming, AFailedWriteLeavesNoPartialFileAndKeepsTheOldOne) {
    const fs::path d = fresh_dir("failing");
    std::ofstream(d / "old.png") << "the old picture";
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit drops, so the process may raise it again without privileges.
    rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(5000, 'x');
    // Both results are kept and checked after the limit is restored: it holds for every file the
    // process writes, and a check that returned early would leave it in force. The 5000 bytes
    // exceed the limit of 1000.
    auto fresh = write_new_file(d / "new.png", big);
    auto replaced = write_file_atomically(d / "old.png", big, default_file_mode());
    ::setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(fresh.has_value());
    EXPECT_FALSE(replaced.has_value());
    EXPECT_EQ(names_in(d), (std::set<std::string>{"old.png"})) << "no partial file, no temporary file, no claim";
    EXPECT_EQ(read_all(d / "old.png"), "the old picture");
}

TEST(Naming, AFolderThatRefusesNewFilesIsAClearError) {
    // Nobody can create entries there, not even root, so the test does not depend on the user
    // running it.
    auto r = unique_path("/proc/kr-no-such-folder/a.png");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("could not create /proc/kr-no-such-folder/a.png"), std::string::npos) << r.error();
}

TEST(Naming, NewFilesGetTheUsualPermissions) {
    const fs::path d = fresh_dir("mode");
    auto r = write_new_file(d / "m.png", "x");
    ASSERT_TRUE(r.has_value());
    const auto perms = fs::status(*r).permissions();
    // The mask leaves the nine permission bits and drops set-id and sticky bits.
    EXPECT_EQ(perms & fs::perms::all, static_cast<fs::perms>(default_file_mode())) << "not the temp file's 0600";
}

TEST(Naming, PathTextReplacesBytesThatAreNotUtf8) {
    // The literals are split because a hex escape takes every hex digit after it, and "b" is one.
    EXPECT_EQ(path_text(fs::path("/a/\xff" "b.png")), "/a/\xef\xbf\xbd" "b.png");
    EXPECT_EQ(path_text(fs::path("/a/日本.png")), "/a/日本.png");
}

} // namespace
