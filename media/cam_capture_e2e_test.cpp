// The camera worker end to end: FFmpeg test cameras through the same decoding path as V4L2 frames, into
// the real bubble window on the test desktop without a compositor, keyed against a red window below.
#include "cam_capture.h"
#include "cam_panel.h"
#include "cam_worker.h"
#include "reply.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include "testing/x_desktop.h"
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <chrono>
#include <functional>
#include <thread>

namespace cvm {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace x_desktop;

// Camera 1: the default key green with a red square moving inside the bubble's view (a moving crop of a
// wider picture; the list separator ';' cannot appear inside a graph); camera 2: blue; camera 3: green with
// a still red square left of the centre; camera 4 cannot be opened.
constexpr const char* kCameras =
    "color=c=0x00b140:size=1024x480:rate=30,drawbox=x=392:y=192:w=96:h=96:color=red:t=fill,"
    "crop=w=640:h=480:x='mod(t*40,144)':y=0;"
    "color=c=blue:size=640x480:rate=30;"
    "color=c=0x00b140:size=640x480:rate=30,drawbox=x=120:y=192:w=96:h=96:color=red:t=fill;"
    "no_such_source=size=640x480";



// The bubble window's visible shape: covered area and bounding box.
struct ShapeInfo {
    long area = 0;
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
ShapeInfo bubble_shape() {
    ShapeInfo info;
    GdkWindow* gw = gtk_widget_get_window(cam_window());
    if (!gw)
        return info;
    int count = 0, order = 0;
    XRectangle* rects =
        XShapeGetRectangles(xdpy(), gdk_x11_window_get_xid(gw), ShapeBounding, &count, &order);
    for (int i = 0; i < count; ++i) {
        info.area += long(rects[i].width) * rects[i].height;
        info.x0 = std::min<int>(info.x0, rects[i].x);
        info.y0 = std::min<int>(info.y0, rects[i].y);
        info.x1 = std::max<int>(info.x1, rects[i].x + rects[i].width);
        info.y1 = std::max<int>(info.y1, rects[i].y + rects[i].height);
    }
    if (rects)
        XFree(rects);
    return info;
}

Json show(Json look_changes) {
    Json look = look_to_json(CamLook{});
    look["border"] = false;
    look["x"] = 0.5;
    look["y"] = 0.5;
    look.update(look_changes);
    // Bounds 0, 0, 800 × 600: the bubble covers 300..500 × 200..400.
    Json req{{"look", look}, {"bx", 0}, {"by", 0}, {"bw", 800}, {"bh", 600}, {"labels", Json::object()}};
    char* reply = cam_show(req.dump().c_str());
    Json out = Json::parse(reply);
    std::free(reply);
    return out;
}

bool logged(const std::string& entry) {
    auto log = camera_log();
    return std::find(log.begin(), log.end(), entry) != log.end();
}

class CamCaptureE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("KR_TEST_CAMERAS", kCameras, 1);
        gtk_init(nullptr, nullptr);
        // A red window under the bubble: what the key must let through.
        s_red = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(s_red), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(s_red), 800, 600);
        gtk_window_move(GTK_WINDOW(s_red), 0, 0);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background: #ff0000; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(s_red), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_USER);
        g_object_unref(css);
        gtk_widget_show(s_red);
        ASSERT_TRUE(pump_until([] { return near(pixel(100, 100), {255, 0, 0}, 4); })) << "the red window";
    }
    void TearDown() override {
        cam_hide();
        pump_until([] { return false; }, 200ms);
    }
    static inline GtkWidget* s_red = nullptr;
};

TEST_F(CamCaptureE2E, KeyLetsTheWindowBelowThroughAndKeepsTheSquareWithoutACompositor) {
    ASSERT_EQ(show(Json{{"device", "test:1"}, {"key", false}}), (Json{{"ok", true}}));
    // Key off: the camera's green fills the bubble.
    EXPECT_TRUE(pump_until([] { return near(pixel(315, 300), {0, 177, 64}); }))
        << pixel(315, 300)[0] << "," << pixel(315, 300)[1] << "," << pixel(315, 300)[2];
    ShapeInfo plain = bubble_shape();
    EXPECT_GT(plain.area, 28000) << "the whole circle shows while the key is off";

    ASSERT_EQ(show(Json{{"device", "test:1"}, {"key", true}}), (Json{{"ok", true}}));
    // The square is 96 camera pixels: 40 points in the bubble, so the shape keeps about 1600.
    ASSERT_TRUE(pump_until([] {
        ShapeInfo s = bubble_shape();
        return s.area > 1000 && s.area < 2600;
    })) << bubble_shape().area;
    EXPECT_TRUE(pump_until([] { return near(pixel(315, 300), {255, 0, 0}); }))
        << "red where the green was: " << pixel(315, 300)[0] << "," << pixel(315, 300)[1];
    ShapeInfo keyed = bubble_shape();
    int cx = (keyed.x0 + keyed.x1) / 2, cy = (keyed.y0 + keyed.y1) / 2;
    EXPECT_NEAR(keyed.x1 - keyed.x0, 40, 6);
    EXPECT_NEAR(keyed.y1 - keyed.y0, 40, 6);
    EXPECT_NEAR(cy, 100, 4) << "the square's rows";
    // The window's left edge is the bubble's: the square's centre is a red camera pixel on screen.
    EXPECT_TRUE(near(pixel(300 + cx, 200 + cy), {255, 0, 0}, 40));

    ASSERT_EQ(show(Json{{"device", "test:1"}, {"key", false}}), (Json{{"ok", true}}));
    EXPECT_TRUE(pump_until([] { return near(pixel(315, 300), {0, 177, 64}); })) << "the green again";
    EXPECT_GT(bubble_shape().area, 28000);
}

TEST_F(CamCaptureE2E, MirrorShowsAPointAtXAtWidthMinusX) {
    // The square's centre, camera x 168 of 640: (168 × 0.4167) − 33.3 = 36.7 points into the 200-point bubble.
    struct Row {
        bool mirror;
        double centre_x;
    };
    const Row rows[] = {{false, 36.7}, {true, 200 - 36.7}};
    for (const auto& r : rows) {
        ASSERT_EQ(show(Json{{"device", "test:3"}, {"key", true}, {"mirror", r.mirror}}), (Json{{"ok", true}}));
        EXPECT_TRUE(pump_until([&] {
            ShapeInfo s = bubble_shape();
            return s.area > 1000 && s.area < 2600 && std::abs((s.x0 + s.x1) / 2.0 - r.centre_x) < 3;
        })) << "mirror " << r.mirror << ": centre " << (bubble_shape().x0 + bubble_shape().x1) / 2.0;
    }
}

TEST_F(CamCaptureE2E, SwitchingCamerasStopsTheOldFirstAndTheSameCameraIsNotRestarted) {
    ASSERT_EQ(show(Json{{"device", "test:1"}}), (Json{{"ok", true}}));
    ASSERT_TRUE(pump_until([] { return near(pixel(315, 300), {0, 177, 64}); }));
    auto before = camera_log().size();
    ASSERT_EQ(show(Json{{"device", "test:1"}}), (Json{{"ok", true}}));
    ASSERT_EQ(show(Json{{"device", "test:2"}}), (Json{{"ok", true}}));
    ASSERT_TRUE(pump_until([] { return near(pixel(315, 300), {0, 0, 255}); })) << "the blue camera";
    auto log = camera_log();
    std::vector<std::string> since(log.begin() + long(before), log.end());
    EXPECT_EQ(since, (std::vector<std::string>{"close test:1", "open test:2"}))
        << "test:1 again is no restart; test:2 closes test:1 before it opens";
    cam_hide();
    EXPECT_TRUE(pump_until([] { return logged("close test:2"); })) << "hiding stops the camera";
}

TEST_F(CamCaptureE2E, ACameraThatCannotOpenStopsTheOldOneAndLeavesNoPicture) {
    ASSERT_EQ(show(Json{{"device", "test:2"}}), (Json{{"ok", true}}));
    ASSERT_TRUE(pump_until([] { return near(pixel(315, 300), {0, 0, 255}); }));
    auto before = camera_log().size();
    std::vector<Json> events;
    cam_listen(+[](void* ctx, const char* t) { static_cast<std::vector<Json>*>(ctx)->push_back(Json::parse(t)); },
               &events);
    ASSERT_EQ(show(Json{{"device", "test:4"}}), (Json{{"ok", true}}));
    ASSERT_TRUE(pump_until([] { return logged("fail test:4"); }));
    auto log = camera_log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + long(before), log.end()),
              (std::vector<std::string>{"close test:2", "fail test:4"}));
    EXPECT_TRUE(pump_until([] { return near(pixel(315, 300), {30, 30, 30}, 8); })) << "no picture";
    cam_listen(nullptr, nullptr);
    EXPECT_TRUE(events.empty()) << "nothing is reported";
    // The next start with any camera opens it again.
    ASSERT_EQ(show(Json{{"device", "test:2"}}), (Json{{"ok", true}}));
    EXPECT_TRUE(pump_until([] { return camera_log().back() == "open test:2"; }));
}

TEST_F(CamCaptureE2E, EdgeMeasureOfTheGreenCameraSetsTheKeyColour) {
    std::vector<Json> events;
    cam_listen(+[](void* ctx, const char* t) { static_cast<std::vector<Json>*>(ctx)->push_back(Json::parse(t)); },
               &events);
    ASSERT_EQ(show(Json{{"device", "test:1"}, {"keyColor", "#0047bb"}}), (Json{{"ok", true}}));
    ASSERT_TRUE(pump_until([] { return near(pixel(315, 300), {0, 177, 64}); }));
    cam_capture().pick_edges();
    ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
    cam_listen(nullptr, nullptr);
    EXPECT_TRUE(events[0]["look"]["key"].get<bool>());
    std::string c = events[0]["look"]["keyColor"];
    auto rgb = std::array<int, 3>{std::stoi(c.substr(1, 2), nullptr, 16), std::stoi(c.substr(3, 2), nullptr, 16),
                                  std::stoi(c.substr(5, 2), nullptr, 16)};
    EXPECT_TRUE(near(rgb, {0, 177, 64}, 6)) << c;
}

} // namespace
} // namespace cvm
