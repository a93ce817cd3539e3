/*
 * Checks how the platform layer describes itself and finds its optional libraries. The info,
 * version, search-folder and error-text tests pass plain values to functions and compare the
 * result with fixed answers. The loader tests open shared libraries from folders under
 * KR_TESTLIB_DIR instead, and each loader is created inside its test, so an earlier look-up cannot
 * answer for a later one.
 */
#include "platform/linux/libraries.h"
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace kr;

namespace {
std::filesystem::path testlibs(const char* leaf) { return std::filesystem::path(KR_TESTLIB_DIR) / leaf; }
} // namespace

// The whole text is compared, so key order and the absence of spaces count as much as the values.
// Both libraries are passed as absent.
TEST(PlatformInfo, IsTheExactCompactReply) {
    Capabilities caps = capabilities_for("12", false, false);
    EXPECT_EQ(platform_info_json(caps).dump(),
              R"({"os":"linux","osVersion":"12","keyStyle":"pc","capabilities":{"localTranslate":false,"localOcr":true,)"
              R"("ocrLangs":["en-US","ja-JP","zh-Hans","zh-Hant"],"videoConvert":false,"longShot":true,)"
              R"("menubarDivider":false,"record":false,"recordClicks":false,"recordCamera":false}})");
}

TEST(PlatformInfo, FlagsFollowTheLibraries) {
    // Each row has at most one library present, so a flag tied to the wrong one is caught: media
    // brings convert, record, camera and clicks, the bridge only translate.
    struct Row {
        bool media, bridge;
        bool convert, record, camera, clicks, translate;
    } rows[] = {
        {false, false, false, false, false, false, false},
        {true, false, true, true, true, true, false},
        {false, true, false, false, false, false, true},
    };
    for (const auto& r : rows) {
        Capabilities c = capabilities_for("12", r.media, r.bridge);
        EXPECT_EQ(c.video_convert, r.convert);
        EXPECT_EQ(c.record, r.record);
        EXPECT_EQ(c.record_camera, r.camera);
        EXPECT_EQ(c.record_clicks, r.clicks);
        EXPECT_EQ(c.local_translate, r.translate);
        EXPECT_FALSE(c.menubar_divider) << "no tray can hide other programs' icons here";
        EXPECT_TRUE(c.local_ocr);
        EXPECT_TRUE(c.long_shot);
    }
}

TEST(PlatformInfo, OsVersionComesFromOsReleaseElseTheKernel) {
    // VERSION_ID wins when present, bare or in either kind of quotes. Otherwise the first two
    // numbers of the kernel release are used: 6.7.4-arch1-1 gives 6.7, and 5.10 stays whole.
    struct Row {
        const char* os_release;
        const char* kernel;
        const char* version;
    } rows[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "6.1.0-18-amd64", "12"},
        {"VERSION_ID=22.04\n", "6.1.0", "22.04"},
        {"VERSION_ID='39'\n", "6.1.0", "39"},
        {"NAME=Arch\n", "6.7.4-arch1-1", "6.7"},
        {"", "5.10", "5.10"},
    };
    for (const auto& r : rows) EXPECT_EQ(os_version_from(r.os_release, r.kernel), r.version) << r.os_release;
}

TEST(Libraries, AllEntryPointsOrNone) {
    // The first folder offers no library, so the search must go on to the second.
    LibraryLoader<MediaApi> full("libcvmedia.so", {testlibs("missing"), testlibs("full")});
    const MediaApi* api = full.get();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->bar_collapsed(), 0);
    char* r = api->rec_stop();
    EXPECT_STREQ(r, "{\"ok\":false,\"code\":\"idle\"}");
    // The reply was allocated inside the library, so it goes back through the library's own free
    // function.
    api->media_free(r);

    LibraryLoader<MediaApi> partial("libcvmedia.so", {testlibs("partial")});
    EXPECT_EQ(partial.get(), nullptr) << "a library lacking cv_cam_listen must not be used at all";

    LibraryLoader<BridgeApi> bridge("libcvbridge.so", {testlibs("full")});
    ASSERT_NE(bridge.get(), nullptr);
    EXPECT_EQ(bridge.get()->translate_status("en", "ja"), 2);

    LibraryLoader<MediaApi> none("libcvmedia.so", {testlibs("nowhere")});
    EXPECT_EQ(none.get(), nullptr);
}

// A search folder that cannot be looked into used to throw out of the look-up and end the program.
TEST(Libraries, AnUnusableSearchFolderCountsAsLibraryNotFound) {
    // mkdtemp replaces the X's in place, so this must be a writable array, and root can be built
    // only after the call.
    char pattern[] = "/tmp/kr-libs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_symlink(root / "loop", root / "loop"); // a folder that is a loop of links
    std::filesystem::create_directories(root / "self");
    // Here the folder itself can be read and only the library's name inside it is a loop.
    std::filesystem::create_symlink(root / "self/libcvmedia.so", root / "self/libcvmedia.so");
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> dirs;
        bool found;
    };
    const Case cases[] = {
        {"a folder that loops, then the library", {root / "loop", testlibs("full")}, true},
        {"a library name that loops, then the library", {root / "self", testlibs("full")}, true},
        {"only unusable folders", {root / "loop", root / "self"}, false},
    };
    for (const auto& c : cases) {
        LibraryLoader<MediaApi> loader("libcvmedia.so", c.dirs);
        const MediaApi* api = nullptr;
        EXPECT_NO_THROW(api = loader.get()) << c.name;
        EXPECT_EQ(api != nullptr, c.found) << c.name;
    }
    std::filesystem::remove_all(root);
}

TEST(Libraries, AreLookedForOnceEvenWhenManyThreadsAskFirst) {
    LibraryLoader<MediaApi> loader("libcvmedia.so", {testlibs("full")});
    std::vector<std::thread> threads;
    std::atomic<int> loaded{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (loader.get()) ++loaded;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loader.attempts(), 1);
    // All 16 must get the library: a thread that asks during the first look-up has to wait for its
    // result rather than see null.
    EXPECT_EQ(loaded.load(), 16);
}

// An installed copy never takes the libraries from the build folder it was made in: that folder may be gone,
// or hold other versions.
TEST(Libraries, OnlyAProgramInsideItsBuildFolderLooksThere) {
    using P = std::filesystem::path;
    const P build = "/home/ann/src/corvane/build";
    // build-run begins with the same letters as build but is another folder, so the comparison has
    // to go by whole path components. Only programs inside the build folder get its lib folder, as
    // the last entry.
    const struct {
        const char* name;
        P exe_dir;
        std::vector<P> dirs;
    } cases[] = {
        {"installed", "/home/ann/.local/lib/corvane-capture/bin",
         {"/home/ann/.local/lib/corvane-capture/lib/corvane", "/home/ann/.local/lib/corvane-capture/bin"}},
        {"beside the build folder", "/home/ann/src/corvane/build-run/bin",
         {"/home/ann/src/corvane/build-run/lib/corvane", "/home/ann/src/corvane/build-run/bin"}},
        {"the build's program", build / "bin", {build / "lib/corvane", build / "bin", build / "lib"}},
        {"a test program", build / "src/tray", {build / "src/lib/corvane", build / "src/tray", build / "lib"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library_dirs_for(c.exe_dir, build), c.dirs) << c.name;
    // Without a build folder, just the two folders derived from the program's own place remain.
    EXPECT_EQ(library_dirs_for("/opt/bin", {}), (std::vector<P>{"/opt/lib/corvane", "/opt/bin"}));
}

TEST(PlatformErrorDebugText, QuotesAndBackslashesAreEscapedInsideTheVariantName) {
    // The explicit length 5 keeps the NUL and the x after it, which a plain literal would lose. A
    // control character without a short escape becomes a code in braces, as 7 does; single quotes
    // and non-ASCII text pass unchanged.
    const struct {
        PlatformError error;
        const char* text;
    } rows[] = {
        {PlatformError::failed("window gone"), R"(Failed("window gone"))"},
        {PlatformError::no_permission("screen"), R"(NoPermission("screen"))"},
        {PlatformError::unsupported(""), R"(Unsupported(""))"},
        {PlatformError::failed(R"(say "hi")"), R"(Failed("say \"hi\""))"},
        {PlatformError::failed(R"(C:\dir\)"), R"(Failed("C:\\dir\\"))"},
        {PlatformError::failed("a\nb\tc\rd"), R"(Failed("a\nb\tc\rd"))"},
        {PlatformError::failed(std::string("nul\0x", 5)), R"(Failed("nul\0x"))"},
        {PlatformError::failed("bell\x07"), R"(Failed("bell\u{7}"))"},
        {PlatformError::failed("日本 'quote'"), R"(Failed("日本 'quote'"))"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.error.debug_text(), r.text);
}
