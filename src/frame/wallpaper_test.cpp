// The checks every found desktop picture must pass, whatever desktop named it.
#include "frame/wallpaper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kr;
namespace fs = std::filesystem;

namespace {

// The table holds the awkward names: a dot in a directory only, a leading dot that is the name's
// only one, and a trailing dot all give an empty extension.
TEST(WallpaperChecks, ExtensionIsTheLowerCasedTextAfterTheLastDotOfTheName) {
    const std::pair<const char*, const char*> rows[] = {
        {"/a/b/Sea.HEIC", "heic"}, {"/a/b/sea.tar.JPG", "jpg"}, {"/a.d/sea", ""},
        {"/a/b/.png", ""},         {"/a/b/.hidden.png", "png"}, {"/a/b/sea.", ""},
    };
    for (auto [path, ext] : rows)
        EXPECT_EQ(picture_extension(path), ext) << path;
}

TEST(WallpaperChecks, OnlyReadableRegularFilesWithAPictureExtensionPass) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kr-walls-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same id may have left behind.
    fs::remove_all(dir);
    // A directory with a picture's extension, so that only the file type check can refuse it.
    fs::create_directories(dir / "folder.png");
    // One byte of text is enough: the files that pass show that the content is not examined.
    for (const char* name : {"Sea.HEIC", "sea.jpeg", "sea", "sea.txt", ".png", "Sea.WebP"})
        std::ofstream(dir / name) << "x";
    const std::pair<const char*, bool> rows[] = {
        {"Sea.HEIC", true}, {"sea.jpeg", true}, {"Sea.WebP", true},    {"sea", false},
        {"sea.txt", false}, {".png", false},    {"folder.png", false}, {"missing.png", false},
    };
    for (auto [name, ok] : rows)
        EXPECT_EQ(usable_picture((dir / name).string()), ok) << name;
    fs::remove_all(dir);
}

TEST(WallpaperChecks, SettingValuesBecomeLocalPathsOnly) {
    // Covers percent-decoding, surrounding quotes and a trailing newline; other schemes, relative
    // paths and empty values give no path.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"file:///usr/share/a%20b.png", "/usr/share/a b.png"},
        {"'file:///x/y.jpg'", "/x/y.jpg"},
        {"/plain/path.png\n", "/plain/path.png"},
        {"https://example.invalid/a.png", std::nullopt},
        {"relative.png", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, path] : rows)
        EXPECT_EQ(path_from_setting(value), path) << value;
}

} // namespace
