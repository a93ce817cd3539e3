// The launch-at-login entry: its exact text, and proof that real desktop-entry readers start exactly the
// saved program with "--autostart" whatever its path holds.
#include "commands/autostart.h"
#include "commands/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// Lines are split at real line feeds, so a line feed left unescaped in the program path would cut
// the value short and fail its row. Without an Exec line the result is empty.
std::string exec_line(const std::string& entry) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Exec="))
            return line.substr(5);
    return {};
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct ExecCase {
    // Names the defect a row guards against; it is printed when the row fails.
    const char* fault;
    std::string program;
    std::string exec; // as it stands in the file
};

// One row per quoting rule; the expected lines are written by hand from the desktop-entry rules.
const ExecCase kExecCases[] = {
    {"plain path quoted needlessly", "/usr/lib/corvane/kr-desktop",
     "/usr/lib/corvane/kr-desktop --autostart"},
    {"space splits the path", "/opt/Corvane Tools/kr-desktop",
     "\"/opt/Corvane Tools/kr-desktop\" --autostart"},
    {"percent read as a field code", "/opt/100%/kr", "/usr/bin/env /opt/100%%/kr --autostart"},
    {"%u swallowed as the URL list", "/opt/a%u b/kr", "/usr/bin/env \"/opt/a%%u b/kr\" --autostart"},
    {"double quote ends the argument", "/opt/say \"hi\"/kr", "\"/opt/say \\\\\"hi\\\\\"/kr\" --autostart"},
    {"single quote left unquoted", "/opt/it's/kr", "\"/opt/it's/kr\" --autostart"},
    {"backslash not escaped twice", "/opt/a\\b/kr", "\"/opt/a\\\\\\\\b/kr\" --autostart"},
    {"dollar and backtick expanded", "/opt/$HOME/`id`/kr", "\"/opt/\\\\$HOME/\\\\`id\\\\`/kr\" --autostart"},
    {"line feed breaks the key", "/opt/a\nb/kr", "\"/opt/a\\nb/kr\" --autostart"},
    {"tab kept raw", "/opt/a\tb/kr", "\"/opt/a\\tb/kr\" --autostart"},
    {"carriage return splits the path", "/opt/a\rb/kr", "\"/opt/a\\rb/kr\" --autostart"},
    {"semicolon unquoted", "/opt/a;b/kr", "\"/opt/a;b/kr\" --autostart"},
    {"ampersand and bar unquoted", "/opt/a&b|c/kr", "\"/opt/a&b|c/kr\" --autostart"},
    {"redirection unquoted", "/opt/<a>/kr", "\"/opt/<a>/kr\" --autostart"},
    {"tilde and hash unquoted", "/opt/~a#b/kr", "\"/opt/~a#b/kr\" --autostart"},
    {"glob characters unquoted", "/opt/a*b?/kr", "\"/opt/a*b?/kr\" --autostart"},
    {"parentheses unquoted", "/opt/kr (2)/kr", "\"/opt/kr (2)/kr\" --autostart"},
    {"harmless punctuation quoted", "/opt/a=b,c+d@e:f/kr", "/opt/a=b,c+d@e:f/kr --autostart"},
    {"non-ASCII mangled", "/opt/Ünïcode 工具/kr", "\"/opt/Ünïcode 工具/kr\" --autostart"},
};

} // namespace

// Two layers of escaping add up in the expected lines. One backslash in a path becomes two by
// argument quoting, then four because the key file doubles each. A "$" first becomes "\$" and ends
// as "\\$". A "%" is doubled by quoting alone, and also puts /usr/bin/env in front.
TEST(DesktopEntry, ExecLineFollowsTheQuotingRulesForEveryReservedCharacter) {
    for (const auto& c : kExecCases)
        EXPECT_EQ(exec_line(autostart_entry_text(c.program)), c.exec) << c.fault;
}

// Arguments are joined by single spaces, so an empty one without quotes would vanish and shift
// those after it.
TEST(DesktopEntry, EmptyArgumentIsKeptAsAQuotedEmptyArgument) {
    EXPECT_EQ(quote_exec_argument(""), "\"\"");
}

// Tested directly because exec_value cannot reach this case: an argument that starts with a space
// is quoted, so the joined value starts with a double quote.
TEST(DesktopEntry, LeadingSpaceOfAValueIsNotLostToTheReader) {
    EXPECT_EQ(escape_key_value(" x"), "\\sx");
}

TEST(DesktopEntry, EntryTextMatchesTheGoldenFileForSpacesPercentQuotesAndBackslashes) {
    std::string golden = read_file(fs::path(KR_SOURCE_DIR) / "src/commands/testdata/autostart-entry.desktop");
    // read_file gives an empty string for a file it cannot open, so this separates a missing
    // golden file from a wrong entry text.
    ASSERT_FALSE(golden.empty());
    // The path mixes a space, "%", both kinds of quotes, a backslash and "$", so the start through
    // env and both escaping layers are checked in one entry.
    EXPECT_EQ(autostart_entry_text("/opt/Corvane Tools/100% \"beta\"/it's\\here/$USER/kr-desktop"), golden);
}

// Real readers: GLib's desktop-entry code (what GNOME's session uses) launches the written entry, and a
// stand-in program records the arguments it was started with.
class EntryLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root =
            fs::temp_directory_path() / ("kr-entry-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        // The launched program learns this path from the KR_TEST_ARGV_OUT variable, which it
        // inherits from the test process.
        m_out = m_root / "argv.bin";
        ::setenv("KR_TEST_ARGV_OUT", m_out.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // A program in a folder with the given name that writes its arguments, NUL-separated.
    fs::path make_program(const std::string& folder) {
        fs::path dir = m_root / "apps" / folder;
        fs::create_directories(dir);
        fs::path program = dir / "kr-desktop";
        // The script writes to a ".part" file and renames it when complete, so the waiting loop,
        // which looks only for the final name, cannot read half the arguments. "$0" comes first,
        // so the path the program was started by is recorded as well.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$KR_TEST_ARGV_OUT.part\" && "
                                  "mv \"$KR_TEST_ARGV_OUT.part\" \"$KR_TEST_ARGV_OUT\"\n";
        // Without the execute bit the program could not be launched.
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    // Launches the entry and returns the arguments the program recorded. The old output is removed
    // first, otherwise the wait would end at once with the result of the previous folder. Failures
    // come back as a single marker text, which cannot equal the expected pair and shows up in the
    // test output.
    std::vector<std::string> launched_argv(const fs::path& entry) {
        fs::remove(m_out);
        GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
        if (!app)
            return {"<entry not loadable>"};
        GError* error = nullptr;
        bool launched = g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error);
        // Copied before g_clear_error frees the message.
        std::string message = error ? error->message : "";
        g_clear_error(&error);
        g_object_unref(app);
        if (!launched)
            return {"<launch failed: " + message + ">"};
        // The launch returns without waiting for the program, so its output is polled for: 1000
        // rounds of 10 ms, about 10 seconds. On a timeout the file is missing, the list stays
        // empty and the comparison fails.
        for (int i = 0; i < 1000 && !fs::exists(m_out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string raw = read_file(m_out);
        std::vector<std::string> argv;
        std::size_t start = 0;
        // Each argument ends with a NUL, so "a", NUL, "b", NUL gives two items, and an empty
        // argument would still be kept as an empty item.
        for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
            argv.push_back(raw.substr(start, end - start));
        return argv;
    }

    fs::path m_root;
    fs::path m_out;
};

namespace {
// Each name becomes one folder in the program path, so none may hold "/". The names with "%" also
// exercise the start through env.
const char* kAwkwardFolders[] = {
    "with space",  "100%u",       "50% off",      "say \"hi\"", "it's",
    "back\\slash", "back\\\\two", "dollar$HOME",  "tick`id`",   "semi;colon&and|bar",
    "glob*?[a]",   "paren (2)",   "tilde~hash#",  "less<more>", "tab\there",
    "new\nline",   "ret\rurn",    "Ünïcode 工具", "=equals",    "trailing\\",
};
} // namespace

TEST_F(EntryLaunch, GLibStartsExactlyTheSavedProgramWithTheAutostartArgument) {
    for (const char* folder : kAwkwardFolders) {
        fs::path program = make_program(folder);
        fs::path home = m_root / "config";
        ASSERT_TRUE(write_entry(home, program.string())) << folder;
        // The pair is the same for paths holding "%": env replaces itself with the program, so env
        // does not appear among the recorded arguments.
        EXPECT_EQ(launched_argv(autostart_entry_path(home)),
                  (std::vector<std::string>{program.string(), "--autostart"}))
            << "folder: " << folder << "\nentry:\n"
            << read_file(autostart_entry_path(home));
    }
}

// systemd's autostart generator is the other reader in use. It takes backslashes differently from the
// desktop-entry rules, so those folders are left out; every other entry must give a unit, which the generator
// writes only after it found the program the entry names.
TEST_F(EntryLaunch, SystemdAutostartGeneratorFindsTheSavedProgram) {
    const char* generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    if (!fs::exists(generator))
        GTEST_SKIP() << "no systemd autostart generator on this machine";
    for (const char* folder : kAwkwardFolders) {
        if (std::string_view(folder).find('\\') != std::string_view::npos)
            continue;
        fs::path program = make_program(folder);
        fs::path home = m_root / "config";
        // Config home and unit folders are both cleared for each folder name, so a unit found
        // below can only come from the entry just written.
        fs::remove_all(home);
        ASSERT_TRUE(write_entry(home, program.string())) << folder;
        fs::path units = m_root / "units";
        fs::remove_all(units);
        for (const char* d : {"normal", "early", "late"})
            fs::create_directories(units / d);
        std::string normal = units / "normal", early = units / "early", late = units / "late";
        // The generator takes three output folders as arguments. The spawn call wants writable
        // strings, hence the named std::string objects, which must outlive it.
        gchar* argv[] = {const_cast<gchar*>(generator), normal.data(), early.data(), late.data(), nullptr};
        // The environment given to the generator replaces the inherited one. With XDG_CONFIG_DIRS
        // pointing to a folder that does not exist, the machine's own autostart entries cannot add
        // units to the count.
        std::string env_home = "XDG_CONFIG_HOME=" + home.string();
        gchar* envp[] = {const_cast<gchar*>(env_home.c_str()),
                         const_cast<gchar*>("XDG_CONFIG_DIRS=/nonexistent"), nullptr};
        gint status = -1;
        gchar* err = nullptr;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv, envp, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                                 &err, &status, nullptr));
        std::string diagnostics = err ? err : "";
        g_free(err);
        int units_made = 0;
        // Symbolic links are skipped because is_regular_file follows them, so a link to the unit
        // would be counted as a second one.
        for (const auto& e : fs::recursive_directory_iterator(units))
            if (!e.is_symlink() && e.is_regular_file() && e.path().extension() == ".service")
                ++units_made;
        EXPECT_EQ(units_made, 1) << "folder: " << folder << "\nentry:\n"
                                 << read_file(autostart_entry_path(home)) << "\ngenerator: " << diagnostics;
    }
}
