// The recorder through the library's C exports, on a real X server and a real sound server that this test
// process starts and stops itself (so parallel tests never see each other's windows or tones).
#include "testing/record_rig.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>
#include <pulse/simple.h>
#include <pulse/error.h>

#include <array>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

namespace {

// Every frame of a recording's video as it was stored (no frame made up or dropped), in 8-bit grey, with its
// time in the file.
struct GreyFrames {
    std::vector<double> stamps;
    std::string pixels;
};
GreyFrames grey_frames(const std::filesystem::path& file) {
    GreyFrames out;
    std::istringstream in(record_rig::run("ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp_time "
                              "-of csv=p=0 " + record_rig::q(file)));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.stamps.push_back(std::stod(line));
    out.pixels = record_rig::run("ffmpeg -nostdin -v error -i " + record_rig::q(file) +
                     " -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>/dev/null");
    return out;
}
namespace fs = std::filesystem;
using nlohmann::json;
using namespace record_rig;

template <class F> F sym(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

struct Lib {
    void* handle = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
    char* (*start_)(const char*) = sym<decltype(start_)>(handle, "cv_rec_start");
    char* (*stop_)() = sym<decltype(stop_)>(handle, "cv_rec_stop");
    char* (*status_)() = sym<decltype(status_)>(handle, "cv_rec_status");
    std::int32_t (*mix)(const char*, const char*, std::int32_t) = sym<decltype(mix)>(handle, "cv_rec_mix");
    std::int32_t (*mic_status)() = sym<decltype(mic_status)>(handle, "cv_rec_mic_status");
    void (*free_)(char*) = sym<decltype(free_)>(handle, "cv_media_free");

    json take(char* reply) {
        json j = json::parse(reply, nullptr, false);
        free_(reply);
        return j;
    }
    json start(const json& request) { return take(start_(request.dump().c_str())); }
    json start_text(const char* text) { return take(start_(text)); }
    json stop() { return take(stop_()); }
    json status() { return take(status_()); }
};

Lib& lib() {
    static Lib l;
    return l;
}

json request(const fs::path& path, json overrides = json::object()) {
    json r = {{"kind", "screen"}, {"path", path.string()}, {"x", 100}, {"y", 100}, {"w", 640}, {"h", 360},
              {"sys", false},     {"mic", false},          {"clicks", false}, {"cursor", false}, {"hevc", false},
              {"fps", 30}};
    r.update(overrides);
    return r;
}

json probe(const fs::path& file) {
    return json::parse(run("ffprobe -v error -show_streams -show_format -count_packets -of json " + q(file)),
                       nullptr, false);
}

std::vector<json> streams_of(const json& p, const std::string& type) {
    std::vector<json> out;
    for (const json& s : p.value("streams", json::array()))
        if (s.value("codec_type", "") == type)
            out.push_back(s);
    return out;
}

std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".cv-"))
            out.push_back(e.path());
    return out;
}

// Keeps a few pixels of the region changing, so frames keep flowing while the rest stays one colour.
struct Ticker {
    Rig& rig;
    xcb_window_t win;
    std::atomic<bool> stop{false};
    std::thread thread;
    Ticker(Rig& r, int x, int y, std::chrono::milliseconds every = std::chrono::milliseconds(15))
        : rig(r), win(r.window(x, y, 8, 8, 0x000000)) {
        thread = std::thread([this, every] {
            for (std::uint32_t i = 0; !stop; ++i) {
                rig.set_colour(win, (i & 1) ? 0xffffff : 0x000000);
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~Ticker() {
        stop = true;
        thread.join();
    }
};

class Recording : public ::testing::Test {
protected:
    Rig rig;
    fs::path out = rig.dir / "out";
    void SetUp() override {
        ASSERT_TRUE(rig.ready()) << "Xvfb or PulseAudio did not start";
        fs::create_directories(out);
        ASSERT_TRUE(lib().handle) << dlerror();
    }
    void TearDown() override { lib().stop(); }
};

// What really passed since `from`, in seconds.
double since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// A recording's length: at least the recorded time the test waited for, at most what really passed from the
// start's call to the stop's answer less the paused time it waited for. A loaded machine oversleeps and
// answers late, which only moves the upper bound.
void expect_length(double got, double asked, double passed, double paused, double tolerance, const char* what) {
    EXPECT_GE(got, asked - tolerance) << what;
    EXPECT_LE(got, std::max(asked, passed - paused) + tolerance) << what << " (" << passed << " s passed, "
                                                                 << paused << " s of it paused)";
}

bool near(const std::uint8_t* px, std::uint32_t rgb, int tolerance = 14) {
    return std::abs(px[0] - int(rgb >> 16 & 0xff)) <= tolerance && std::abs(px[1] - int(rgb >> 8 & 0xff)) <= tolerance &&
           std::abs(px[2] - int(rgb & 0xff)) <= tolerance;
}

TEST_F(Recording, ColouredRegionLandsAtTheExactPathAsH264OfTheRuledSizeRateAndColour) {
    constexpr std::uint32_t kColour = 0x3070c0;
    rig.window(50, 50, 800, 500, kColour);
    Ticker ticker(rig, 700, 400); // inside the region, away from its centre
    rig.warp(1500, 900);          // the pointer outside the region
    fs::path file = out / "colour.mp4";
    std::ofstream(file) << "an older file of that name";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
    EXPECT_EQ(lib().status(), json({{"ok", true}, {"level", 0.0}, {"error", ""}}));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    json reply = lib().stop();
    const double passed = since(t0);
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply["path"], file.string());
    EXPECT_EQ(reply["paths"], json::array({file.string()}));
    expect_length(reply["duration"].get<double>(), 3.0, passed, 0, 0.6, "the reply's length");
    EXPECT_EQ(reply["error"], "");
    EXPECT_TRUE(leftovers(out).empty());

    json p = probe(file);
    auto video = streams_of(p, "video");
    ASSERT_EQ(video.size(), 1u) << p;
    EXPECT_EQ(video[0]["codec_name"], "h264");
    EXPECT_EQ(video[0]["width"], 640);
    EXPECT_EQ(video[0]["height"], 360);
    EXPECT_TRUE(streams_of(p, "audio").empty());
    double duration = std::stod(p["format"]["duration"].get<std::string>());
    expect_length(duration, 3.0, passed, 0, 0.6, "the file's length");
    // The ticker changes the region all the time: frames keep coming, never more than the rate asked for.
    // How close a machine gets to that rate is a figure of bench/record_bench (about 30 on an idle machine).
    double frames = std::stod(video[0]["nb_read_packets"].get<std::string>());
    std::fprintf(stderr, "%.1f frames per second\n", frames / duration);
    EXPECT_GT(frames / duration, 2.0);
    EXPECT_LE(frames / duration, 31.0);

    auto px = frame_at(file, 1.5, 640, 360);
    ASSERT_FALSE(px.empty());
    EXPECT_TRUE(near(&px[(180 * 640 + 320) * 3], kColour))
        << int(px[(180 * 640 + 320) * 3]) << "," << int(px[(180 * 640 + 320) * 3 + 1]) << ","
        << int(px[(180 * 640 + 320) * 3 + 2]);
}

TEST_F(Recording, StaticScreenLastsToTheStopAndOnlyItsChangesAreWritten) {
    rig.window(50, 50, 800, 500, 0x556677);
    rig.warp(1500, 900);
    fs::path file = out / "still.mp4";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(lib().start(request(file, {{"cursor", true}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    json reply = lib().stop();
    const double passed = since(t0);
    ASSERT_EQ(reply.value("ok", false), true);
    json p = probe(file);
    auto video = streams_of(p, "video");
    ASSERT_EQ(video.size(), 1u);
    // Nothing changed: the first frame and the same picture again at the stop, which keeps the length.
    EXPECT_LE(std::stoi(video[0]["nb_read_packets"].get<std::string>()), 3);
    EXPECT_NEAR(std::stod(p["format"]["duration"].get<std::string>()), reply["duration"].get<double>(), 0.1);
    expect_length(reply["duration"].get<double>(), 2.0, passed, 0, 0.5, "the reply's length");
}

// Is any pixel of the 16 x 16 box below-right of (x, y) far from the background?
bool marked(const std::vector<std::uint8_t>& px, int w, int x, int y, std::uint32_t background) {
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i)
            if (!near(&px[std::size_t((y + j) * w + x + i) * 3], background, 40))
                return true;
    return false;
}

TEST_F(Recording, PointerIsDrawnOnlyWhenAsked) {
    constexpr std::uint32_t kColour = 0x40a040;
    rig.window(0, 0, 1000, 700, kColour);
    Ticker ticker(rig, 620, 420);
    rig.warp(300, 250); // region pixel (200, 150)
    for (bool cursor : {true, false}) {
        fs::path file = out / (cursor ? "with.mp4" : "without.mp4");
        ASSERT_EQ(lib().start(request(file, {{"cursor", cursor}})), json({{"ok", true}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(lib().stop().value("ok", false), true);
        auto px = frame_at(file, 0.8, 640, 360);
        ASSERT_FALSE(px.empty());
        // The root cursor's hot spot sits inside its drawing: look around it.
        EXPECT_EQ(marked(px, 640, 192, 142, kColour), cursor) << "cursor " << cursor;
        EXPECT_FALSE(marked(px, 640, 400, 250, kColour)) << "far from the pointer";
    }
}

TEST_F(Recording, ClickShowsARingAfterwards) {
    constexpr std::uint32_t kColour = 0x202020;
    rig.window(0, 0, 1000, 700, kColour);
    rig.warp(300, 250);
    fs::path file = out / "click.mp4";
    ASSERT_EQ(lib().start(request(file, {{"clicks", true}, {"w", 400}, {"h", 300}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    rig.click();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(lib().stop().value("ok", false), true);
    // Every frame; some frame within the ring's life shows amber on its circle (radius 18 around 200, 150).
    std::string raw = run("ffmpeg -nostdin -v error -i " + q(file) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    std::size_t size = 400 * 300 * 3;
    ASSERT_GE(raw.size(), size);
    int ring_frames = 0, first_ring = -1;
    for (std::size_t f = 0; f + size <= raw.size(); f += size) {
        auto* px = reinterpret_cast<const std::uint8_t*>(raw.data() + f);
        const std::uint8_t* on_circle = px + (150 * 400 + 218) * 3;
        if (on_circle[0] > 120 && on_circle[1] > 80 && on_circle[2] < 60) {
            ++ring_frames;
            if (first_ring < 0)
                first_ring = int(f / size);
        }
    }
    EXPECT_GT(ring_frames, 0);
    EXPECT_GT(first_ring, 0) << "no ring before the click";
}

bool has_box(const fs::path& file, const char* box) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return bytes.find(box) != std::string::npos;
}

std::size_t box_at(const fs::path& file, const char* box) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return bytes.find(box);
}

// Powers of the two test tones over [from, to) seconds of the first audio stream.
std::pair<double, double> tones(const std::vector<float>& s, double from, double to) {
    std::size_t a = std::size_t(from * 48000), b = std::min(s.size(), std::size_t(to * 48000));
    if (a >= b)
        return {0, 0};
    return {tone_power(s.data() + a, b - a, 880), tone_power(s.data() + a, b - a, 440)};
}

TEST_F(Recording, SystemSoundAndMicrophoneBecomeOneTrackHoldingBothTones) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    rig.play_tone(880, "kr_speakers");
    rig.play_tone(440, "kr_mic");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::path file = out / "both.mp4";
    ASSERT_EQ(lib().start(request(file, {{"sys", true}, {"mic", true}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    json reply = lib().stop();
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_TRUE(leftovers(out).empty());
    json p = probe(file);
    auto audio = streams_of(p, "audio");
    ASSERT_EQ(audio.size(), 1u) << p;
    EXPECT_EQ(audio[0]["codec_name"], "aac");
    EXPECT_EQ(audio[0]["channels"], 2);
    EXPECT_EQ(audio[0]["sample_rate"], "48000");
    EXPECT_EQ(streams_of(p, "video").size(), 1u);
    EXPECT_LT(box_at(file, "moov"), box_at(file, "mdat")) << "index first";
    // Over the whole recording: a starved test server renders with gaps, which the recorder keeps as gaps.
    auto s = audio_of(file);
    auto [high, low] = tones(s, 0.2, double(s.size()) / 48000 - 0.1);
    auto [off, unused] = std::pair{tone_power(s.data() + 9600, s.size() - 14400, 1500), 0};
    (void)unused;
    EXPECT_GT(high, 1e-5) << "880 Hz from the system sound";
    EXPECT_GT(low, 1e-5) << "440 Hz from the microphone";
    EXPECT_GT(std::min(high, low), 30 * off);
}

TEST_F(Recording, SystemSoundAloneIsMovedUnchanged) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    rig.play_tone(880, "kr_speakers");
    fs::path file = out / "sys.mp4";
    ASSERT_EQ(lib().start(request(file, {{"sys", true}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_EQ(lib().stop().value("ok", false), true);
    json p = probe(file);
    auto audio = streams_of(p, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["channels"], 2);
    EXPECT_TRUE(has_box(file, "moof")) << "still the fragmented recording, not a remux";
    auto [high, low] = tones(audio_of(file), 0.3, 1.5);
    EXPECT_GT(high, 1e-5);
    EXPECT_LT(low, high / 100);
}

TEST_F(Recording, AudioOnlyRecordingIsAnM4aWithOneMixedTrack) {
    rig.play_tone(880, "kr_speakers");
    rig.play_tone(440, "kr_mic");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::path file = out / "voice.m4a";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(lib().start(request(file, {{"kind", "audio"}, {"sys", true}, {"mic", true}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    json reply = lib().stop();
    const double passed = since(t0);
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    json p = probe(file);
    EXPECT_TRUE(streams_of(p, "video").empty());
    ASSERT_EQ(streams_of(p, "audio").size(), 1u);
    EXPECT_NE(p["format"]["format_name"].get<std::string>().find("m4a"), std::string::npos);
    // From the first sound heard, which may precede the start's answer by the server's latency.
    double duration = std::stod(p["format"]["duration"].get<std::string>());
    EXPECT_GE(duration, 1.8);
    EXPECT_LE(duration, std::max(2.0, passed) + 1.2);
    auto s = audio_of(file);
    auto [high, low] = tones(s, 0.2, double(s.size()) / 48000 - 0.1);
    EXPECT_GT(high, 1e-5);
    EXPECT_GT(low, 1e-5);
}

// While a stop mixes, the status says the recording is finishing and how far the mix is (made slow by a test
// hook); a plain stop and the time after a stop say nothing of it.
// A sound reader kept waiting gets the server's queued sound late, in a burst; a stream placed again meanwhile
// must go on from where its sound was heard, so each track lasts as long as the recording, not longer.
TEST_F(Recording, SoundReaderKeptWaitingLastsNoLongerThanTheRecording) {
    rig.play_tone(880, "kr_speakers");
    rig.play_tone(440, "kr_mic");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setenv("KR_TEST_REC_SOUND_STALL_MS", "1000", 1);
    setenv("KR_TEST_REC_SOUND_STALL_EVERY", "800", 1);
    fs::path file = out / "stalled.m4a";
    const auto t0 = std::chrono::steady_clock::now();
    json started = lib().start(request(file, {{"kind", "audio"}, {"sys", true}, {"mic", true}}));
    // The wait comes about 4 s in; the stop comes well after it is over, or the sound still queued at the stop
    // (not what is tested here) would be missing from the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    json reply = lib().stop();
    const double passed = since(t0);
    unsetenv("KR_TEST_REC_SOUND_STALL_MS");
    unsetenv("KR_TEST_REC_SOUND_STALL_EVERY");
    ASSERT_EQ(started, json({{"ok", true}}));
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    json p = probe(file);
    ASSERT_EQ(streams_of(p, "audio").size(), 1u);
    double duration = std::stod(p["format"]["duration"].get<std::string>());
    std::fprintf(stderr, "%.2f s of sound in %.2f s\n", duration, passed);
    EXPECT_GE(duration, 4.0);
    EXPECT_LE(duration, passed + 0.5) << "more sound than time passed";
    // The sound queued over the wait is kept at its time, not put after a stretch of silence.
    auto [high, low] = tones(audio_of(file), duration - 1.5, duration - 0.3);
    EXPECT_GT(high, 1e-5) << "880 Hz up to the end";
    EXPECT_GT(low, 1e-5) << "440 Hz up to the end";
}

TEST_F(Recording, StatusTellsTheStopsMixProgress) {
    rig.play_tone(880, "kr_speakers");
    rig.play_tone(440, "kr_mic");
    fs::path file = out / "slow.m4a";
    ASSERT_EQ(lib().start(request(file, {{"kind", "audio"}, {"sys", true}, {"mic", true}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    setenv("KR_TEST_REC_MIX_MS", "30", 1);
    std::atomic<bool> stopped{false};
    json reply;
    std::thread stopper([&] {
        reply = lib().stop();
        stopped = true;
    });
    std::vector<json> seen;
    while (!stopped) {
        json st = lib().status();
        if (seen.empty() || st != seen.back())
            seen.push_back(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopper.join();
    unsetenv("KR_TEST_REC_MIX_MS");
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(lib().status(), json({{"ok", false}})) << "nothing is finishing after the stop";
    std::vector<double> shares;
    for (const json& st : seen) {
        if (st.contains("level"))
            continue; // read before the stop took the recorder
        EXPECT_EQ(st.value("ok", true), false) << st;
        if (st.contains("finishing"))
            EXPECT_EQ(st["finishing"], true) << st;
        if (st.contains("progress"))
            shares.push_back(st["progress"].get<double>());
    }
    ASSERT_GE(shares.size(), 3u) << json(seen).dump();
    for (std::size_t i = 1; i < shares.size(); ++i)
        EXPECT_GE(shares[i], shares[i - 1]);
    EXPECT_GE(shares.front(), 0.0);
    EXPECT_LE(shares.back(), 1.0);
    EXPECT_GT(shares.back(), shares.front());
}

TEST_F(Recording, MixCopiesVideoPacketsAndAlignsTracksByTimestamp) {
    fs::path src = out / "two.mp4", dst = out / "mixed.mp4";
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=3 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
        "-itsoffset 1.5 -f lavfi -i sine=frequency=880:sample_rate=48000:duration=1.5 "
        "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac " + q(src));
    ASSERT_TRUE(fs::exists(src));
    ASSERT_EQ(lib().mix(src.c_str(), dst.c_str(), 0), 1);
    EXPECT_TRUE(leftovers(out).empty());
    json p = probe(dst);
    ASSERT_EQ(streams_of(p, "audio").size(), 1u);
    auto hashes = [](const fs::path& f) {
        std::string lines = run("ffmpeg -nostdin -v error -i " + q(f) + " -map 0:v -c copy -f framemd5 - 2>/dev/null");
        std::vector<std::string> h;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                h.push_back(line.substr(line.rfind(',') + 1));
        return h;
    };
    auto before = hashes(src), after = hashes(dst);
    EXPECT_EQ(before.size(), 90u);
    EXPECT_EQ(before, after) << "video packets copied, not re-encoded";
    auto s = audio_of(dst);
    auto [early880, early440] = tones(s, 0.3, 1.3);
    auto [late880, late440] = tones(s, 1.7, 2.8);
    EXPECT_GT(early440, 1e-3);
    EXPECT_LT(early880, early440 / 100) << "the late track was not moved to the start";
    EXPECT_GT(late880, 1e-3);
    EXPECT_GT(late440, 1e-3);
}

TEST_F(Recording, RepliesForEveryRefusal) {
    EXPECT_EQ(lib().start_text(nullptr), json({{"ok", false}, {"code", "badJob"}}));
    json no_fps = request(out / "x.mp4");
    no_fps.erase("fps");
    EXPECT_EQ(lib().start(no_fps), json({{"ok", false}, {"code", "badJob"}}));
    EXPECT_EQ(lib().stop(), json({{"ok", false}, {"code", "idle"}}));
    EXPECT_EQ(lib().status(), json({{"ok", false}}));
    json missing_folder = lib().start(request(out / "no" / "such" / "folder.mp4"));
    EXPECT_EQ(missing_folder.value("ok", true), false);
    EXPECT_TRUE(missing_folder.value("code", "").starts_with("failed: ")) << missing_folder;
    EXPECT_EQ(lib().status(), json({{"ok", false}}));

    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    fs::path bare = out / "bare";
    ASSERT_EQ(lib().start(request(bare)), json({{"ok", true}}));
    EXPECT_EQ(lib().start(request(out / "other.mp4")), json({{"ok", false}, {"code", "busy"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    json reply = lib().stop();
    EXPECT_EQ(reply.value("ok", false), true) << "the running recording was untouched by busy";
    EXPECT_EQ(reply["path"], bare.string());
    EXPECT_EQ(streams_of(probe(bare), "video").size(), 1u);
    EXPECT_FALSE(fs::exists(out / "other.mp4"));
    EXPECT_EQ(lib().stop(), json({{"ok", false}, {"code", "idle"}})) << "second stop";

    EXPECT_EQ(lib().mix(bare.c_str(), (out / "m.mp4").c_str(), 0), 0) << "no audio to mix";
    EXPECT_FALSE(fs::exists(out / "m.mp4"));
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_EQ(lib().mic_status(), 1);
}

TEST_F(Recording, SoundServerMissingGivesNoMicOrFailed) {
    setenv("PULSE_SERVER", ("unix:" + (rig.dir / "nowhere").string()).c_str(), 1);
    EXPECT_EQ(lib().mic_status(), 0);
    EXPECT_EQ(lib().start(request(out / "a.mp4", {{"mic", true}})), json({{"ok", false}, {"code", "noMic"}}));
    EXPECT_EQ(lib().start(request(out / "b.mp4", {{"sys", true}})),
              json({{"ok", false}, {"code", "failed: no sound server"}}));
    EXPECT_EQ(lib().status(), json({{"ok", false}})) << "a failed start leaves no recorder";
    setenv("PULSE_SERVER", rig.pulse_server.c_str(), 1);
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_FALSE(fs::exists(out / "a.mp4"));
}

TEST_F(Recording, UnreadableDisplayGivesNoScreen) {
    std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":987", 1);
    EXPECT_EQ(lib().start(request(out / "a.mp4")), json({{"ok", false}, {"code", "noScreen"}}));
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_TRUE(leftovers(out).empty());
}

TEST_F(Recording, StopBeforeAnySampleIsEmptyAndLeavesNoTemporary) {
    // A suspended source delivers nothing: the audio-only recording never begins.
    ASSERT_EQ(std::system("pactl suspend-sink kr_mic 1"), 0);
    fs::path file = out / "nothing.m4a";
    ASSERT_EQ(lib().start(request(file, {{"kind", "audio"}, {"mic", true}})), json({{"ok", true}}));
    EXPECT_FALSE(leftovers(out).empty()) << "the temporary file exists while recording";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(lib().stop(), json({{"ok", false}, {"code", "empty"}}));
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(lib().stop(), json({{"ok", false}, {"code", "idle"}}));
}

TEST_F(Recording, StopArrivingDuringStartUndoesTheStart) {
    // A suspended source keeps the audio-only start waiting for sound; the stop arrives meanwhile.
    ASSERT_EQ(std::system("pactl suspend-sink kr_mic 1"), 0);
    // A first thread, so that a sanitizer's helper thread (started with the first thread) is counted before.
    std::thread([] {}).join();
    std::size_t threads_before = std::distance(fs::directory_iterator("/proc/self/task"), {});
    fs::path file = out / "raced.m4a";
    json started;
    std::thread starter([&] { started = lib().start(request(file, {{"kind", "audio"}, {"mic", true}})); });
    ASSERT_TRUE(poll_until([] { return lib().status().value("ok", false); }));
    json stopped = lib().stop();
    starter.join();
    EXPECT_EQ(started, json({{"ok", false}, {"code", "failed: stopped"}}));
    EXPECT_EQ(stopped, json({{"ok", false}, {"code", "empty"}}));
    EXPECT_EQ(lib().status(), json({{"ok", false}}));
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_TRUE(poll_until([&] {
        return std::size_t(std::distance(fs::directory_iterator("/proc/self/task"), {})) <= threads_before;
    })) << "the sound thread the start began is gone";
}

TEST_F(Recording, FinishedFileThatCannotBeMovedIsReportedNotClaimed) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    fs::path blocked = out / "taken.mp4"; // a folder with content sits at the destination
    fs::create_directories(blocked / "inside");
    ASSERT_EQ(lib().start(request(blocked)), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    json reply = lib().stop();
    EXPECT_EQ(reply.value("ok", true), false) << reply;
    EXPECT_EQ(reply.value("code", ""), "write");
    EXPECT_TRUE(reply.value("detail", "").starts_with("move: ")) << reply;
    auto kept = leftovers(out);
    ASSERT_EQ(kept.size(), 1u) << "the recording stays in its temporary file for recovery";
    EXPECT_TRUE(kept[0].filename().string().starts_with(".cv-rec-"));
    EXPECT_EQ(streams_of(probe(kept[0]), "video").size(), 1u);
}

TEST_F(Recording, FailedMixLeavesTheDestinationAndNoHalfFile) {
    fs::path src = out / "av.mp4", dst = out / "keep.mp4";
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
        "-f lavfi -i sine=duration=1 -c:v libx264 -preset ultrafast -c:a aac " + q(src));
    std::ofstream(dst) << "what was there";
    std::ofstream(out / "notes.mp4") << "not a video";
    struct Row {
        const char* name;
        fs::path source, destination;
    } rows[] = {
        {"unreadable source", out / "notes.mp4", dst},
        {"missing source", out / "none.mp4", dst},
        {"destination folder missing", src, out / "no" / "such.mp4"},
        {"empty paths", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(lib().mix(r.source.c_str(), r.destination.c_str(), 0), 0) << r.name;
        EXPECT_TRUE(leftovers(out).empty()) << r.name;
        std::ifstream in(dst);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "what was there") << r.name;
    }
    EXPECT_EQ(lib().mix(src.c_str(), dst.c_str(), 0), 1);
    EXPECT_EQ(streams_of(probe(dst), "audio").size(), 1u);
    EXPECT_TRUE(leftovers(out).empty());
}

TEST_F(Recording, RecordingSurvivesItsDisplayGoingAway) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    fs::path file = out / "lost.mp4";
    ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ticker.stop = true;
    stop_pid(rig.xvfb);
    EXPECT_TRUE(poll_until([] { return lib().status().value("error", "") == "stopped"; }));
    json reply = lib().stop();
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply.value("error", ""), "stopped");
    EXPECT_EQ(streams_of(probe(file), "video").size(), 1u);
}

TEST_F(Recording, ScaleTwoTakesPointsAsPixelsAndHevcIsTaggedHvc1) {
    constexpr std::uint32_t kColour = 0xc03030;
    rig.window(0, 0, 1200, 800, kColour);
    Ticker ticker(rig, 700, 450);
    setenv("GDK_SCALE", "2", 1);
    fs::path file = out / "scaled.mp4";
    json reply = lib().start(request(file, {{"x", 50}, {"y", 50}, {"w", 320}, {"h", 180}, {"hevc", true}}));
    unsetenv("GDK_SCALE");
    ASSERT_EQ(reply, json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(lib().stop().value("ok", false), true);
    auto video = streams_of(probe(file), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]["codec_name"], "hevc");
    EXPECT_EQ(video[0]["codec_tag_string"], "hvc1");
    EXPECT_EQ(video[0]["width"], 640);
    EXPECT_EQ(video[0]["height"], 360);
    auto px = frame_at(file, 0.5, 640, 360);
    ASSERT_FALSE(px.empty());
    EXPECT_TRUE(near(&px[(180 * 640 + 320) * 3], kColour));
}

// A test client that flashes a square and beeps into the speakers together, `count` times: the beep is
// written into a stream and the square drawn when the server says the beep is heard. On a loaded machine
// the drawing thread wakes late and the X server draws later still: `late` holds by how much the server drew
// each flash after its beep's moment, so that neither delay is counted against the recorder. The X server
// stamps its events with CLOCK_MONOTONIC in milliseconds, the clock of `heard`.
struct FlashAndBeep {
    Rig& rig;
    xcb_window_t square;
    xcb_connection_t* drawer; // its own: the server's time of each flash comes back as an event
    xcb_atom_t mark = XCB_NONE;
    std::mutex drawing;
    std::vector<double> late; // seconds
    FlashAndBeep(Rig& r, int x, int y) : rig(r), square(r.window(x, y, 60, 60, 0x000000)) {
        drawer = xcb_connect(nullptr, nullptr);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(drawer, square, XCB_CW_EVENT_MASK, &mask);
        const char name[] = "KR_FLASH";
        if (auto* a = xcb_intern_atom_reply(drawer, xcb_intern_atom(drawer, 0, sizeof name - 1, name), nullptr)) {
            mark = a->atom;
            std::free(a);
        }
    }
    ~FlashAndBeep() { xcb_disconnect(drawer); }

    // Turns the square white; the server's time (ms) of the drawing, read from the property change sent
    // right behind it.
    std::optional<std::uint32_t> flash_on() {
        std::lock_guard g(drawing);
        const std::uint32_t white = 0xffffff;
        xcb_change_window_attributes(drawer, square, XCB_CW_BACK_PIXEL, &white);
        xcb_clear_area(drawer, 0, square, 0, 0, 0, 0);
        xcb_change_property(drawer, XCB_PROP_MODE_REPLACE, square, mark, XCB_ATOM_INTEGER, 32, 0, nullptr);
        xcb_flush(drawer);
        while (xcb_generic_event_t* ev = xcb_wait_for_event(drawer)) {
            const bool ours = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                              reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == mark;
            const std::uint32_t time = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
            std::free(ev);
            if (ours)
                return time;
        }
        return std::nullopt;
    }

    void run(int count) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        // 100 ms of buffer: a client starved for longer than its buffer underruns, and the server then plays
        // the rest later than the latency it reported.
        pa_buffer_attr attr{std::uint32_t(-1), 48000 * 4 / 10, std::uint32_t(-1), std::uint32_t(-1),
                            std::uint32_t(-1)};
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "flash-and-beep", PA_STREAM_PLAYBACK, "kr_speakers", "beeps", &spec,
                                     nullptr, &attr, &err);
        ASSERT_TRUE(s) << pa_strerror(err);
        constexpr int kChunk = 480; // 10 ms
        std::vector<float> silence(kChunk, 0.0f), beep(kChunk * 10);
        for (std::size_t i = 0; i < beep.size(); ++i)
            beep[i] = 0.5f * float(std::sin(2 * 3.14159265358979 * 1000 * double(i) / 48000));
        std::vector<std::thread> flashes;
        late.assign(std::size_t(count), 0.0);
        // Until the stream has played a while its latency reads are estimates: a second of silence first.
        for (int k = 0; k < 100; ++k)
            pa_simple_write(s, silence.data(), silence.size() * 4, &err);
        for (int n = 0; n < count; ++n) {
            for (int k = 0; k < 50; ++k) // 500 ms of silence between beeps
                pa_simple_write(s, silence.data(), silence.size() * 4, &err);
            pa_simple_write(s, beep.data(), beep.size() * 4, &err);
            // Asked after the write: a client starved between the two calls could let the buffer run dry, and
            // the beep would then play later than a latency read before it says. Its start is heard one beep
            // before the end of what was written.
            pa_usec_t latency = pa_simple_get_latency(s, &err);
            auto heard = std::chrono::steady_clock::now() + std::chrono::microseconds(latency) -
                         std::chrono::milliseconds(beep.size() * 1000 / 48000);
            flashes.emplace_back([this, heard, n] {
                std::this_thread::sleep_until(heard);
                const auto heard_ms = std::uint32_t(
                    std::chrono::duration_cast<std::chrono::milliseconds>(heard.time_since_epoch()).count());
                const auto drawn_ms = flash_on();
                // Unsigned difference: the server's time wraps with 32 bits like ours.
                late[std::size_t(n)] = drawn_ms ? double(std::int32_t(*drawn_ms - heard_ms)) / 1000 : 1e9;
                // Long enough to be seen by a grab thread the loaded machine keeps waiting for a while.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                rig.set_colour(square, 0x000000);
            });
        }
        for (int k = 0; k < 50; ++k)
            pa_simple_write(s, silence.data(), silence.size() * 4, &err);
        pa_simple_drain(s, &err);
        pa_simple_free(s);
        for (auto& t : flashes)
            t.join();
    }
};

TEST_F(Recording, BeepsStayWithTheirFlashes) {
    rig.window(0, 0, 600, 400, 0x000000);
    FlashAndBeep client(rig, 100, 100);
    fs::path file = out / "sync.mp4";
    ASSERT_EQ(lib().start(request(file, {{"x", 50}, {"y", 50}, {"w", 160}, {"h", 120}, {"sys", true}, {"fps", 60}})),
              json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.run(8);
    ASSERT_EQ(lib().stop().value("ok", false), true);

    // Flash onsets: frames where the square's centre turns white.
    const auto [stamps, raw] = grey_frames(file);
    const std::size_t size = 160 * 120;
    ASSERT_EQ(raw.size(), stamps.size() * size);
    std::vector<double> flashes;
    bool lit = false;
    for (std::size_t f = 0; f < stamps.size(); ++f) {
        bool now = std::uint8_t(raw[f * size + 80 * 160 + 80]) > 128; // square centre (130, 130) - (50, 50)
        if (now && !lit)
            flashes.push_back(stamps[f]);
        lit = now;
    }
    // Beep onsets: the first 2 ms window above a quarter of the beep's level after a quiet stretch.
    auto sound = audio_of(file);
    std::vector<double> beeps;
    double quiet_until = 0;
    for (std::size_t i = 0; i + 96 <= sound.size(); i += 96) {
        double peak = 0;
        for (std::size_t j = i; j < i + 96; ++j)
            peak = std::max(peak, double(std::abs(sound[j])));
        double t = double(i) / 48000;
        if (peak > 0.12 && t >= quiet_until) {
            beeps.push_back(t);
            quiet_until = t + 0.3;
        }
    }
    auto list = [](const std::vector<double>& v) {
        std::string out;
        for (double t : v)
            out += std::to_string(t) + " ";
        return out;
    };
    ASSERT_EQ(flashes.size(), 8u) << list(flashes);
    ASSERT_EQ(beeps.size(), 8u) << list(beeps);
    for (double l : client.late) // the server drew before the beep's moment: its clock is not ours
        ASSERT_GE(l, -0.005) << "the X server's time is not CLOCK_MONOTONIC in ms";
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 8; ++i) {
        double offset = beeps[i] - (flashes[i] - client.late[std::size_t(i)]);
        EXPECT_LE(std::abs(offset), 0.100) << "beep " << i << " is " << offset * 1000 << " ms from its flash";
        std::fprintf(stderr, "beep %d offset %.1f ms (flash drawn %.1f ms late)\n", i, offset * 1000,
                     client.late[std::size_t(i)] * 1000);
        lo = std::min(lo, offset);
        hi = std::max(hi, offset);
    }
    EXPECT_LE(hi - lo, 0.040) << "offsets from " << lo * 1000 << " to " << hi * 1000 << " ms";
    std::fprintf(stderr, "sync offsets %.1f .. %.1f ms\n", lo * 1000, hi * 1000);
}

// A test client that steps three squares through five grey levels each (step n shows the digits of n in base
// 5), on its own connection, and keeps the X server's time (ms, CLOCK_MONOTONIC) of each step's drawing.
struct Stepper {
    static constexpr int kSquares = 3, kSide = 40, kGap = 10;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::array<xcb_window_t, kSquares> squares{};
    std::vector<std::uint32_t> drawn; // server ms of each step, from the property change sent behind it

    static std::uint32_t level(int digit) { return std::uint32_t(std::min(255, digit * 64)) * 0x010101; }
    static int digit_of(std::uint8_t grey) { return std::clamp((grey + 32) / 64, 0, 4); }

    Stepper(int x, int y) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        for (int k = 0; k < kSquares; ++k) {
            squares[std::size_t(k)] = xcb_generate_id(c);
            const std::uint32_t values[] = {0, 1, XCB_EVENT_MASK_PROPERTY_CHANGE};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, squares[std::size_t(k)], screen->root,
                              std::int16_t(x + k * (kSide + kGap)), std::int16_t(y), kSide, kSide, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
            xcb_map_window(c, squares[std::size_t(k)]);
        }
        step(0);
    }
    ~Stepper() { xcb_disconnect(c); }

    // False when the server's time of the drawing did not come back.
    bool step(int n) {
        for (int k = 0, rest = n; k < kSquares; ++k, rest /= 5) {
            const std::uint32_t grey = level(rest % 5);
            xcb_change_window_attributes(c, squares[std::size_t(k)], XCB_CW_BACK_PIXEL, &grey);
            xcb_clear_area(c, 0, squares[std::size_t(k)], 0, 0, 0, 0);
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, squares[0], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
            const std::uint8_t type = ev->response_type & 0x7f;
            const std::uint32_t time = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
            std::free(ev);
            if (type == 0) // an error: no notify will come
                return false;
            if (type == XCB_PROPERTY_NOTIFY) {
                drawn.push_back(time);
                return true;
            }
        }
        return false;
    }
};

// Records a screen that steps every `step_ms` (`steps` steps, at most 125: every step the three squares can
// show) with the test hooks `hooks` set (name, value), and checks that each frame is stamped when the screen
// showed what it holds, to within `within_ms`; with `at_drawing`, also that each step's first frame is stamped when
// the step was drawn.
void expect_frames_stamped_when_read(Rig& rig, const fs::path& file,
                                     const std::vector<std::pair<const char*, const char*>>& hooks,
                                     int step_ms = 50, int steps = 125, bool at_drawing = false,
                                     double within_ms = 2.0) {
    rig.window(0, 0, 600, 400, 0x000000);
    Stepper stepper(60, 70);
    ASSERT_EQ(stepper.drawn.size(), 1u);
    for (const auto& [name, value] : hooks)
        setenv(name, value, 1);
    const json started = lib().start(request(file, {{"x", 50}, {"y", 50}, {"w", 160}, {"h", 120}}));
    ASSERT_EQ(started, json({{"ok", true}}));
    const int kSteps = std::min(steps, 125);
    for (int n = 1; n < kSteps; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        ASSERT_TRUE(stepper.step(n)) << "step " << n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the last step is read too
    ASSERT_EQ(lib().stop().value("ok", false), true);
    for (const auto& hook : hooks)
        unsetenv(hook.first);

    const auto [stamps, raw] = grey_frames(file);
    const std::size_t size = 160 * 120;
    ASSERT_EQ(raw.size(), stamps.size() * size);
    // A frame showing step n was read while the screen showed it: between its drawing and the next step's. With
    // the file's time 0 at an unknown host time h, each frame bounds h; stamps true to the reads leave some h
    // within every bound (the server's times are whole ms).
    const double ms = 1e-3;
    double lo = -1e18, hi = 1e18;
    std::size_t lo_frame = 0, hi_frame = 0, used = 0;
    std::vector<int> shown;
    // Per step after the first, its first frame's stamp less the step's drawing (the first frame takes its read).
    std::map<int, double> after_drawing;
    for (std::size_t f = 0; f < stamps.size(); ++f) {
        int n = 0;
        for (int k = Stepper::kSquares - 1; k >= 0; --k) {
            const int cx = 10 + k * (Stepper::kSide + Stepper::kGap) + Stepper::kSide / 2, cy = 20 + Stepper::kSide / 2;
            n = n * 5 + Stepper::digit_of(std::uint8_t(raw[f * size + std::size_t(cy) * 160 + std::size_t(cx)]));
        }
        shown.push_back(n);
        if (n >= kSteps)
            continue;
        ++used;
        const double from = stepper.drawn[std::size_t(n)] * ms - stamps[f];
        if (from > lo) {
            lo = from;
            lo_frame = f;
        }
        // A frame that repeats the one before (a fragment's close holds the last picture up to its own time)
        // claims only that the step had been drawn, not that the next one was not yet.
        const bool held = f > 0 && shown[f - 1] == n;
        if (f > 0 && n > 0 && !held && !after_drawing.contains(n))
            after_drawing[n] = stamps[f] - stepper.drawn[std::size_t(n)] * ms;
        if (n + 1 < kSteps && !held) {
            const double to = stepper.drawn[std::size_t(n + 1)] * ms - stamps[f];
            if (to < hi) {
                hi = to;
                hi_frame = f;
            }
        }
    }
    // A loaded machine keeps fewer frames; a third of the reads waited, so these still hold many of them.
    ASSERT_GE(used, std::size_t(kSteps) * 9 / 25) << "frames of the steps in the file";
    std::set<int> distinct(shown.begin(), shown.end());
    ASSERT_GE(distinct.size(), std::size_t(kSteps) * 8 / 25) << "steps seen";
    EXPECT_LE((lo - hi) / ms, within_ms) << "frame " << lo_frame << " (step " << shown[lo_frame] << " at " << stamps[lo_frame]
                               << " s) and frame " << hi_frame << " (step " << shown[hi_frame] << " at "
                               << stamps[hi_frame] << " s) cannot both be stamped when they were read (ms)";
    if (!at_drawing)
        return;
    ASSERT_GE(after_drawing.size(), std::size_t(kSteps) / 2) << "steps with a first frame";
    const auto [low, high] = std::minmax_element(after_drawing.begin(), after_drawing.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    // Whole ms on the server, and a frame at least 1 ms after the one before.
    EXPECT_LE((high->second - low->second) / ms, 4.0)
        << "step " << low->first << " and step " << high->first
        << " were not both stamped when drawn: their first frames came that many ms apart from their drawings";
}

TEST_F(Recording, AGrabKeptWaitingStampsEachFrameWhenTheScreenWasRead) {
    // Every third read waits 120 ms after its tick, as on a machine too busy to run the grab thread on time.
    expect_frames_stamped_when_read(rig, out / "starved.mp4",
                                    {{"KR_TEST_REC_STARVE_MS", "120"}, {"KR_TEST_REC_STARVE_EVERY", "3"}});
}

TEST_F(Recording, AFrameReadLateIsStampedWhenItsPictureWasDrawn) {
    // The screen steps every 300 ms and stays still between; every second read waits 150 ms after its tick, as
    // reads do when HEVC keeps the encoder behind on a loaded machine. The picture read is the one drawn.
    expect_frames_stamped_when_read(rig, out / "late-read.mp4",
                                    {{"KR_TEST_REC_STARVE_MS", "150"}, {"KR_TEST_REC_STARVE_EVERY", "2"}}, 300, 21,
                                    true);
}

TEST_F(Recording, AScreenDrawnBetweenAReadsMarkerAndTheReadIsStampedWithTheRead) {
    // Every second read reaches the server 90 ms after its marker, as when the server serves other clients
    // between the two: a step drawn meanwhile (every 100 ms) is in the read, and stamped when it was drawn.
    expect_frames_stamped_when_read(rig, out / "gap.mp4",
                                    {{"KR_TEST_REC_MARK_GAP_MS", "90"}, {"KR_TEST_REC_MARK_GAP_EVERY", "2"}}, 100, 50,
                                    true);
}

TEST_F(Recording, AScreenDrawnInTooManyPiecesIsStillStampedWhenItWasRead) {
    // Away from the region, a client draws 5,000 dots one by one, over and over: far more damage reports than
    // a tick may bring, so the grab goes back to one report per frame and stamps its reads.
    std::atomic<bool> stop{false};
    std::thread dots([&stop] {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t values[] = {0, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 800, 500, 400, 400, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, w);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, w, 0, nullptr);
        std::vector<xcb_rectangle_t> dots;
        for (int i = 0; i < 5000; ++i)
            dots.push_back({std::int16_t(i % 100 * 4), std::int16_t(i / 100 * 4), 1, 1});
        for (std::uint32_t n = 0; !stop; ++n) {
            const std::uint32_t grey = (n % 2 ? 0xffffff : 0x808080);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &grey);
            for (const xcb_rectangle_t& dot : dots) // one request each: the server reports a request's bounds
                xcb_poly_fill_rectangle(c, w, gc, 1, &dot);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        xcb_disconnect(c);
    });
    // A read is stamped at its marker. Without per-drawing reports, a step the server draws between the marker and
    // the read (it serves the flooding client a time slice there, longer on a busy machine) is not told apart, so
    // the stamps hold to within half a step: a read stamped at its tick would be 120 ms off.
    expect_frames_stamped_when_read(rig, out / "dots.mp4",
                                    {{"KR_TEST_REC_STARVE_MS", "120"}, {"KR_TEST_REC_STARVE_EVERY", "3"}}, 50, 125,
                                    false, 25.0);
    stop = true;
    dots.join();
}

TEST_F(Recording, AFragmentsFirstFrameKeepsItsTimeAfterAGap) {
    // A fragment every half second; the screen steps every 190 ms and stays still between, so a fragment
    // often ends on a held picture and the next one's first frame comes well over a frame interval later.
    expect_frames_stamped_when_read(rig, out / "fragments.mp4", {{"KR_TEST_REC_FRAGMENT_MS", "500"}}, 190, 40);
}

TEST_F(Recording, AFrameWaitingForNewSharedMemoryIsStampedWhenTheScreenWasRead) {
    // Every fifth read needs a new block, whose making waits 120 ms: the screen steps meanwhile.
    expect_frames_stamped_when_read(rig, out / "new-block.mp4",
                                    {{"KR_TEST_REC_NEW_BLOCK_MS", "120"}, {"KR_TEST_REC_NEW_BLOCK_EVERY", "5"}});
}

TEST_F(Recording, RegionIsCutToTheMonitorHoldingItsCentre) {
    ASSERT_EQ(std::system("xrandr --setmonitor kr-left 960/254x1080/286+0+0 screen >/dev/null 2>&1 && "
                          "xrandr --setmonitor kr-right 960/254x1080/286+960+0 none >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(poll_until([] { return run("xrandr --listmonitors").find("kr-right") != std::string::npos; }));
    rig.window(0, 0, 960, 1080, 0xc02020);
    rig.window(960, 0, 960, 1080, 0x2020c0);
    Ticker ticker(rig, 1250, 380);
    fs::path file = out / "right.mp4";
    ASSERT_EQ(lib().start(request(file, {{"x", 900}, {"y", 100}, {"w", 400}, {"h", 300}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(lib().stop().value("ok", false), true);
    auto video = streams_of(probe(file), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]["width"], 340) << "cut at the right monitor's left edge (960)";
    EXPECT_EQ(video[0]["height"], 300);
    auto px = frame_at(file, 0.3, 340, 300);
    ASSERT_FALSE(px.empty());
    EXPECT_TRUE(near(&px[(150 * 340 + 2) * 3], 0x2020c0)) << "nothing of the left monitor";
}

// Run only as a child of the next test: mixes one file into another.
TEST(MixDriver, DISABLED_MixesOnce) {
    const char* source = std::getenv("KR_MIX_SOURCE");
    const char* destination = std::getenv("KR_MIX_DESTINATION");
    ASSERT_TRUE(source && destination);
    lib().mix(source, destination, 0);
}

TEST_F(Recording, MixKilledHalfwayLeavesTheDestinationAlone) {
    fs::path src = out / "long.mp4", dst = out / "final.mp4";
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=5:duration=240 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=240 "
        "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=240 "
        "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac " + q(src));
    ASSERT_TRUE(fs::exists(src));
    std::ofstream(dst) << "what was there";
    setenv("KR_MIX_SOURCE", src.c_str(), 1);
    setenv("KR_MIX_DESTINATION", dst.c_str(), 1);
    pid_t driver = spawn({"/proc/self/exe", "--gtest_filter=MixDriver.*", "--gtest_also_run_disabled_tests"},
                         (rig.dir / "mix.log").string());
    unsetenv("KR_MIX_SOURCE");
    unsetenv("KR_MIX_DESTINATION");
    ASSERT_GT(driver, 0);
    fs::path hidden = out / (".cv-mix-" + std::to_string(driver) + "-final.mp4");
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        std::error_code ec;
        auto bytes = fs::file_size(hidden, ec);
        seen = !ec && bytes > 0;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
    ASSERT_TRUE(seen) << "the mix never wrote its hidden file";
    std::ifstream in(dst);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "what was there")
        << "a killed mix never leaves a half file under the final name";
}

// Run only as a child of the next test: records until it is killed.
// Records into KR_REC_DRIVER until killed (KR_REC_DRIVER_AUDIO: the microphone alone). When a file
// "<path>.pause" appears it pauses, and writes into "<path>.paused" the seconds it recorded before.
TEST(RecordDriver, DISABLED_RecordsUntilKilled) {
    const char* path = std::getenv("KR_REC_DRIVER");
    ASSERT_TRUE(path);
    json r = std::getenv("KR_REC_DRIVER_AUDIO") ? request(path, {{"kind", "audio"}, {"mic", true}}) : request(path);
    ASSERT_EQ(lib().start(r), json({{"ok", true}}));
    auto started = std::chrono::steady_clock::now();
    std::ofstream(std::string(path) + ".started") << "1";
    for (bool paused = false;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (paused || !fs::exists(std::string(path) + ".pause"))
            continue;
        double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        sym<void (*)(std::int32_t)>(lib().handle, "cv_rec_pause")(1);
        std::ofstream(std::string(path) + ".paused") << recorded;
        paused = true;
    }
}

// The recording's length as a player reads it (0 when unreadable), and whether every packet decodes.
double readable_length(const fs::path& file) {
    std::string d = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(file) + " 2>/dev/null");
    return d.empty() ? 0.0 : std::atof(d.c_str());
}
bool decodes_cleanly(const fs::path& file) {
    std::string frames = run("ffprobe -v error -show_entries frame=pts -of csv=p=0 " + q(file) + " 2>&1");
    return !frames.empty() && frames.find_first_not_of("0123456789,\n") == std::string::npos;
}

TEST_F(Recording, KilledRecordingStaysReadableUpToItsLastFragment) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    fs::path file = out / "killed.mp4";
    setenv("KR_REC_DRIVER", file.c_str(), 1);
    pid_t driver = spawn({"/proc/self/exe", "--gtest_filter=RecordDriver.*", "--gtest_also_run_disabled_tests"},
                         (rig.dir / "driver.log").string());
    unsetenv("KR_REC_DRIVER");
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(poll_until([&] { return fs::exists(file.string() + ".started"); }));
    fs::path temp = out / (".cv-rec-" + std::to_string(driver) + "-killed-1.mp4");
    // Past the first fragment (about 10 s of video).
    ASSERT_TRUE(poll_until(
        [&] {
            std::string d = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(temp));
            return !d.empty() && std::atof(d.c_str()) >= 9.0;
        },
        std::chrono::seconds(40)));
    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
    ASSERT_TRUE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(file));
    json p = probe(temp);
    ASSERT_EQ(streams_of(p, "video").size(), 1u);
    EXPECT_GE(std::stod(p["format"]["duration"].get<std::string>()), 9.0);
    // Frames are stamped when the screen was read, so under load two can lie closer than a frame period: a
    // check that re-times them at the nominal rate would fail on a sound file.
    EXPECT_TRUE(decodes_cleanly(temp)) << "every frame up to the fragment decodes";
}

// Whether another process could take the file's lock (the recorder holds it while it writes).
bool lockable(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The fragment period is shortened to 1.5 s by the test hook (10 s in use); the kills come at 1.5, 3.5 and 6.5
// periods, as at 15, 35 and 65 s.
TEST_F(Recording, KilledRecordingKeepsAllButItsLastFragmentPeriodWhateverTheScreenDoes) {
    constexpr double kPeriod = 1.5;
    rig.window(50, 50, 800, 500, 0x808080);
    rig.warp(1500, 900);
    struct Row {
        const char* name;
        bool ticking; // a clock's hand once a tenth of a period, as a desktop clock once a second
        double kill_periods;
    };
    const Row rows[] = {
        {"still screen, early", false, 1.5}, {"still screen", false, 3.5}, {"still screen, late", false, 6.5},
        {"ticking, early", true, 1.5},       {"ticking", true, 3.5},       {"ticking, late", true, 6.5},
    };
    setenv("KR_TEST_REC_FRAGMENT_MS", "1500", 1);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<Ticker> ticker;
        if (r.ticking)
            ticker.emplace(rig, 600, 300, std::chrono::milliseconds(150));
        fs::path file = out / ("kill" + std::to_string(n++) + ".mp4");
        setenv("KR_REC_DRIVER", file.c_str(), 1);
        pid_t driver = spawn({"/proc/self/exe", "--gtest_filter=RecordDriver.*", "--gtest_also_run_disabled_tests"},
                             (rig.dir / "driver.log").string());
        unsetenv("KR_REC_DRIVER");
        ASSERT_GT(driver, 0);
        ASSERT_TRUE(poll_until([&] { return fs::exists(file.string() + ".started"); }));
        auto started = std::chrono::steady_clock::now();
        fs::path temp = out / (".cv-rec-" + std::to_string(driver) + "-" + file.stem().string() + "-1.mp4");
        std::this_thread::sleep_for(std::chrono::milliseconds(long(r.kill_periods * kPeriod * 1000)));
        EXPECT_FALSE(lockable(temp)) << "the writer holds its file";
        kill(driver, SIGKILL);
        double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        waitpid(driver, nullptr, 0);
        ASSERT_TRUE(fs::exists(temp));
        EXPECT_TRUE(lockable(temp)) << "a killed writer's file is free for recovery at once";
        double kept = readable_length(temp);
        // All that came before the last fragment's close, less a tick and the start of capture.
        EXPECT_GE(kept, lived - kPeriod - 0.5) << "lived " << lived;
        EXPECT_TRUE(decodes_cleanly(temp));
    }
    unsetenv("KR_TEST_REC_FRAGMENT_MS");
}

// A pause can last long: what came before it is on disk soon after it begins, so a crash during the pause
// loses at most a fragment period of what was recorded, and the file never holds the paused time. The period
// is 3 s here (test hook; 10 s in use); the pause comes 1.7 periods in, so only the pause closes the fragment
// that holds its last 0.7 period.
TEST_F(Recording, KilledDuringAPauseKeepsWhatCameBeforeIt) {
    constexpr double kPeriod = 3;
    rig.window(50, 50, 800, 500, 0x808080);
    rig.warp(1500, 900);
    rig.play_tone(440, "kr_mic");
    struct Row {
        const char* name;
        bool ticking;
        bool audio;
    };
    const Row rows[] = {
        {"still screen", false, false},
        {"ticking screen", true, false},
        {"microphone alone", false, true},
    };
    setenv("KR_TEST_REC_FRAGMENT_MS", "3000", 1);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<Ticker> ticker;
        if (r.ticking)
            ticker.emplace(rig, 600, 300, std::chrono::milliseconds(150));
        const std::string ext = r.audio ? ".m4a" : ".mp4";
        fs::path file = out / ("pause" + std::to_string(n++) + ext);
        setenv("KR_REC_DRIVER", file.c_str(), 1);
        if (r.audio)
            setenv("KR_REC_DRIVER_AUDIO", "1", 1);
        pid_t driver = spawn({"/proc/self/exe", "--gtest_filter=RecordDriver.*", "--gtest_also_run_disabled_tests"},
                             (rig.dir / "driver.log").string());
        unsetenv("KR_REC_DRIVER");
        unsetenv("KR_REC_DRIVER_AUDIO");
        ASSERT_GT(driver, 0);
        ASSERT_TRUE(poll_until([&] { return fs::exists(file.string() + ".started"); }));
        fs::path temp = out / (".cv-rec-" + std::to_string(driver) + "-" + file.stem().string() + "-1" + ext);
        std::this_thread::sleep_for(std::chrono::milliseconds(long(1.7 * kPeriod * 1000)));
        std::ofstream(file.string() + ".pause") << "1";
        ASSERT_TRUE(poll_until([&] { return fs::exists(file.string() + ".paused"); }));
        double recorded = 0;
        std::ifstream(file.string() + ".paused") >> recorded;
        // Before the mend this never came: the closed fragments stood at one period for the whole pause.
        bool closed = poll_until([&] { return readable_length(temp) >= recorded - 0.5; }, std::chrono::seconds(20));
        EXPECT_TRUE(closed) << "recorded " << recorded << " s before the pause, readable " << readable_length(temp);
        // Paused for longer than a period: the paused time never reaches the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(long(1.5 * kPeriod * 1000)));
        kill(driver, SIGKILL);
        waitpid(driver, nullptr, 0);
        ASSERT_TRUE(fs::exists(temp));
        double kept = readable_length(temp);
        EXPECT_GE(kept, recorded - 0.5) << "recorded " << recorded;
        EXPECT_LE(kept, recorded + 0.5) << "the pause is not in the file";
        EXPECT_TRUE(decodes_cleanly(temp));
    }
    unsetenv("KR_TEST_REC_FRAGMENT_MS");
}

// A small file system of the test's own, a tmpfs (mounting needs root: without it the rows that need one are
// skipped), that a filler file fills up.
struct SmallDisk {
    fs::path at;
    bool up = false;
    explicit SmallDisk(const fs::path& where) : at(where) {
        fs::create_directories(at);
        up = std::system(("mount -t tmpfs -o size=24m tmpfs " + q(at) + " 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (up)
            std::system(("umount -l " + q(at)).c_str());
    }
    void fill() { run("dd if=/dev/zero of=" + q(at / "filler") + " bs=64k 2>/dev/null"); }
};

// The immutable flag on a folder (root on ext4): nothing can be made, renamed or removed in it, while a file
// already open inside takes writes.
bool set_immutable(const fs::path& dir, bool on) {
    return std::system(("chattr " + std::string(on ? "+i " : "-i ") + q(dir) + " 2>/dev/null").c_str()) == 0;
}

TEST_F(Recording, MixOntoAFullDiskFailsAndLeavesNoHalfFile) {
    // What a stop meets when the disk fills during its mix: the mix fails whole, so the unmixed file is put
    // in place instead.
    fs::path src = out / "two-tracks.mp4";
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10:duration=20 "
        "-f lavfi -i sine=frequency=440:duration=20 -f lavfi -i sine=frequency=880:duration=20 "
        "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac " + q(src));
    ASSERT_GT(fs::file_size(src), 2u * 4 * 64 * 1024) << "twice the room left";
    SmallDisk small(out / "small");
    if (!small.up)
        GTEST_SKIP() << "no tmpfs without root";
    fs::path dst = small.at / "mixed.mp4";
    std::ofstream(dst) << "reserved";
    // Room for a little of the mix only.
    run("dd if=/dev/zero of=" + q(small.at / "filler") + " bs=64k count=" +
        std::to_string(24 * 16 - 4) + " 2>/dev/null");
    EXPECT_EQ(lib().mix(src.c_str(), dst.c_str(), 0), 0);
    EXPECT_TRUE(leftovers(small.at).empty()) << "the half-written mix is removed";
    std::ifstream in(dst);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "reserved");
}

TEST_F(Recording, FullDiskOrLostFolderKeepsWhatWasRecordedAndSaysWhere) {
    constexpr double kPeriod = 1.5; // the fragment period, shortened by the test hook from 10 s
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300, std::chrono::milliseconds(100));
    enum class Harm { FillEarly, FillLate, RemoveFolder, LockFolder, LockFolderUnreserved };
    struct Row {
        const char* name;
        Harm harm;
    };
    const Row rows[] = {
        {"disk full before the first fragment (as at 2 s)", Harm::FillEarly},
        {"disk full after two fragments (as at 20 s)", Harm::FillLate},
        {"recording folder removed", Harm::RemoveFolder},
        {"recording folder made read-only: the reserved name takes the file", Harm::LockFolder},
        {"recording folder made read-only, no name reserved: the videos folder takes it",
         Harm::LockFolderUnreserved},
    };
    setenv("KR_TEST_REC_FRAGMENT_MS", "1500", 1);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool disk = r.harm == Harm::FillEarly || r.harm == Harm::FillLate;
        std::optional<SmallDisk> small;
        fs::path folder = out / ("case" + std::to_string(n++));
        if (disk) {
            small.emplace(folder);
            if (!small->up) {
                std::cout << "no tmpfs (not root): row skipped\n";
                continue;
            }
        }
        fs::create_directories(folder);
        fs::path file = folder / "take.mp4";
        std::ofstream(file).flush(); // the name the program reserves
        ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
        fs::path temp = folder / (".cv-rec-" + std::to_string(getpid()) + "-take-1.mp4");
        auto recorded = [&](double seconds) {
            return poll_until([&] { return readable_length(temp) >= seconds; }, std::chrono::seconds(60));
        };
        json reply;
        switch (r.harm) {
        case Harm::FillEarly:
            small->fill();
            EXPECT_TRUE(poll_until([] { return lib().status().value("error", "") == "full"; }));
            reply = lib().stop();
            // A still first fragment is small enough to fit in what the filler leaves: then it is kept.
            if (reply.value("ok", false)) {
                EXPECT_EQ(reply.value("error", ""), "full") << reply;
                EXPECT_TRUE(decodes_cleanly(file));
            } else {
                EXPECT_EQ(reply, json({{"ok", false}, {"code", "write"}, {"detail", "full"}}));
                EXPECT_TRUE(leftovers(folder).empty()) << "a file without a picture is not kept";
            }
            break;
        case Harm::FillLate:
            ASSERT_TRUE(recorded(2 * kPeriod - 0.1));
            small->fill();
            EXPECT_TRUE(poll_until([] { return lib().status().value("error", "") == "full"; }));
            reply = lib().stop();
            EXPECT_EQ(reply.value("ok", false), true) << reply;
            EXPECT_EQ(reply.value("error", ""), "full");
            EXPECT_EQ(reply.value("path", ""), file.string());
            EXPECT_GE(readable_length(file), 2 * kPeriod - 0.1) << "whole fragments are kept";
            EXPECT_TRUE(decodes_cleanly(file));
            break;
        case Harm::RemoveFolder:
            ASSERT_TRUE(recorded(kPeriod - 0.1));
            fs::remove_all(folder);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            reply = lib().stop();
            EXPECT_EQ(reply.value("ok", false), true) << reply;
            EXPECT_EQ(reply.value("error", "?"), "") << "the folder is made again: the file is where it was asked";
            EXPECT_EQ(reply.value("path", ""), file.string());
            EXPECT_NEAR(readable_length(file), reply.value("duration", 0.0), 0.3) << "nothing is lost";
            EXPECT_TRUE(decodes_cleanly(file));
            break;
        case Harm::LockFolder:
        case Harm::LockFolderUnreserved: {
            ASSERT_TRUE(recorded(kPeriod - 0.1));
            bool reserved = r.harm == Harm::LockFolder;
            if (!reserved)
                fs::remove(file);
            if (!set_immutable(folder, true)) {
                lib().stop();
                std::cout << "no chattr: row skipped\n";
                continue;
            }
            reply = lib().stop();
            set_immutable(folder, false);
            fs::path rescued = reserved ? file : fs::path(std::getenv("HOME")) / "Videos" / "take.mp4";
            EXPECT_EQ(reply.value("ok", false), true) << reply;
            EXPECT_EQ(reply.value("error", ""), reserved ? "" : "moved");
            EXPECT_EQ(reply.value("path", ""), rescued.string());
            EXPECT_NEAR(readable_length(rescued), reply.value("duration", 0.0), 0.3);
            EXPECT_TRUE(decodes_cleanly(rescued));
            EXPECT_EQ(fs::file_size(temp), 0u) << "the copy holds the recording: recovery drops the emptied temporary";
            break;
        }
        }
    }
    unsetenv("KR_TEST_REC_FRAGMENT_MS");
}

} // namespace

// Segments, pause and the level meter.
namespace {
void (*pause_fn())(std::int32_t) {
    return sym<void (*)(std::int32_t)>(lib().handle, "cv_rec_pause");
}

// Start time of the first packet of `stream` ("v:0", "a:0"), and the stream's own length from its packets.
std::pair<double, double> packet_span(const fs::path& file, const std::string& stream) {
    std::string out = run("ffprobe -v error -select_streams " + stream +
                          " -show_entries packet=pts_time,duration_time -of csv=p=0 " + q(file));
    std::istringstream in(out);
    std::string line;
    double first = -1, end = 0;
    while (std::getline(in, line)) {
        double pts = 0, dur = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dur) < 1)
            continue;
        if (first < 0)
            first = pts;
        end = std::max(end, pts + dur);
    }
    return {first, end};
}

double file_duration(const fs::path& file) {
    json p = probe(file);
    return std::stod(p["format"].value("duration", "0"));
}

// Packed RGB of every frame at 64 x 36.
std::vector<std::vector<std::uint8_t>> frames_of(const fs::path& file) {
    std::string out =
        run("ffmpeg -nostdin -v error -i " + q(file) + " -vf scale=64:36 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + 64 * 36 * 3 <= out.size(); at += 64 * 36 * 3)
        frames.emplace_back(out.begin() + long(at), out.begin() + long(at + 64 * 36 * 3));
    return frames;
}
} // namespace

TEST_F(Recording, TwoSecondSegmentsOverFiveSecondsStartWithAPictureAndJoinTheirSound) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    rig.play_tone(880, "kr_speakers");
    fs::path file = out / "clip.mp4";
    std::ofstream(out / "clip-2.mp4") << "an older second part";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(lib().start(request(file, {{"sys", true}, {"segment", 2}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    json reply = lib().stop();
    const double passed = since(t0);
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    std::vector<std::string> names = {"clip-1.mp4", "clip-2 (2).mp4", "clip-3.mp4"};
    json want = json::array();
    for (auto& n : names)
        want.push_back((out / n).string());
    ASSERT_EQ(reply["paths"], want);
    EXPECT_EQ(reply["path"], want[0]);
    expect_length(reply["duration"].get<double>(), 5.0, passed, 0, 0.6, "the reply's length");
    EXPECT_FALSE(fs::exists(file)) << "a cut recording has only numbered files";
    EXPECT_TRUE(leftovers(out).empty());
    const double lengths[] = {2.0, 2.0, reply["duration"].get<double>() - 4.0};
    for (std::size_t i = 0; i < names.size(); ++i) {
        fs::path part = out / names[i];
        SCOPED_TRACE(names[i]);
        auto [v0, vend] = packet_span(part, "v:0");
        EXPECT_DOUBLE_EQ(v0, 0.0) << "each part starts with a picture";
        EXPECT_NEAR(file_duration(part), lengths[i], 0.1);
        auto [a0, aend] = packet_span(part, "a:0");
        // No gap at a join: the sound begins at the part's start (AAC priming aside) ...
        EXPECT_LE(a0, 0.05);
        // ... and no more than one packet of overlap at its end.
        if (i + 1 < names.size()) {
            EXPECT_GE(aend, lengths[i] - 0.05);
            EXPECT_LE(aend, lengths[i] + 0.065);
        }
        auto px = frame_at(part, 0, 640, 360);
        ASSERT_FALSE(px.empty());
        EXPECT_TRUE(near(&px[(180 * 640 + 320) * 3], 0x808080));
    }
    EXPECT_EQ(std::ifstream(out / "clip-2.mp4").peek(), 'a') << "the older file is untouched";
}

TEST_F(Recording, StaticScreenIsStillCutOnTime) {
    rig.window(50, 50, 800, 500, 0x556677);
    rig.warp(1500, 900);
    fs::path file = out / "still.mp4";
    ASSERT_EQ(lib().start(request(file, {{"segment", 1}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    json reply = lib().stop();
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    ASSERT_EQ(reply["paths"].size(), 3u) << reply;
    for (int i = 0; i < 2; ++i) {
        fs::path part = reply["paths"][i].get<std::string>();
        EXPECT_NEAR(file_duration(part), 1.0, 0.1) << part;
        EXPECT_DOUBLE_EQ(packet_span(part, "v:0").first, 0.0) << part;
    }
}

TEST_F(Recording, PausedTimeAndItsFramesAreLeftOut) {
    auto pause = pause_fn();
    ASSERT_TRUE(pause);
    xcb_window_t win = rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    fs::path file = out / "paused.mp4";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pause(1);
    rig.set_colour(win, 0x0000ff);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rig.set_colour(win, 0x808080);
    rig.warp(1500, 900); // a round trip: the grey is painted before the resume
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pause(0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    json reply = lib().stop();
    const double passed = since(t0);
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    expect_length(reply["duration"].get<double>(), 4.0, passed, 3.2, 0.4, "the reply's length");
    expect_length(file_duration(file), 4.0, passed, 3.2, 0.4, "the file's length");
    auto frames = frames_of(file);
    ASSERT_GT(frames.size(), 40u);
    int blue = 0;
    for (auto& f : frames)
        if (near(&f[(18 * 64 + 32) * 3], 0x0000ff, 60))
            ++blue;
    EXPECT_EQ(blue, 0) << "no frame from the pause";
}

TEST_F(Recording, PauseRulesForRepeatsResumesAndAStopWhilePaused) {
    auto pause = pause_fn();
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> steps; // pause value (-1: none), then milliseconds to wait
        double length;
    };
    const Row rows[] = {
        {"a second pause keeps the first one's start", {{-1, 1000}, {1, 800}, {1, 800}, {0, 1000}}, 2.0},
        {"a resume without a pause changes nothing", {{-1, 1000}, {0, 1000}}, 2.0},
        {"a stop while paused ends at the pause", {{-1, 1200}, {1, 1500}}, 1.2},
    };
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    pause(1); // no recording: nothing happens
    EXPECT_EQ(lib().status(), json({{"ok", false}}));
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::path file = out / ("rule" + std::to_string(n++) + ".mp4");
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
        bool paused = false;
        double paused_s = 0;
        for (auto [value, ms] : r.steps) {
            if (value >= 0) {
                pause(value);
                paused = value == 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (paused)
                paused_s += ms / 1000.0;
        }
        json reply = lib().stop();
        const double passed = since(t0);
        ASSERT_EQ(reply.value("ok", false), true) << reply;
        expect_length(reply["duration"].get<double>(), r.length, passed, paused_s, 0.3, "the reply's length");
        expect_length(file_duration(file), r.length, passed, paused_s, 0.3, "the file's length");
    }
}

TEST_F(Recording, PauseAndStatusAnswerWhileTheEncoderIsBusy) {
    // Each frame's encode made to take a second (test hook); a changing screen keeps the encoder behind.
    constexpr auto kEncode = std::chrono::milliseconds(1000);
    auto pause = pause_fn();
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    setenv("KR_TEST_REC_ENCODE_MS", "1000", 1);
    setenv("KR_TEST_REC_FRAGMENT_MS", "1000", 1);
    fs::path file = out / "busy.mp4";
    ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
    // Frames are being written (a first fragment is on disk), and more wait behind each slow encode.
    fs::path temp = out / (".cv-rec-" + std::to_string(getpid()) + "-busy-1.mp4");
    ASSERT_TRUE(poll_until([&] { return readable_length(temp) > 0; }, std::chrono::seconds(60)));
    auto took = [](auto call) {
        auto t0 = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - t0;
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(took([&] { pause(i % 2 == 0 ? 1 : 0); }), kEncode / 2);
        json status;
        EXPECT_LT(took([&] { status = lib().status(); }), kEncode / 2);
        EXPECT_EQ(status.value("ok", false), true);
    }
    json reply = lib().stop();
    unsetenv("KR_TEST_REC_ENCODE_MS");
    unsetenv("KR_TEST_REC_FRAGMENT_MS");
    EXPECT_EQ(reply.value("ok", false), true) << reply;
}

TEST_F(Recording, AFullScreenRecordingRidesOutABriefEncoderStallWithoutLosingFrames) {
    // The encoder keeps up on average but stalls for almost five frame intervals every twentieth frame, as a
    // busy machine makes it. At 1920x1080 the frames waiting for it must cover the stall.
    Ticker ticker(rig, 600, 300);
    const fs::path log = out / "grab.log";
    setenv("KR_TEST_REC_ENCODE_MS", "160", 1);
    setenv("KR_TEST_REC_ENCODE_EVERY", "20", 1);
    setenv("KR_TEST_REC_GRAB_LOG", log.c_str(), 1);
    fs::path file = out / "stall.mp4";
    ASSERT_EQ(lib().start(request(file, {{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}})), json({{"ok", true}}));
    // Each line is a read: the fourth number is the frames the queue dropped so far.
    std::vector<std::string> reads;
    auto read_log = [&] {
        reads.clear();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            reads.push_back(line);
        return reads.size() >= 240;
    };
    EXPECT_TRUE(poll_until(read_log, std::chrono::seconds(60)));
    json reply = lib().stop();
    unsetenv("KR_TEST_REC_ENCODE_MS");
    unsetenv("KR_TEST_REC_ENCODE_EVERY");
    unsetenv("KR_TEST_REC_GRAB_LOG");
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    ASSERT_GE(reads.size(), 240u);
    auto dropped = [&](std::size_t i) {
        std::istringstream line(reads[i]);
        long long due = 0, ran = 0, passed = 0, count = -1;
        line >> due >> ran >> passed >> count;
        return count;
    };
    // Past the encoder's start-up, nine stalls; a scheduler's hiccup beside them may cost a frame or two.
    EXPECT_LE(dropped(239) - dropped(59), 2) << "frames dropped by the queue over 180 reads";
}

TEST_F(Recording, LevelFollowsTheMicrophoneAndEachReadLeavesSixTenths) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    rig.play_tone(440, "kr_mic", 4); // peaks at 0.5
    pid_t& tone = rig.players.back();
    fs::path file = out / "level.mp4";
    ASSERT_EQ(lib().start(request(file, {{"mic", true}})), json({{"ok", true}}));
    double loud = 0;
    EXPECT_TRUE(poll_until([&] {
        loud = lib().status().value("level", 0.0);
        return loud > 0.1;
    })) << loud;
    EXPECT_LE(loud, 1.0);
    stop_pid(tone);
    // In silence each packet leaves 0.8 and each read 0.6: two reads give x, then 0.6 x (0.48 x when a
    // packet came between them).
    ASSERT_TRUE(poll_until([&] { return lib().status().value("level", 1.0) < 0.01; }));
    int exact = 0;
    for (int i = 0; i < 20; ++i) {
        // A fresh level to read: the meter only falls in silence, so read from a fixed point.
        double x = lib().status().value("level", -1.0);
        double y = lib().status().value("level", -1.0);
        EXPECT_LE(y, 0.6 * x * (1 + 1e-5) + 1e-30);
        if (0.48 * x >= 1e-4) // below 1e-4 the meter reads 0
            EXPECT_GE(y, 0.48 * x * (1 - 1e-5));
        else
            EXPECT_TRUE(y == 0 || y >= 0.48 * x * (1 - 1e-5)) << y;
        if (x > 0 && std::abs(y - 0.6 * x) <= 0.6 * x * 1e-5)
            ++exact;
    }
    EXPECT_GT(exact, 0);
    EXPECT_TRUE(poll_until([&] { return lib().status().value("level", 1.0) == 0.0; }))
        << "silence reads as 0, not as the smallest number";
    EXPECT_EQ(lib().stop().value("ok", false), true);
    EXPECT_EQ(lib().status(), json({{"ok", false}}));
}

TEST_F(Recording, SoundServerGoingAwayIsReportedOnceAndTheFileIsStillFinished) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    rig.play_tone(880, "kr_speakers");
    fs::path file = out / "nosound.mp4";
    ASSERT_EQ(lib().start(request(file, {{"sys", true}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (pid_t& p : rig.players)
        stop_pid(p);
    stop_pid(rig.pulse);
    EXPECT_TRUE(poll_until([] { return lib().status().value("error", "") == "stopped"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(lib().status().value("error", ""), "stopped");
    json reply = lib().stop();
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply["error"], "stopped");
    json p = probe(file);
    EXPECT_EQ(streams_of(p, "video").size(), 1u);
    EXPECT_EQ(streams_of(p, "audio").size(), 1u);
    EXPECT_NEAR(file_duration(file), reply["duration"].get<double>(), 0.3) << "frames after the loss are written";
}

TEST_F(Recording, SegmentThatCannotBeOpenedEndsCuttingAndTheRecordingGoesOn) {
    rig.window(50, 50, 800, 500, 0x808080);
    Ticker ticker(rig, 600, 300);
    fs::path file = out / "uncut.mp4";
    // The second segment's temporary name is taken by a folder that cannot be removed.
    fs::create_directories(out / (".cv-rec-" + std::to_string(getpid()) + "-uncut-2.mp4") / "busy");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(lib().start(request(file, {{"segment", 1}})), json({{"ok", true}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    json reply = lib().stop();
    const double passed = since(t0);
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply["paths"], json::array({file.string()})) << "never cut: the requested name";
    expect_length(file_duration(file), 2.5, passed, 0, 0.3, "the file's length");
}
