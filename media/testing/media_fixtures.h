#pragma once
// Media files made at test time with the ffmpeg command-line tool (test machines only; the library and the
// program never run it). Each file is made once per folder; a failed command leaves the file missing and
// the test that needs it fails on that.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace media_fixtures {

namespace fs = std::filesystem;

inline bool run(const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y " + args + " </dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct Files {
    fs::path dir;
    fs::path m4a, silent_mp4, av_mp4, portrait_mp4, hevc_mp4, cover_mp3, truncated_mp4, text_mp4;
};

// Makes every fixture in `dir` (created when missing).
inline Files make(const fs::path& dir) {
    fs::create_directories(dir);
    Files f{dir,
            dir / "voice.m4a",
            dir / "silent.mp4",
            dir / "av.mp4",
            dir / "portrait.mp4",
            dir / "hevc.mp4",
            dir / "cover.mp3",
            dir / "truncated.mp4",
            dir / "notes.mp4"};
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    run("-f lavfi -i sine=frequency=440:duration=2 -c:a aac " + q(f.m4a));
    run("-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -c:v libx264 -preset ultrafast -pix_fmt "
        "yuv420p " +
        q(f.silent_mp4));
    run("-f lavfi -i testsrc=size=640x360:rate=30:duration=1 -f lavfi -i sine=duration=1 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
        q(f.av_mp4));
    // A phone-style portrait clip: stored 1920x1080 with a quarter-turn display matrix.
    fs::path landscape = dir / "landscape.mp4";
    run("-f lavfi -i testsrc=size=1920x1080:rate=30:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt "
        "yuv420p " +
        q(landscape));
    run("-i " + q(landscape) + " -c copy -metadata:s:v:0 rotate=90 " + q(f.portrait_mp4));
    run("-f lavfi -i testsrc=size=320x240:rate=25:duration=0.5 -c:v libx265 -preset ultrafast -tag:v hvc1 "
        "-x265-params log-level=error " +
        q(f.hevc_mp4));
    fs::path cover = dir / "cover.png";
    run("-f lavfi -i color=red:size=64x64 -frames:v 1 " + q(cover));
    run("-f lavfi -i sine=duration=1 -i " + q(cover) +
        " -map 0 -map 1 -c:a libmp3lame -c:v copy "
        "-disposition:v:0 attached_pic -id3v2_version 3 " +
        q(f.cover_mp3));
    // The index of a default MP4 comes last: cutting the file in half loses it.
    {
        std::ifstream in(f.av_mp4, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(f.truncated_mp4, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    std::ofstream(f.text_mp4) << "these are notes, not a video\n";
    return f;
}

} // namespace media_fixtures
