// Which files the player and the converter accept, and the converter's rows, with a stand-in probe.
#include "video/media_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// Each row is checked against three lists, so it also shows that a subtitle is no video. "mp4" has
// no dot, ".mp4" has only a leading one, and "clip." has an empty extension: all three must fail
// everywhere. The row ending in invalid UTF-8 must be refused without trouble, and the trailing
// slash of "/m/movie.mp4/" must not hide the extension.
TEST(MediaExtension, ComparesTheLastExtensionLowerCased) {
    struct Row {
        const char* path;
        bool video, convert, subtitle;
    } rows[] = {
        {"/m/CLIP.MOV", true, true, false},
        {"/m/clip.mov", true, true, false},
        {"/m/clip.mov.txt", false, false, false},
        {"mp4", false, false, false},
        {"/m/.mp4", false, false, false},
        {"/m/x.mpeg", false, true, false},
        {"/m/x.wav", false, true, false},
        {"/m/talk.SRT", false, false, true},
        {"/m/a.b/clip", false, false, false},
        {"/m/clip.", false, false, false},
        {"/m/movie.mp4/", true, true, false},
        {"/m/x.\xff\xfe", false, false, false},
        {"", false, false, false},
        {"/", false, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(has_media_extension(r.path, kVideoExtensions), r.video) << r.path;
        EXPECT_EQ(has_media_extension(r.path, kConvertExtensions), r.convert) << r.path;
        EXPECT_EQ(has_media_extension(r.path, kSubtitleExtensions), r.subtitle) << r.path;
    }
}

// Gives each test an empty directory with real files in it, because sizes and file types come from
// stat.
class Rows : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's directory;
        // remove_all clears what a crashed run with the same id left behind.
        m_dir = fs::temp_directory_path() / ("kr-video-rows-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // Writes a file of the given length and returns its path. The content is filler, since the
    // probes in these tests never open the file.
    std::string file(const std::string& name, std::size_t bytes = 10) {
        fs::path p = m_dir / name;
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
        return p.string();
    }
    fs::path m_dir;
};

// Has sound but no picture, which is enough for a row to be accepted.
VideoInfo audio_only() {
    return {2.0, 0, 0, 0, false, true, true, ""};
}

// Covers the outcomes of probe_source: accepted, refused by extension before the probe, failed
// probe, and a probe that finds neither video nor audio. Both kinds of platform error end as
// "unreadable". The missing file has size 0 but still reaches the probe, because its extension is
// accepted.
TEST_F(Rows, EachRowHasInfoOrTheReason) {
    struct Row {
        std::string path;
        std::optional<PResult<VideoInfo>> probe; // none: the probe must not be called
        std::uint64_t size;
        std::optional<std::string> error;
    } rows[] = {
        {file("voice.m4a", 123), audio_only(), 123, std::nullopt},
        {file("CLIP.MOV", 7), VideoInfo{1, 640, 360, 30, true, false, true, "avc1"}, 7, std::nullopt},
        {file("notes.txt", 5), std::nullopt, 5, "format"},
        {file("clip.mov.txt", 5), std::nullopt, 5, "format"},
        {file("mp4", 5), std::nullopt, 5, "format"},
        {file(".mp4", 5), std::nullopt, 5, "format"},
        {file("broken.mp4", 9), PResult<VideoInfo>(std::unexpected(PlatformError::failed("unreadable"))), 9,
         "unreadable"},
        {file("nolib.mp4", 11), PResult<VideoInfo>(std::unexpected(PlatformError::unsupported("media"))), 11,
         "unreadable"},
        {file("empty.mp4", 3), VideoInfo{}, 3, "format"},
        {(m_dir / "gone.mp4").string(),
         PResult<VideoInfo>(std::unexpected(PlatformError::failed("unreadable"))), 0, "unreadable"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        int calls = 0;
        auto row = probe_source(r.path, [&](const std::string& p) {
            ++calls;
            EXPECT_EQ(p, r.path);
            return *r.probe;
        });
        // Shows that a refused extension costs no probe, and an accepted one exactly one.
        EXPECT_EQ(calls, r.probe ? 1 : 0);
        EXPECT_EQ(row.path, r.path);
        EXPECT_EQ(row.name, fs::path(r.path).filename().string());
        EXPECT_EQ(row.size, r.size);
        EXPECT_EQ(row.error, r.error);
        // Info and error exclude each other: a row has one or the other.
        EXPECT_EQ(row.info.has_value(), !r.error.has_value());
        if (row.info)
            EXPECT_EQ(*row.info, **r.probe);
    }
}

// Compares the dumped text rather than parsed values, so key order and number form count too: a
// width of 0 must appear as 0.0, while the size stays the integer 4.
TEST_F(Rows, RowJsonIsFiveKeysInOrderWithDoubles) {
    auto ok = probe_source(file("voice.m4a", 4),
                           [](const std::string&) { return PResult<VideoInfo>(audio_only()); });
    std::string path = (m_dir / "voice.m4a").string();
    EXPECT_EQ(
        convert_source_json(ok).dump(),
        R"({"path":")" + path +
            R"(","name":"voice.m4a","size":4,"info":{"duration":2.0,"width":0.0,)"
            R"("height":0.0,"fps":0.0,"hasVideo":false,"hasAudio":true,"playable":true,"codec":""},"error":null})");
    // The byte 0xFF is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD, in both
    // path and name. The file does not exist, hence size 0.
    auto bad = probe_source(std::string("/nowhere/x\xff.txt"), [](const std::string&) -> PResult<VideoInfo> {
        ADD_FAILURE() << "no probe for a refused extension";
        return VideoInfo{};
    });
    EXPECT_EQ(
        convert_source_json(bad).dump(),
        "{\"path\":\"/nowhere/x\xEF\xBF\xBD.txt\",\"name\":\"x\xEF\xBF\xBD.txt\",\"size\":0,\"info\":null,"
        "\"error\":\"format\"}");
}

TEST_F(Rows, DroppedPathsKeepTheFirstFiftyRegularFilesInOrder) {
    auto probe = [](const std::string&) { return PResult<VideoInfo>(audio_only()); };
    std::vector<std::string> paths;
    // Ten files more than the limit of fifty, so the last ten must be missing from the rows.
    for (int i = 0; i < 60; ++i)
        paths.push_back(file("f" + std::to_string(i) + ".m4a"));
    auto rows = convert_probe_rows(paths, probe);
    ASSERT_EQ(rows.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(rows[i].path, paths[i]);

    fs::create_directories(m_dir / "folder.mp4");
    // f1.m4a exists from the loop above with 10 bytes; the second link points at nothing, so stat
    // fails on it.
    fs::create_symlink(m_dir / "f1.m4a", m_dir / "link.m4a");
    fs::create_symlink(m_dir / "missing.m4a", m_dir / "dangling.m4a");
    std::vector<std::string> mixed = {(m_dir / "folder.mp4").string(),
                                      paths[3],
                                      (m_dir / "gone.mp4").string(),
                                      (m_dir / "link.m4a").string(),
                                      (m_dir / "dangling.m4a").string(),
                                      file("notes.txt"),
                                      "/dev/null"};
    rows = convert_probe_rows(mixed, probe);
    // The folder, the missing file, the dangling link and the device drop out. The regular file,
    // the good link and notes.txt stay: a wrong format still gets a row, so the user sees the
    // reason.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, paths[3]);
    EXPECT_EQ(rows[1].path, (m_dir / "link.m4a").string());
    EXPECT_EQ(rows[1].size, 10u) << "the size follows the link";
    EXPECT_EQ(rows[2].error, "format");
    EXPECT_TRUE(convert_probe_rows({}, probe).empty());
}

} // namespace
