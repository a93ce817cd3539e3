// The bubble's look, request and geometry rules.
#include "cam_capture.h"
#include "cam_look.h"
#include "cam_panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace cvm {
namespace {

Json look_json(const CamLook& l = {}) {
    return look_to_json(l);
}

// The arguments are Json rather than double, so a test can put a wrong type in any slot, such as
// true for bx.
std::string request(Json look, Json bx = 0, Json by = 0, Json bw = 1920, Json bh = 1080,
                    Json labels = Json::object()) {
    return Json{{"look", look}, {"bx", bx}, {"by", by}, {"bw", bw}, {"bh", bh}, {"labels", labels}}.dump();
}

// One valid request is damaged in one place per row, so a row that decodes names the check that
// let it through.
TEST(CamLook, StrictDecodingRefusesEveryMissingOrMistypedKey) {
    Json ok = look_json();
    ASSERT_TRUE(decode_show_request(request(ok).c_str()));
    struct Row {
        const char* name;
        std::string text;
    };
    // The row called "null text" is really an empty string; the null pointer has its own check
    // after the loop.
    std::vector<Row> rows{{"null text", ""}, {"not json", "{"}, {"array", "[]"}};
    for (const char* key :
         {"device", "shape", "size", "x", "y", "mirror", "border", "key", "keyColor", "keyStrength"}) {
        Json missing = ok;
        missing.erase(key);
        rows.push_back({key, request(missing)});
        Json wrong = ok;
        // The type is swapped, not just the value: a text becomes the number 1, while numbers and
        // booleans become the text "1". A decoder that converts between types would fail here.
        wrong[key] = ok[key].is_string() ? Json(1) : Json("1");
        rows.push_back({key, request(wrong)});
    }
    for (const char* key : {"look", "bx", "by", "bw", "bh", "labels"}) {
        Json r = Json::parse(request(ok));
        r.erase(key);
        rows.push_back({key, r.dump()});
        // The same object now serves the second row: the erased key comes back as an empty array,
        // which is wrong for the numbers and for the two objects alike.
        r[key] = Json::array();
        rows.push_back({key, r.dump()});
    }
    rows.push_back({"label not text", request(ok, 0, 0, 1, 1, Json{{"tip", 3}})});
    rows.push_back({"bool for a number", request(ok, true)});
    for (const auto& r : rows)
        EXPECT_FALSE(decode_show_request(r.text.c_str())) << r.name << ": " << r.text;
    EXPECT_FALSE(decode_show_request(nullptr));
    // Extra keys are ignored.
    Json extra = ok;
    extra["more"] = 1;
    EXPECT_TRUE(decode_show_request(request(extra, 0, 0, 10, 10, Json{{"tip", "t"}}).c_str()));
}

// Wide at 380 in 300 × 200 shows both limits: the width stops at 0.9 × 300 = 270, and the height
// follows the aspect to 152. Size 40 is drawn as 60, an unknown shape gets equal sides, and empty
// bounds give 0 × 0.
TEST(CamLook, InnerSizeFollowsTheShapeTableAndTheNinetyPercentRule) {
    struct Row {
        const char* shape;
        double size;
        Box bounds;
        double w, h;
    } rows[] = {
        {"circle", 200, {0, 0, 1920, 1080}, 200, 200},  {"rounded", 200, {0, 0, 1920, 1080}, 200, 200},
        {"square", 200, {0, 0, 1920, 1080}, 200, 200},  {"wide", 200, {0, 0, 1920, 1080}, 300, 169},
        {"tall", 200, {0, 0, 1920, 1080}, 170, 227},    {"circle", 40, {0, 0, 1920, 1080}, 60, 60},
        {"wide", 380, {0, 0, 300, 200}, 270, 152},      {"hexagon", 100, {0, 0, 1920, 1080}, 100, 100},
        {"circle", 200, {0, 0, 100, 1000}, 90, 90},     {"circle", 200, {0, 0, 0, 0}, 0, 0},
        {"wide", 1e308, {0, 0, 1920, 1080}, 1728, 972},
    };
    for (const auto& r : rows) {
        CamLook l;
        l.shape = r.shape;
        l.size = r.size;
        Size2 s = inner_size(l, r.bounds);
        EXPECT_EQ(s.w, r.w) << r.shape << " " << r.size;
        EXPECT_EQ(s.h, r.h) << r.shape << " " << r.size;
    }
}

// The default row traced: the centre is 0.86 × 1920 = 1651.2, less half of 200 is 1551.2, less the
// margin of 14 is 1537.2. The window is 200 + 2 × 14 = 228 wide. In the left edge row only the
// bubble stops at 100, so the window starts at 86.
TEST(CamLook, PlacementKeepsTheBubbleInsideTheBounds) {
    struct Row {
        const char* name;
        double x, y;
        Box bounds;
        bool border;
        Box panel;
    } rows[] = {
        {"default", 0.86, 0.8, {0, 0, 1920, 1080}, true, {1537.2, 750, 228, 228}},
        {"left edge", 0, 0.5, {100, 100, 800, 600}, true, {86, 286, 228, 228}},
        {"bottom right", 5, 5, {100, 100, 800, 600}, false, {700, 500, 200, 200}},
        {"huge fraction", 1e308, -1e308, {0, 0, 1000, 1000}, false, {800, 0, 200, 200}},
    };
    for (const auto& r : rows) {
        CamLook l;
        l.x = r.x;
        l.y = r.y;
        l.border = r.border;
        Box p = panel_rect(l, r.bounds);
        // Positions come from multiplied fractions and carry rounding error; sizes are whole
        // points and can be compared exactly.
        EXPECT_NEAR(p.x, r.panel.x, 1e-9) << r.name;
        EXPECT_NEAR(p.y, r.panel.y, 1e-9) << r.name;
        EXPECT_EQ(p.w, r.panel.w) << r.name;
        EXPECT_EQ(p.h, r.panel.h) << r.name;
    }
}

// Both edges are cut, not the width alone: from -1e308 with width 1e308 the right edge is 0, so
// -32768 to 0 leaves 32768. A negative width becomes 0.
TEST(CamLook, HugeBoundsAreCutToTheX11CoordinateRange) {
    struct Row {
        double bx, by, bw, bh;
        Box out;
    } rows[] = {
        {1e308, 1e308, 1e308, 1e308, {32767, 32767, 0, 0}},
        {-1e308, 0, 1e308, 100, {-32768, 0, 32768, 100}},
        {0, 0, 1e308, 1e308, {0, 0, 32767, 32767}},
        {-100, -50, -5, 10, {-100, -50, 0, 10}},
        {10, 20, 300, 200, {10, 20, 300, 200}},
    };
    for (const auto& r : rows) {
        Box b = clamp_bounds(r.bx, r.by, r.bw, r.bh);
        EXPECT_EQ(b.x, r.out.x) << r.bx;
        EXPECT_EQ(b.y, r.out.y) << r.by;
        EXPECT_EQ(b.w, r.out.w) << r.bw;
        EXPECT_EQ(b.h, r.out.h) << r.bh;
        CamLook l;
        l.size = 1e308;
        Box p = panel_rect(l, b);
        for (double v : {p.x, p.y, p.w, p.h}) {
            EXPECT_TRUE(std::isfinite(v));
            // Only the bubble is held inside the bounds, so the window may pass the range by the
            // margin of 14.
            EXPECT_GE(v, kCoordMin - 14);
            EXPECT_LE(v, kCoordMax + 14);
        }
        // The third row gives a window of 29490 + 28 = 29518 points. At scale 2 that would be
        // 59036, so the upper check needs pixel_size to cap its result.
        PixelSize px = pixel_size({p.w, p.h}, 2);
        EXPECT_GE(px.w, 2);
        EXPECT_LE(px.w, int(kCoordMax));
    }
}

// 84 - 8 = 76 is raised to 80, and 200 + 80 is cut to 180, which is 0.9 of the shorter side. In 50
// × 50 bounds that cap would be 45, yet the minimum of 80 wins.
TEST(CamLook, WheelSizeStepsAndLimits) {
    struct Row {
        double size, dy;
        Box bounds;
        double out;
    } rows[] = {
        {200, 8, {0, 0, 1920, 1080}, 208},     {200, -8, {0, 0, 1920, 1080}, 192},
        {84, -8, {0, 0, 1920, 1080}, 80},      {200, 80, {0, 0, 300, 200}, 180},
        {200, 8, {0, 0, 50, 50}, 80},          {80, -8, {0, 0, 1920, 1080}, 80},
        {200.4, 0, {0, 0, 1920, 1080}, 200.4},
    };
    for (const auto& r : rows)
        EXPECT_EQ(scrolled_size(r.size, r.dy, r.bounds), r.out) << r.size << " " << r.dy;
}

// The starting centre is (600, 400), so the fractions are 500 / 1000 = 0.5 and 300 / 500 = 0.6.
// Far to the bottom right the corner stops at (900, 400), which gives 0.9 and 0.8.
TEST(CamLook, DragIsClampedAndGivesCentreFractions) {
    CamLook l;
    Box bounds{100, 100, 1000, 500};
    Box from{500, 300, 200, 200};
    struct Row {
        double dx, dy, x, y;
    } rows[] = {{0, 0, 0.5, 0.6}, {100, -100, 0.6, 0.4}, {5000, 5000, 0.9, 0.8}, {-5000, -5000, 0.1, 0.2}};
    for (const auto& r : rows) {
        Box b = dragged_bubble(l, bounds, from, r.dx, r.dy);
        CamLook out = l;
        ASSERT_TRUE(take_centre(out, bounds, b));
        EXPECT_NEAR(out.x, r.x, 1e-9) << r.dx;
        EXPECT_NEAR(out.y, r.y, 1e-9) << r.dy;
    }
    CamLook keep = l;
    EXPECT_FALSE(take_centre(keep, Box{0, 0, 0, 10}, from)) << "empty bounds change nothing";
    EXPECT_EQ(keep.x, l.x);
}

TEST(CamLook, EqualityIsNumericAndCanonical) {
    CamLook a, b;
    EXPECT_TRUE(looks_equal(a, b));
    b.device = "caf\xC3\xA9";
    a.device = "cafe\xCC\x81"; // e + combining acute
    EXPECT_TRUE(looks_equal(a, b));
    // Copying first makes the other fields equal, so only the NaN sizes can cause the refusal.
    b = a;
    b.size = NAN;
    a.size = NAN;
    EXPECT_FALSE(looks_equal(a, b)) << "NaN is never equal";
    b = a = CamLook{};
    b.key_strength = 0.5000001;
    EXPECT_FALSE(looks_equal(a, b));
}

// Without an error the key is absent altogether, not null.
TEST(CamLook, EventTextHasErrorOnlyWhenThereIsOne) {
    Json plain = Json::parse(cam_event_text(CamLook{}, false, std::nullopt));
    EXPECT_FALSE(plain.contains("error"));
    EXPECT_EQ(plain["closed"], false);
    EXPECT_EQ(plain["look"].size(), 10u);
    Json err = Json::parse(cam_event_text(CamLook{}, true, "noCamera"));
    EXPECT_EQ(err["error"], "noCamera");
    EXPECT_EQ(err["closed"], true);
}

TEST(CamLook, LabelsFallBackToTheirKey) {
    std::map<std::string, std::string> labels{{"shape", "Form"}};
    EXPECT_EQ(label_text(labels, "shape"), "Form");
    EXPECT_EQ(label_text(labels, "shape.circle"), "shape.circle");
}

TEST(CamDevices, NodesThatAreNotCamerasAndTestCamerasFromTheEnvironment) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("kr-cam-dev-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "video0") << "not a device";
    std::ofstream(dir / "videoX") << "";
    unsetenv("KR_TEST_CAMERAS");
    EXPECT_TRUE(scan_video_devices(dir.string()).devices.empty()) << "a plain file is no camera";
    // The semicolon separates two filter graphs, and their ids count from 1: test:2 is the green
    // one.
    setenv("KR_TEST_CAMERAS", "testsrc=size=640x480;color=c=green", 1);
    auto scan = scan_video_devices(dir.string());
    ASSERT_EQ(scan.devices.size(), 2u);
    EXPECT_EQ(scan.devices[0].id, "test:1");
    EXPECT_EQ(scan.devices[1].name, "Test Camera 2");
    EXPECT_EQ(test_camera_graph("test:2"), "color=c=green");
    // A number past the list and an id of another kind both give an empty graph.
    EXPECT_EQ(test_camera_graph("test:3"), "");
    EXPECT_EQ(test_camera_graph("/dev/video0"), "");
    // The environment belongs to the whole process, so later tests would otherwise still see the
    // two cameras.
    unsetenv("KR_TEST_CAMERAS");
    fs::remove_all(dir);
}

} // namespace
} // namespace cvm
