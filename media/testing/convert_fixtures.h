#pragma once
// Conversion test support: sources made with the ffmpeg tool, outputs read back with ffprobe and a small GIF
// reader, and a recording progress function. Test machines only.
#include "testing/media_fixtures.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace convert_fixtures {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

struct Sources {
    fs::path dir;
    fs::path av;        // 640x360, 30 fps, 2 s, H.264 + AAC
    fs::path silent;    // 320x240, 25 fps, 1 s, no sound
    fs::path hd;        // 1920x1080, 30 fps, 0.4 s, H.264 + AAC
    fs::path portrait;  // stored 1920x1080 with a quarter turn, 0.4 s
    fs::path odd;       // 1921x1080 FFV1 in Matroska, 3 frames
    fs::path wav;       // PCM sound only, 1.5 s
    fs::path long_av;   // 640x360, 30 fps, 12 s, H.264 + AAC: long enough to cancel midway
    fs::path tiny_long; // 64x48, 30 fps, 100 s, no sound
    fs::path late;      // 1 s of video inside 3 s of sound
    fs::path alien;     // a video track whose codec nothing decodes
    fs::path gif_src;   // 320x240 testsrc, 30 fps, 2 s
    fs::path long_wav;  // 8 kHz mono PCM, 300 s: seconds of encoding, long enough to cancel midway
    fs::path unreadable; // raw video whose header names a pixel size no decoder starts with
    fs::path late_sound; // 2 s of video whose 1 s of sound begins at 1 s
    fs::path damaged;    // long_av with 2,000 bytes of its media data flipped
};

inline bool ff(const std::string& args) {
    return media_fixtures::run(args);
}

inline Sources make_names(const fs::path& dir) {
    return Sources{dir,
              dir / "av.mp4",
              dir / "silent.mp4",
              dir / "hd.mp4",
              dir / "portrait.mp4",
              dir / "odd.mkv",
              dir / "voice.wav",
              dir / "long.mp4",
              dir / "tiny_long.mp4",
              dir / "late.mp4",
              dir / "alien.mkv",
              dir / "gif_src.mp4",
              dir / "long.wav",
              dir / "unreadable.avi",
              dir / "late_sound.mp4",
              dir / "damaged.mp4"};
}

// Makes every source in `dir`.
inline Sources make(const fs::path& dir) {
    fs::create_directories(dir);
    Sources s = make_names(dir);
    const std::string x264 = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    ff("-f lavfi -i testsrc=size=640x360:rate=30:duration=2 -f lavfi -i sine=frequency=440:duration=2" + x264 +
       "-c:a aac -shortest " + q(s.av));
    ff("-f lavfi -i testsrc=size=320x240:rate=25:duration=1" + x264 + q(s.silent));
    ff("-f lavfi -i testsrc=size=1920x1080:rate=30:duration=0.4 -f lavfi -i sine=duration=0.4" + x264 +
       "-c:a aac -shortest " + q(s.hd));
    fs::path landscape = dir / "landscape.mp4";
    ff("-f lavfi -i testsrc=size=1920x1080:rate=30:duration=0.4" + x264 + q(landscape));
    ff("-i " + q(landscape) + " -c copy -metadata:s:v:0 rotate=90 " + q(s.portrait));
    ff("-f lavfi -i testsrc=size=1921x1080:rate=30 -frames:v 3 -c:v ffv1 " + q(s.odd));
    ff("-f lavfi -i sine=frequency=300:duration=1.5 -c:a pcm_s16le " + q(s.wav));
    ff("-f lavfi -i sine=frequency=300:sample_rate=8000:duration=300 -c:a pcm_s16le " + q(s.long_wav));
    ff("-f lavfi -i testsrc=size=640x360:rate=30:duration=12 -f lavfi -i sine=duration=12" + x264 +
       "-c:a aac -shortest " + q(s.long_av));
    ff("-f lavfi -i testsrc=size=64x48:rate=30:duration=100" + x264 + q(s.tiny_long));
    ff("-f lavfi -i testsrc=size=160x120:rate=30:duration=1 -f lavfi -i sine=duration=3" + x264 + "-c:a aac " +
       q(s.late));
    ff("-f lavfi -i testsrc=size=320x240:rate=30:duration=2" + x264 + q(s.gif_src));
    // Matroska names its codecs in text: renaming H.264's leaves a video track nothing can decode.
    {
        fs::path known = dir / "known.mkv";
        ff("-f lavfi -i testsrc=size=160x120:rate=10:duration=0.5" + x264 + q(known));
        std::ifstream in(known, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto at = bytes.find("V_MPEG4/ISO/AVC");
        if (at != std::string::npos)
            bytes.replace(at, 15, "V_QQQQQ/ISO/QQQ");
        std::ofstream(s.alien, std::ios::binary) << bytes;
    }
    ff("-f lavfi -i testsrc=size=160x120:rate=30:duration=2 -itsoffset 1 -f lavfi -i sine=duration=1" + x264 +
       "-c:a aac " + q(s.late_sound));
    // An AVI of raw pictures with 13 bits per pixel: the file opens, its decoder refuses to start.
    {
        fs::path raw = dir / "raw.avi";
        ff("-f lavfi -i testsrc=size=32x24:rate=5:duration=0.4 -c:v rawvideo -pix_fmt bgr24 " + q(raw));
        std::ifstream in(raw, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto at = bytes.find("strf");
        if (at != std::string::npos && at + 24 <= bytes.size())
            bytes.replace(at + 22, 2, std::string("\x0d\x00", 2));
        std::ofstream(s.unreadable, std::ios::binary) << bytes;
    }
    // A copy damaged the way a bad disk or download does it: 2,000 bytes of the media data flipped, spread
    // over the middle of the file (its index at the end stays whole).
    {
        std::ifstream in(s.long_av, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto mdat = bytes.find("mdat"), moov = bytes.rfind("moov");
        if (mdat != std::string::npos && moov != std::string::npos && moov > mdat + 100000) {
            const std::size_t from = mdat + (moov - mdat) / 10, span = (moov - mdat) * 8 / 10;
            std::uint32_t seed = 12345;
            for (int i = 0; i < 2000; ++i) {
                seed = seed * 1664525u + 1013904223u;
                bytes[from + seed % span] ^= static_cast<char>(0xff);
            }
        }
        std::ofstream(s.damaged, std::ios::binary) << bytes;
    }
    return s;
}

// The sources, made once per build tree and shared by the test processes (ctest runs each case alone).
inline const Sources& shared_sources(const fs::path& root) {
    static Sources made = [&] {
        fs::create_directories(root);
        fs::path ready = root / "sources-v5";
        int fd = ::open((root / "sources.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
        if (!fs::exists(ready / "done")) {
            fs::path tmp = root / ("making-" + std::to_string(::getpid()));
            fs::remove_all(tmp);
            make(tmp);
            std::ofstream(tmp / "done") << "ok";
            fs::remove_all(ready);
            fs::rename(tmp, ready);
        }
        if (fd >= 0)
            ::close(fd);
        return make_names(ready);
    }();
    return made;
}

inline std::string capture(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p.get()))
        out += buf;
    return out;
}

// ffprobe's streams and format of a file; null when it cannot read it.
inline json probe(const fs::path& file) {
    std::string out = capture("ffprobe -v error -print_format json -show_streams -show_format " + q(file) +
                              " 2>/dev/null");
    return json::parse(out, nullptr, false);
}

inline const json* stream_of(const json& probe, const std::string& type) {
    if (!probe.contains("streams"))
        return nullptr;
    for (const auto& s : probe["streams"])
        if (s.value("codec_type", "") == type)
            return &s;
    return nullptr;
}

// The rotation ffprobe reads from a stream's display matrix; 0 without one.
inline double rotation(const json& stream) {
    if (stream.contains("side_data_list"))
        for (const auto& d : stream["side_data_list"])
            if (d.contains("rotation"))
                return d["rotation"].get<double>();
    return 0;
}

inline double seconds(const json& probe) {
    return std::stod(probe["format"].value("duration", "0"));
}

// True when the file's index comes before its media data (written for streaming).
inline bool index_first(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(1 << 16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    auto moov = head.find("moov"), mdat = head.find("mdat");
    return moov != std::string::npos && (mdat == std::string::npos || moov < mdat);
}

struct Gif {
    bool valid = false;
    int width = 0, height = 0;
    int frames = 0;
    int loop = -1; // NETSCAPE2.0 loop count; -1 without the extension
    std::vector<int> delays;
};

// Walks the GIF's blocks: screen size, images, their delays and the loop count.
inline Gif read_gif(const fs::path& file) {
    Gif g;
    std::ifstream in(file, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    auto u8 = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
    auto u16 = [&](std::size_t i) { return static_cast<int>(u8(i) | (u8(i + 1) << 8)); };
    if (b.size() < 13 || b.compare(0, 3, "GIF") != 0)
        return g;
    g.width = u16(6);
    g.height = u16(8);
    std::size_t p = 13;
    if (u8(10) & 0x80)
        p += 3u * (1u << ((u8(10) & 7) + 1));
    auto skip_blocks = [&](std::size_t at) {
        while (at < b.size() && u8(at) != 0)
            at += u8(at) + 1u;
        return at + 1;
    };
    while (p < b.size()) {
        unsigned tag = u8(p);
        if (tag == 0x3B) {
            g.valid = true;
            break;
        }
        if (tag == 0x21) {
            unsigned label = u8(p + 1);
            if (label == 0xF9)
                g.delays.push_back(u16(p + 4));
            if (label == 0xFF && b.compare(p + 3, 11, "NETSCAPE2.0") == 0)
                g.loop = u16(p + 16);
            p = skip_blocks(p + 2);
        } else if (tag == 0x2C) {
            ++g.frames;
            unsigned flags = u8(p + 9);
            p += 10;
            if (flags & 0x80)
                p += 3u * (1u << ((flags & 7) + 1));
            p = skip_blocks(p + 1); // LZW minimum code size, then the data
        } else {
            break;
        }
    }
    return g;
}

// A progress function that records every call and checks that none overlaps another.
struct Recorder {
    std::mutex lock;
    std::vector<double> values;
    std::vector<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    double cancel_at = 2; // answer 0 once a fraction reaches this
    int answer_first = 1; // the answer to the 0.0 call

    static std::int32_t call(void* ctx, double f) {
        auto* r = static_cast<Recorder*>(ctx);
        if (r->inside.fetch_add(1) != 0)
            r->overlapped = true;
        std::int32_t answer = 1;
        {
            std::lock_guard l(r->lock);
            r->values.push_back(f);
            r->threads.push_back(std::this_thread::get_id());
            if (r->values.size() == 1)
                answer = r->answer_first;
            else if (f >= r->cancel_at)
                answer = 0;
        }
        std::this_thread::yield();
        r->inside.fetch_sub(1);
        return answer;
    }
};

inline json job(const fs::path& in, const fs::path& out, const std::string& format) {
    return {{"input", in.string()},
            {"output", out.string()},
            {"format", format},
            {"height", 0},
            {"quality", "medium"},
            {"mute", false},
            {"start", 0},
            {"end", 0},
            {"gifWidth", 0},
            {"gifFps", 10}};
}

} // namespace convert_fixtures
