/*
 * Tests the staged replacement of an install tree on real files in temporary folders. Installed
 * lays down an old copy, new_tree gives the entries of a valid package, and a test may alter
 * either before it calls install_package or a single step such as swap_trees. Results are judged
 * from the disk: file contents after a success, equal snapshots after a refusal, and the names
 * beside the root for leftovers. Table cases build a fresh tree per round, so one does not start
 * from another's result.
 */
#include "update/install.h"
#include "update/testing/archive_builder.h"
#include "update/testing/temp_dir.h"
#include "update/testing/tree_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace kr::update {
namespace {

namespace fs = std::filesystem;
using testing::Compression;
using testing::make_tar;
using testing::snapshot_tree;
using testing::TarEntry;
using testing::TempDir;

// Creates missing parent folders, so a test can name a deep path at once. The default mode is
// 0600, without execute permission; callers that need a runnable program pass owner_all (0700).
void write_file(const fs::path& p, const std::string& content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, perms);
}

// An installed copy: <tmp>/app/bin/kr-desktop, VERSION, lib/corvane/libcvmedia.so, and a link.
struct Installed {
    TempDir dir;
    InstallLayout layout;
    Installed() {
        // The root is one level below the temporary folder, so staging and old trees made beside
        // it stay inside that folder, where parent_entries can see them.
        layout.root = dir.path() / "app";
        write_file(layout.root / "bin/kr-desktop", "old program", fs::perms::owner_all);
        write_file(layout.root / "VERSION", "0.1.18");
        write_file(layout.root / "corvane-capture.release", "net.velmor.corvanetools 0.1.18\n");
        write_file(layout.root / "lib/corvane/libcvmedia.so", "old media");
        fs::create_symlink("libcvmedia.so", layout.root / "lib/corvane/libcvmedia.so.1");
    }
    // Only the install root may sit in the parent folder: no staging or old trees left behind.
    [[nodiscard]] std::vector<std::string> parent_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path().filename().string());
        return out;
    }
};

// Tests pick the program as entry 1 and the marker as entry 3, so new entries belong at the end.
// Only bin has a folder entry; lib/corvane and share must come into being from the paths of their
// files. Installed has no share/readme.txt, so that file shows that the package can also add to
// the tree.
std::vector<TarEntry> new_tree(std::string prefix = "") {
    return {
        {prefix + "bin", TarEntry::Dir, "", 0755},
        {prefix + "bin/kr-desktop", TarEntry::File, "new program", 0755},
        {prefix + "VERSION", TarEntry::File, "0.2.0", 0644},
        {prefix + "corvane-capture.release", TarEntry::File, "net.velmor.corvanetools 0.2.0\n", 0644},
        {prefix + "lib/corvane/libcvmedia.so", TarEntry::File, "new media", 0644},
        {prefix + "lib/corvane/libcvmedia.so.1", TarEntry::Symlink, "libcvmedia.so", 0777},
        {prefix + "share/readme.txt", TarEntry::File, "hello", 0644},
    };
}

// Follows links, and gives an empty string for a file that cannot be opened, so a missing file
// shows up as a failed comparison and not as an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstallPackage, ReplacesTheWholeTreeAndLeavesNothingBeside) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> package;
    };
    const Case cases[] = {
        {"tar.gz", make_tar(new_tree(), Compression::Gzip)},
        {"tar.xz", make_tar(new_tree(), Compression::Xz)},
        {"./ prefixed names with a root entry",
         [] {
             auto entries = new_tree("./");
             // An entry for the root itself adds no name below the staging folder, and unpacking
             // must accept it.
             entries.insert(entries.begin(), TarEntry{"./", TarEntry::Dir, "", 0755});
             return make_tar(entries);
         }()},
    };
    for (const auto& c : cases) {
        Installed app;
        auto r = install_package(app.layout, c.package);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(read(app.layout.root / "bin/kr-desktop"), "new program") << c.name;
        EXPECT_EQ(read(app.layout.root / "VERSION"), "0.2.0") << c.name;
        // Read through the link: the package stores only a target name there, so this text can
        // come only from the new library.
        EXPECT_EQ(read(app.layout.root / "lib/corvane/libcvmedia.so.1"), "new media") << c.name;
        EXPECT_EQ(read(app.layout.root / "share/readme.txt"), "hello") << c.name;
        EXPECT_TRUE(fs::status(app.layout.root / "bin/kr-desktop").permissions() != fs::perms::none);
        EXPECT_EQ(app.parent_entries(), std::vector<std::string>{"app"}) << c.name;
    }
}

TEST(InstallPackage, RootFolderKeepsItsPermissions) {
    Installed app;
    // The swap puts a newly made folder at the root's path, so the old mode has to be carried
    // over; the package has no entry for the root that could supply it.
    fs::permissions(app.layout.root, fs::perms(0750));
    ASSERT_TRUE(install_package(app.layout, make_tar(new_tree())));
    EXPECT_EQ(fs::status(app.layout.root).permissions() & fs::perms::mask, fs::perms(0750));
}

TEST(InstallPackage, SetIdBitsFromTheArchiveAreDropped) {
    Installed app;
    auto entries = new_tree();
    // Entry 1 is the program. 04755 is the set-user-ID bit plus 0755; the mask 07777 below keeps
    // the special bits in view, so the result equals 0755 only if that bit was dropped.
    entries[1].mode = 04755;
    ASSERT_TRUE(install_package(app.layout, make_tar(entries)));
    struct stat st {};
    ASSERT_EQ(::stat((app.layout.root / "bin/kr-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Each hostile or broken package is refused and the installed tree stays byte-identical; nothing appears
// outside the install root either.
TEST(InstallPackage, UnsafeOrBrokenPackagesLeaveTheInstalledTreeUntouched) {
    // Appends to a complete valid package, so the extra entries are the only reason for a refusal.
    auto with = [](std::vector<TarEntry> extra) {
        auto entries = new_tree();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_tar(entries);
    };
    auto without_program = [] {
        auto entries = new_tree();
        entries.erase(entries.begin() + 1);
        return make_tar(entries);
    };
    auto program_not_executable = [] {
        auto entries = new_tree();
        entries[1].mode = 0644;
        return make_tar(entries);
    };
    auto program_as_link = [] {
        auto entries = new_tree();
        // Seen from bin, ../VERSION is a file inside the tree, so the link stays within bounds; it
        // is refused because the program may not be a link.
        entries[1] = TarEntry{"bin/kr-desktop", TarEntry::Symlink, "../VERSION", 0777};
        return make_tar(entries);
    };
    auto truncated = [] {
        auto p = make_tar(new_tree());
        p.resize(p.size() / 2);
        return p;
    }();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> package;
        const char* error_start;
    };
    // error_start pins the reason, so a case cannot pass through an unrelated failure. Link
    // targets count from the link's own folder: share/up with ../../evil climbs one level to the
    // root and one more out of it. In the chain, d/l1 points to the root; d/l1/.. looks like d as
    // text but, followed through d/l1, is the parent of the root. share/dir points at share itself
    // and stays inside, so there it is the file beneath the link that fails.
    const Case cases[] = {
        {"parent path", with({{"../evil", TarEntry::File, "x"}}),
         "the update package holds an unsafe entry: ../evil"},
        {"parent path inside", with({{"share/../../evil", TarEntry::File, "x"}}),
         "the update package holds an unsafe entry"},
        {"absolute path", with({{"/tmp/kr-evil", TarEntry::File, "x"}}),
         "the update package holds an unsafe entry: /tmp/kr-evil"},
        {"absolute link", with({{"share/etc", TarEntry::Symlink, "/etc"}}),
         "the update package holds an unsafe entry: share/etc"},
        {"link leaving the tree", with({{"share/up", TarEntry::Symlink, "../../evil"}}),
         "the update package holds an unsafe entry"},
        {"write through a link",
         with({{"share/dir", TarEntry::Symlink, "."}, {"share/dir/x", TarEntry::File, "x"}}),
         "could not unpack"},
        {"chain of links leaving together",
         with({{"d/l1", TarEntry::Symlink, ".."}, {"l2", TarEntry::Symlink, "d/l1/.."}}),
         "the update package holds an unsafe entry"},
        {"a loop of links", with({{"share/a", TarEntry::Symlink, "b"}, {"share/b", TarEntry::Symlink, "a"}}),
         "the update package holds an unsafe entry"},
        {"hard link", with({{"share/hard", TarEntry::Hardlink, "VERSION"}}),
         "the update package holds an unsafe entry: share/hard"},
        {"same name twice", with({{"VERSION", TarEntry::File, "again"}}), "could not unpack VERSION"},
        {"no marker", [] {
             auto entries = new_tree();
             entries.erase(entries.begin() + 3);
             return make_tar(entries);
         }(), "the update package holds no corvane-capture.release marker"},
        {"marker of another program", [] {
             auto entries = new_tree();
             entries[3].data = "org.example.other 1.0\n";
             return make_tar(entries);
         }(), "the update package holds no corvane-capture.release marker"},
        {"no program", without_program(), "the update package holds no program at bin/kr-desktop"},
        {"program not executable", program_not_executable(),
         "the update package holds no program at bin/kr-desktop"},
        {"program is a link", program_as_link(), "the update package holds no program at bin/kr-desktop"},
        {"not an archive", std::vector<std::uint8_t>(1000, 'x'), "the update package is not a valid archive"},
        {"empty", {}, "the update package is not a valid archive"},
        {"truncated", truncated, "the update package is not a valid archive"},
    };
    for (const auto& c : cases) {
        Installed app;
        auto before = snapshot_tree(app.layout.root);
        auto r = install_package(app.layout, c.package);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
        EXPECT_EQ(snapshot_tree(app.layout.root), before) << c.name;
        EXPECT_EQ(app.parent_entries(), std::vector<std::string>{"app"}) << c.name;
        // An absolute entry would land outside the temporary folder, where parent_entries cannot
        // see it. The path is fixed, so a file of that name left on the machine by anything else
        // fails these cases too.
        EXPECT_FALSE(fs::exists("/tmp/kr-evil")) << c.name;
    }
}

// A crash mid-unpack or mid-swap used to leave whole trees beside the root for good.
TEST(InstallPackage, StagingAndOldTreesLeftByACrashAreRemoved) {
    struct Case {
        const char* name;
        bool by_install; // else by the start-up sweep alone
    };
    for (const Case c : {Case{"before the next unpack", true}, Case{"at start", false}}) {
        Installed app;
        // Leftovers carry the root's name, app, between the dot and .update-, which is how the
        // sweep tells them from .other.
        write_file(app.dir.path() / ".app.update-Ab12Cd/bin/kr-desktop", "half");
        write_file(app.dir.path() / ".app.update-Xy34Zw.old/VERSION", "0.1.0");
        write_file(app.dir.path() / ".other/keep", "not ours");
        fs::create_directories(app.dir.path() / "outside");
        // The link's name matches the sweep's pattern, so the link must go, but the file in the
        // folder it points to must stay: removal may not follow it.
        fs::create_directory_symlink("outside", app.dir.path() / ".app.update-link");
        write_file(app.dir.path() / "outside/keep", "behind a link");
        if (c.by_install)
            ASSERT_TRUE(install_package(app.layout, make_tar(new_tree()))) << c.name;
        else
            remove_stale_staging(app.layout.root);
        auto names = app.parent_entries();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".other", "app", "outside"})) << c.name;
        EXPECT_EQ(read(app.dir.path() / "outside/keep"), "behind a link") << c.name;
    }
}

TEST(SwapTrees, TwoRenamesPutsTheOldTreeBackWhenTheNewOneCannotMoveIn) {
    Installed app;
    auto before = snapshot_tree(app.layout.root);
    // No folder exists at the staging path, so there is nothing to move in. The root must be back
    // under its own name with the same content, and no set-aside name may remain beside it.
    auto r = swap_trees(app.dir.path() / "missing-staging", app.layout.root, SwapMode::TwoRenames);
    ASSERT_FALSE(r);
    EXPECT_EQ(snapshot_tree(app.layout.root), before);
    EXPECT_EQ(app.parent_entries(), std::vector<std::string>{"app"});
}

TEST(SwapTrees, BothModesTradeTheTrees) {
    for (SwapMode mode : {SwapMode::Exchange, SwapMode::TwoRenames}) {
        Installed app;
        fs::path staging = app.dir.path() / ".app.update-test";
        write_file(staging / "bin/kr-desktop", "new", fs::perms::owner_all);
        auto old = swap_trees(staging, app.layout.root, mode);
        ASSERT_TRUE(old) << old.error();
        EXPECT_EQ(read(app.layout.root / "bin/kr-desktop"), "new");
        // The old tree is found through the returned path because its place depends on the mode:
        // after an exchange it lies at the staging path, after two renames under the name it was
        // moved aside to. swap_trees leaves its removal to the caller.
        EXPECT_EQ(read(*old / "bin/kr-desktop"), "old program");
    }
}

// A copy run from a shared folder such as ~/.local/bin: the folder above bin/ holds other programs' files
// and the user's data. Updating it used to swap all of it for the package.
TEST(InstallPackage, SharedFolderWithoutTheMarkerIsRefusedAndNothingChanges) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> marker;
    };
    const Case cases[] = {
        {"no marker", [](const fs::path&) {}},
        {"marker of another program",
         [](const fs::path& r) { write_file(r / "corvane-capture.release", "org.example.other 1.0\n"); }},
        {"marker is a folder", [](const fs::path& r) { fs::create_directories(r / "corvane-capture.release"); }},
        {"marker is a link",
         [](const fs::path& r) {
             // The target holds a valid marker line, so being a link is the only thing wrong with
             // this marker.
             write_file(r / "share/x", "net.velmor.corvanetools 0.1.18\n");
             fs::create_symlink("share/x", r / "corvane-capture.release");
         }},
    };
    for (const auto& c : cases) {
        TempDir home;
        fs::path local = home.path() / ".local";
        write_file(local / "bin/kr-desktop", "old program", fs::perms::owner_all);
        write_file(local / "bin/other-tool", "another program", fs::perms::owner_all);
        write_file(local / "share/net.velmor.corvanetools/settings.json", "{}");
        write_file(local / "share/other-app/data.db", "precious");
        c.marker(local);
        // Taken after the case has placed its marker, and of the whole home folder, so a staging
        // folder beside .local would show too.
        auto before = snapshot_tree(home.path());

        auto layout = install_layout_for(local / "bin/kr-desktop");
        ASSERT_FALSE(layout) << c.name;
        EXPECT_TRUE(layout.error().starts_with("updates are refused: ")) << c.name << ": " << layout.error();

        // Also when handed a layout directly (the tree could change after start).
        auto r = install_package(InstallLayout{local}, make_tar(new_tree()));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with("updates are refused: ")) << c.name << ": " << r.error();
        EXPECT_EQ(snapshot_tree(home.path()), before) << c.name;
    }
}

TEST(InstallLayoutFor, RootIsTheFolderAboveBin) {
    TempDir tree;
    fs::path root = tree.path() / "lib/corvane-capture";
    write_file(root / "bin/kr-desktop", "program", fs::perms::owner_all);
    write_file(root / "corvane-capture.release", "net.velmor.corvanetools 0.1.18\n");
    auto l = install_layout_for(root / "bin/kr-desktop");
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->root, root);
    EXPECT_EQ(l->exe_relative, "bin/kr-desktop");
    EXPECT_EQ(l->exe(), root / "bin/kr-desktop");
    // A program outside an install tree (a build folder) is never replaced.
    EXPECT_FALSE(install_layout_for("/home/me/build/kr-desktop"));
    EXPECT_FALSE(install_layout_for("kr-desktop"));
    TempDir build;
    std::ofstream(build.path() / "CMakeCache.txt") << "";
    // Unlike the two paths above, this one lies in a folder called bin, so the name rule alone
    // would let it pass.
    EXPECT_FALSE(install_layout_for(build.path() / "bin/kr-desktop"));
}

} // namespace
} // namespace kr::update
