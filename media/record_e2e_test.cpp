// The recorder through the library's C exports, on a real X server and a real sound server that this test
// process starts and stops itself (so parallel tests never see each other's windows or tones).
#include "testing/record_rig.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {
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
    Ticker(Rig& r, int x, int y) : rig(r), win(r.window(x, y, 8, 8, 0x000000)) {
        thread = std::thread([this] {
            for (std::uint32_t i = 0; !stop; ++i) {
                rig.set_colour(win, (i & 1) ? 0xffffff : 0x000000);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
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
    ASSERT_EQ(lib().start(request(file)), json({{"ok", true}}));
    EXPECT_EQ(lib().status(), json({{"ok", true}, {"level", 0.0}, {"error", ""}}));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    json reply = lib().stop();
    ASSERT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply["path"], file.string());
    EXPECT_EQ(reply["paths"], json::array({file.string()}));
    EXPECT_NEAR(reply["duration"].get<double>(), 3.0, 0.6);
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
    EXPECT_NEAR(duration, 3.0, 0.6);
    double frames = std::stod(video[0]["nb_read_packets"].get<std::string>());
    EXPECT_GT(frames / duration, 18.0); // about 30 on an idle machine; a loaded one drops some
    EXPECT_LE(frames / duration, 31.0);

    auto px = frame_at(file, 1.5, 640, 360);
    ASSERT_FALSE(px.empty());
    EXPECT_TRUE(near(&px[(180 * 640 + 320) * 3], kColour))
        << int(px[(180 * 640 + 320) * 3]) << "," << int(px[(180 * 640 + 320) * 3 + 1]) << ","
        << int(px[(180 * 640 + 320) * 3 + 2]);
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

} // namespace
