// Launch at login on disk: where the entry goes, how it is written and replaced, and the failure texts.
#include "commands/autostart.h"
#include "commands/desktop_entry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an exception, so a comparison with the
// expected entry text simply fails. Binary mode keeps the bytes as they are on disk.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted because directory iteration has no defined order. Comparing the whole list with a single
// name then shows both that the entry exists and that nothing else lies beside it.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own folder tree. The program file exists from the start because write_entry
// refuses a missing one, while the config home is only a path, so a test that needs the folder
// beforehand must create it.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders. The removal that follows clears leftovers of an earlier process that had the
        // same id.
        m_root =
            fs::temp_directory_path() / ("kr-autostart-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_home = m_root / "config";
        m_program = m_root / "bin" / "kr-desktop";
        fs::create_directories(m_program.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a test uses it. It gets no execute permission; these tests need only its
        // existence.
        std::ofstream(m_program) << "#!/bin/sh\n";
    }
    // The mode of the root is reset before the removal, since entries cannot be deleted from a
    // folder without write permission.
    void TearDown() override {
        ::chmod(m_root.c_str(), 0755);
        fs::remove_all(m_root);
    }
    fs::path entry() const { return autostart_entry_path(m_home); }

    fs::path m_root, m_home, m_program;
};

} // namespace

// Each row gives the three sources in order of precedence, with nullptr for an unset one. For
// example, "rel/config" is not absolute, so the lookup moves on to "/home/u" and yields
// "/home/u/.config", without reaching "/home/db".
TEST(AutostartPlace, ConfigHomeFollowsTheXdgRulesThenHomeThenTheUserDatabase) {
    struct Case {
        const char* fault;
        const char* xdg;
        const char* home;
        const char* passwd;
        std::string expected; // "" when no home can be found
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME ignored", "/x/config", "/home/u", "/home/db", "/x/config"},
        {"relative XDG_CONFIG_HOME trusted", "rel/config", "/home/u", "/home/db", "/home/u/.config"},
        {"empty XDG_CONFIG_HOME trusted", "", "/home/u", "/home/db", "/home/u/.config"},
        {"HOME ignored", nullptr, "/home/u", "/home/db", "/home/u/.config"},
        {"empty HOME trusted", nullptr, "", "/home/db", "/home/db/.config"},
        {"user database not consulted", nullptr, nullptr, "/home/db", "/home/db/.config"},
        {"XDG_CONFIG_HOME needs a home", "/x/config", nullptr, nullptr, "/x/config"},
        {"no home invented", nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        auto got = config_home_from(c.xdg, c.home, c.passwd);
        if (c.expected.empty()) {
            ASSERT_FALSE(got) << c.fault;
            EXPECT_EQ(got.error(), "Failed to find home directory") << c.fault;
        } else {
            ASSERT_TRUE(got) << c.fault;
            EXPECT_EQ(got->string(), c.expected) << c.fault;
        }
    }
}

TEST(AutostartPlace, EntryIsNamedAfterTheApplicationInTheAutostartFolder) {
    EXPECT_EQ(autostart_entry_path("/home/u/.config").string(),
              "/home/u/.config/autostart/Corvane Tools.desktop");
}

TEST_F(Autostart, ProgramThatIsMissingOrRelativeIsRefusedAndNothingIsWritten) {
    struct Case {
        const char* fault;
        std::string program;
        std::string error;
    };
    // The relative program really exists in the working directory, so its refusal can only come
    // from the path being relative, not from a missing file.
    fs::path cwd = fs::current_path();
    std::string relative = "autostart-relative-program-" + std::to_string(::getpid());
    std::ofstream(cwd / relative) << "x";
    const Case cases[] = {
        {"missing program written", (m_root / "gone" / "kr-desktop").string(),
         "app path doesn't exist: " + (m_root / "gone" / "kr-desktop").string()},
        {"relative program written", relative, "app path is not absolute: " + relative},
    };
    for (const auto& c : cases) {
        auto r = write_entry(m_home, c.program);
        ASSERT_FALSE(r) << c.fault;
        EXPECT_EQ(r.error(), c.error) << c.fault;
        EXPECT_FALSE(entry_present(m_home)) << c.fault;
    }
    // This file lies outside m_root, so TearDown would not remove it.
    fs::remove(cwd / relative);
}

TEST_F(Autostart, MissingConfigHomeAndFolderAreCreatedAndTheEntryWritten) {
    ASSERT_FALSE(fs::exists(m_home));
    ASSERT_TRUE(write_entry(m_home, m_program.string()));
    EXPECT_TRUE(entry_present(m_home));
    EXPECT_EQ(read_file(entry()), autostart_entry_text(m_program.string()));
    // The mask 0777 drops the file type bits that stat also reports in st_mode, leaving the
    // permissions alone to compare.
    struct stat st {};
    ASSERT_EQ(::stat(m_home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a config home made by us must be private";
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Autostart, RewritingReplacesTheEntryWholeSoAReaderNeverSeesHalfOfIt) {
    // The first program path is made long, with a folder name of 200 characters, so the old entry
    // is longer than the new one. Overwriting in place without truncating would leave a tail of
    // the old text, which the later comparison of the whole file catches.
    fs::path long_program = m_root / "bin" / std::string(200, 'a') / "kr-desktop";
    fs::create_directories(long_program.parent_path());
    std::ofstream(long_program) << "#!/bin/sh\n";
    ASSERT_TRUE(write_entry(m_home, long_program.string()));
    const std::string old_text = autostart_entry_text(long_program.string());

    // A reader that opened the old entry keeps reading the whole old entry: the new one is a new file.
    int reader = ::open(entry().c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(write_entry(m_home, m_program.string()));
    // The buffer has 16 bytes more than the old text, so extra bytes in the open file would be
    // read too and make the comparison fail.
    std::string seen(old_text.size() + 16, '\0');
    ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
    ::close(reader);
    // pread returns -1 on failure. Mapping that to length 0 gives a plain mismatch below instead
    // of a huge size from casting a negative number.
    seen.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(seen, old_text);

    EXPECT_EQ(read_file(entry()), autostart_entry_text(m_program.string())) << "old bytes left behind";
    EXPECT_EQ(names_in(entry().parent_path()), std::vector<std::string>{"Corvane Tools.desktop"})
        << "a temporary file was left in the autostart folder";
}

TEST_F(Autostart, FailedReplaceReportsTheSystemTextAndLeavesNoTemporaryFile) {
    // A folder where the entry should be: the rename onto it fails.
    fs::create_directories(entry() / "inside");
    // Renaming a file onto a directory fails with EISDIR, whose system text is expected here.
    auto r = write_entry(m_home, m_program.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    // The one name is the blocking folder itself; a temporary file left behind would be a second
    // name.
    EXPECT_EQ(names_in(entry().parent_path()), std::vector<std::string>{"Corvane Tools.desktop"});
}

// With a regular file in the middle of the path, the system answers ENOTDIR. entry_present must
// report such a path as off as well, not only a plainly missing entry.
TEST_F(Autostart, AutostartPathThatCannotBeAFolderRejectsAndStaysOff) {
    fs::create_directories(m_home);
    std::ofstream(m_home / "autostart") << "not a folder";
    auto r = write_entry(m_home, m_program.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory");
    EXPECT_FALSE(entry_present(m_home));
}

TEST_F(Autostart, UnwritableConfigHomeRejectsWithTheSystemText) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes anywhere";
    // The config home is created first and then made read-only: mode 0555 still lets the path be
    // walked, but the autostart folder cannot be created in it.
    fs::create_directories(m_home);
    ::chmod(m_home.c_str(), 0555);
    auto r = write_entry(m_home, m_program.string());
    ::chmod(m_home.c_str(), 0755);
    // Checked only after the mode is restored, because a failed ASSERT leaves the test at once and
    // TearDown resets the mode of m_root alone.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied");
}

TEST_F(Autostart, RemovingAMissingEntrySucceedsAndAnUnremovableOneFails) {
    EXPECT_TRUE(remove_entry(m_home)) << "a missing entry is already off";
    ASSERT_TRUE(write_entry(m_home, m_program.string()));
    ASSERT_TRUE(remove_entry(m_home));
    EXPECT_FALSE(entry_present(m_home));

    // The entry was removed above, so its name is free for a folder. Unlinking a folder fails with
    // EISDIR on Linux, which must not be mistaken for an entry that is already gone.
    fs::create_directories(entry() / "inside");
    auto r = remove_entry(m_home);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
}

// Pointing XDG_CONFIG_HOME at the test folder keeps the real autostart folder of the user
// untouched. The saved program here is the test binary itself, compared with /proc/self/exe after
// both are resolved.
TEST_F(Autostart, FacilityUsesTheCurrentConfigHomeAndTheRunningProgram) {
    ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
    EXPECT_EQ(autostart_is_on(), Result<bool>(false));
    ASSERT_TRUE(autostart_turn_on());
    EXPECT_EQ(autostart_is_on(), Result<bool>(true));
    auto program = running_program_path();
    ASSERT_TRUE(program);
    EXPECT_EQ(fs::canonical(*program), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(read_file(entry()), autostart_entry_text(*program));
    ASSERT_TRUE(autostart_turn_off());
    EXPECT_EQ(autostart_is_on(), Result<bool>(false));
}

// A desktop settings tool turns an entry off by marking it, not by removing it. Such an entry used to read
// as on, and the start-up rewrite even turned it back on.
TEST_F(Autostart, HiddenOrDisabledEntryIsOffAndTurningOnWritesAFreshEnabledEntry) {
    struct Case {
        const char* fault;
        const char* text;
        // Whether the text counts as on before autostart_turn_on runs; afterwards every row must
        // be on.
        bool on;
    };
    const Case cases[] = {
        {"Hidden=true", "[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false",
         "[Desktop Entry]\nType=Application\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
        {"both marks", "[Desktop Entry]\nExec=/x\nHidden=true\nX-GNOME-Autostart-enabled=false\n", false},
        {"not a key file", "this is not a desktop entry\n", false},
        {"Hidden=false", "[Desktop Entry]\nType=Application\nExec=/x\nHidden=false\n", true},
        {"enabled", "[Desktop Entry]\nType=Application\nExec=/x\nX-GNOME-Autostart-enabled=true\n", true},
        {"no marks", "[Desktop Entry]\nType=Application\nExec=/x\n", true},
    };
    ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
    for (const auto& c : cases) {
        fs::create_directories(entry().parent_path());
        // Truncating replaces the entry that turning on wrote for the previous row, so each row
        // starts from exactly its own text.
        std::ofstream(entry(), std::ios::trunc) << c.text;
        EXPECT_EQ(entry_present(m_home), c.on) << c.fault;
        EXPECT_EQ(autostart_is_on(), Result<bool>(c.on)) << c.fault;
        ASSERT_TRUE(autostart_turn_on()) << c.fault;
        EXPECT_TRUE(entry_present(m_home)) << c.fault;
        // Holds for the rows that were already on too: turning on rewrites the entry rather than
        // keeping one whose Exec names another program.
        EXPECT_EQ(read_file(entry()), autostart_entry_text(*running_program_path())) << c.fault;
    }
}
