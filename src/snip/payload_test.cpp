// The overlay payload: per-display clipping, the first selection by start mode, the cursor, the options, and
// the exact text the pages read (golden file).
#include "snip/payload.h"

#include "actions/action_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace kr;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two displays side by side: 0 is 1000 x 600 at the origin, 1 is 800 x 600 to its right.
PayloadInput two_displays(SnipStart start) {
    // Pixel sizes are twice the point sizes. The cursor lies on display 1, at (100, 50) in its own
    // coordinates, so the window and full modes pick that display.
    PayloadInput in;
    in.purpose = SnipPurpose::Shot;
    in.start = start;
    in.seq = 7;
    in.displays = {{Rect{0, 0, 1000, 600}, 2000, 1200}, {Rect{1000, 0, 800, 600}, 1600, 1200}};
    in.cursor = Point{1100, 50};
    return in;
}

// Gives null for no selection, so one comparison covers both its presence and its four numbers.
Json initial_of(const SnipPayload& p) {
    return p.initial ? Json{{"x", p.initial->x}, {"y", p.initial->y}, {"w", p.initial->w}, {"h", p.initial->h}}
                     : Json(nullptr);
}

TEST(Payload, WindowsAreClippedToEachDisplayAndThinStripsLeftOut) {
    struct Row {
        const char* name;
        OnScreenWindow w;
        std::optional<WindowRect> on0, on1;
    };
    // The rows sit around the limit of 4 points. A window at x 996.5 leaves 1000 - 996.5 = 3.5 on
    // display 0 and is dropped there, while 96.5 remain on display 1. At y 597 only 3 points of
    // height are left above the bottom edge at 600, so width alone is not enough.
    const std::vector<Row> rows = {
        {"across both", {"a", "", 900, 100, 300, 200, 1}, WindowRect{1, 900, 100, 100, 200}, WindowRect{1, 0, 100, 200, 200}},
        {"strip of 3.5 on the left display", {"a", "", 996.5, 0, 100, 100, 2}, std::nullopt, WindowRect{2, 0, 0, 96.5, 100}},
        {"strip of exactly 4 kept", {"a", "", 996, 0, 100, 100, 3}, WindowRect{3, 996, 0, 4, 100}, WindowRect{3, 0, 0, 96, 100}},
        {"height under 4 after clipping", {"a", "", 10, 597, 50, 50, 4}, std::nullopt, std::nullopt},
        {"entirely off screen", {"a", "", -500, 0, 100, 100, 6}, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto a = clip_window_to_display(Rect{0, 0, 1000, 600}, r.w);
        auto b = clip_window_to_display(Rect{1000, 0, 800, 600}, r.w);
        // These stop the test on a mismatch, so the expected values below are read only when they
        // exist.
        ASSERT_EQ(a.has_value(), r.on0.has_value());
        ASSERT_EQ(b.has_value(), r.on1.has_value());
        if (a) EXPECT_TRUE(a->id == r.on0->id && a->x == r.on0->x && a->y == r.on0->y && a->w == r.on0->w && a->h == r.on0->h);
        if (b) EXPECT_TRUE(b->id == r.on1->id && b->x == r.on1->x && b->y == r.on1->y && b->w == r.on1->w && b->h == r.on1->h);
    }
}

// Each row arranges one start mode and states what both displays should get: the first selection,
// the subject flag and whether presets are listed.
TEST(Payload, StartModesSetTheFirstSelectionOnlyOnTheCentreDisplay) {
    // With the shadow the frame is 1030, 80, 240 x 140, which display 1 sees as 30, 80, 240 x 140.
    // Its height differs from the listed window's 200, so the row shows which of the two frames
    // was used.
    auto shot_ok = [](std::uint32_t, bool shadow) -> PResult<WindowShot> {
        // The frame grows by 20 points each side when the shadow is kept.
        double grow = shadow ? 20 : 0;
        return WindowShot{BgraImage{{1, 2, 3, 4}, 1, 1}, 1050 - grow, 100 - grow, 200 + 2 * grow, 100 + 2 * grow};
    };
    auto shot_fails = [](std::uint32_t, bool) -> PResult<WindowShot> { return fail(PlatformError::failed("gone")); };
    auto pin = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9});
    struct Row {
        const char* name;
        SnipStart start;
        std::function<void(PayloadInput&)> arrange;
        Json initial0, initial1;
        bool subject0, subject1;
        bool presets;
    };
    // In the row for a selection that is too small, the pin spans x 997 to 1003. Its centre is
    // exactly 1000, which belongs to display 1, but only 3 points of it lie there. The selection
    // is dropped while the subject flag stays set on that display.
    const std::vector<Row> rows = {
        {"select", SnipStart::Select, [](auto&) {}, nullptr, nullptr, false, false, false},
        {"preset lists the preset sizes", SnipStart::Preset, [](auto&) {}, nullptr, nullptr, false, false, true},
        {"last across two displays goes to the centre's display, clipped", SnipStart::Last,
         [](auto& in) { in.last_region = Rect{900, 100, 400, 100}; }, nullptr,
         Json{{"x", 0.0}, {"y", 100.0}, {"w", 300.0}, {"h", 100.0}}, false, false, false},
        {"last whose centre is on no display", SnipStart::Last, [](auto& in) { in.last_region = Rect{3000, 0, 10, 10}; },
         nullptr, nullptr, false, false, false},
        {"last without a remembered region", SnipStart::Last, [](auto&) {}, nullptr, nullptr, false, false, false},
        {"window with its shadow frame", SnipStart::Window,
         [&](auto& in) {
             // Spans x 1050 to 1250 and y 0 to 200, so the cursor at (1100, 50) is inside it.
             in.windows = {{"o", "t", 1050, 0, 200, 200, 42}};
             in.shot.window_shadow = true;
             in.capture_window = shot_ok;
             // One byte is enough, since only the presence of the image is checked.
             in.encode_png = [](const BgraImage&) { return std::optional(std::vector<std::uint8_t>{1}); };
         },
         nullptr, Json{{"x", 30.0}, {"y", 80.0}, {"w", 240.0}, {"h", 140.0}}, false, true, false},
        {"window whose capture fails keeps the listed frame", SnipStart::Window,
         [&](auto& in) {
             // The selection falls back to this frame, whose x becomes 1050 - 1000 = 50 on display
             // 1.
             in.windows = {{"o", "t", 1050, 0, 200, 200, 42}};
             in.capture_window = shot_fails;
         },
         nullptr, Json{{"x", 50.0}, {"y", 0.0}, {"w", 200.0}, {"h", 200.0}}, false, false, false},
        {"window not under the cursor", SnipStart::Window,
         [&](auto& in) {
             // Ends at x 200, far from the cursor at 1100, so the window is skipped before the
             // working capture is called.
             in.windows = {{"o", "t", 0, 0, 200, 200, 42}};
             in.capture_window = shot_ok;
         },
         nullptr, nullptr, false, false, false},
        {"full on the second display", SnipStart::Full, [](auto&) {}, nullptr,
         Json{{"x", 0.0}, {"y", 0.0}, {"w", 800.0}, {"h", 600.0}}, false, false, false},
        {"image with a pin", SnipStart::Image,
         [&](auto& in) { in.annotate = std::pair{pin, Rect{100, 100, 50, 60}}; },
         Json{{"x", 100.0}, {"y", 100.0}, {"w", 50.0}, {"h", 60.0}}, nullptr, true, false, false},
        {"image without a pin behaves like select", SnipStart::Image, [](auto&) {}, nullptr, nullptr, false, false,
         false},
        {"subject kept though the clipped selection is too small", SnipStart::Image,
         [&](auto& in) { in.annotate = std::pair{pin, Rect{997, 100, 6, 60}}; }, nullptr, nullptr, false, true, false},
        {"live", SnipStart::Live, [](auto& in) { in.last_region = Rect{0, 0, 100, 100}; }, nullptr, nullptr, false,
         false, false},
        {"multi", SnipStart::Multi, [](auto&) {}, nullptr, nullptr, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh input for each row keeps one arrangement from leaking into the next.
        PayloadInput in = two_displays(r.start);
        r.arrange(in);
        PayloadOutput out = build_snip_payloads(in);
        ASSERT_EQ(out.payloads.size(), 2u);
        EXPECT_EQ(initial_of(out.payloads[0]), r.initial0);
        EXPECT_EQ(initial_of(out.payloads[1]), r.initial1);
        EXPECT_EQ(out.payloads[0].subject, r.subject0);
        EXPECT_EQ(out.payloads[1].subject, r.subject1);
        // The expected 1 is the number of presets in a default Shot, so changing that default
        // changes this check.
        for (const auto& p : out.payloads)
            EXPECT_EQ(p.presets.size(), r.presets ? 1u : 0u);
        // The image bytes are handed out once beside the payloads, and must be there exactly when
        // one display has the flag.
        EXPECT_EQ(out.subject != nullptr, r.subject0 || r.subject1);
    }
}

TEST(Payload, CursorBelongsToTheDisplayWhoseLeftAndTopEdgesItIsOn) {
    struct Row {
        const char* name;
        Point cursor;
        Json on0, on1;
    };
    // At x 1000 the point is past the end of display 0 and at local 0 of display 1. At y 600 it is
    // past the bottom of both, so neither page gets a cursor.
    const std::vector<Row> rows = {
        {"inside the first", {10, 20}, Json::array({10.0, 20.0}), nullptr},
        {"on the shared edge", {1000, 20}, nullptr, Json::array({0.0, 20.0})},
        {"on the bottom edge", {10, 600}, nullptr, nullptr},
        {"not finite", {kNaN, 20}, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PayloadInput in = two_displays(SnipStart::Select);
        in.cursor = r.cursor;
        auto out = build_snip_payloads(in);
        // Reading the written text back also checks that the cursor takes the form of a
        // two-element array.
        EXPECT_EQ(parse_json(write_snip_payload(out.payloads[0]))["cursor"], r.on0);
        EXPECT_EQ(parse_json(write_snip_payload(out.payloads[1]))["cursor"], r.on1);
    }
}

TEST(Payload, NonFiniteNumbersAreWrittenAsNull) {
    SnipPayload p;
    // The payload is filled by hand, so these values reach the writer without passing through the
    // clipping.
    p.rect = Rect{kNaN, 0, std::numeric_limits<double>::infinity(), 10};
    // Only the bad coordinate becomes null here; the selection itself is still an object.
    p.initial = Rect{0, -std::numeric_limits<double>::infinity(), 1, 1};
    p.start = SnipStart::Select;
    p.purpose = SnipPurpose::Shot;
    Json j = parse_json(write_snip_payload(p));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_TRUE(j["rect"]["x"].is_null());
    EXPECT_TRUE(j["rect"]["w"].is_null());
    EXPECT_TRUE(j["initial"]["y"].is_null());
}

TEST(Payload, OptionsCarryTheRecordingCapabilitiesInByteOrder) {
    // All four combinations are tried, so swapping the two capabilities would show up.
    for (bool clicks : {false, true})
        for (bool camera : {false, true}) {
            Capabilities caps;
            caps.record_clicks = clicks;
            caps.record_camera = camera;
            Json o = snip_opts(Shot{}, RecordCfg{}, caps);
            EXPECT_EQ(o["record"]["clicksOk"], clicks);
            EXPECT_EQ(o["record"]["cameraOk"], camera);
        }
    SnipPayload p;
    p.start = SnipStart::Select;
    p.purpose = SnipPurpose::Shot;
    p.opts = std::make_shared<const Json>(snip_opts(Shot{}, RecordCfg{}, Capabilities{}));
    std::string text = write_snip_payload(p);
    // The text is cut here because "cursor" is also a key of the payload itself, ahead of the
    // options, and would otherwise be found first.
    std::string opts = text.substr(text.find("\"opts\":"));
    std::vector<std::string> keys = {"colorFormat", "crosshair", "cursor",      "keys", "radius",      "record",
                                     "shadow",      "shadowColor", "tip",       "toolbarDelay", "windowShadow"};
    // Each search starts where the previous key was found, so a key that comes too early is not
    // found and the test stops.
    std::size_t at = 0;
    for (const auto& k : keys) {
        std::size_t found = opts.find("\"" + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k << " out of order in " << opts;
        at = found;
    }
    // Pins the recording group's exact text, and with it the defaults: clicks and system sound on,
    // microphone and camera off, both capabilities false.
    std::string rec = opts.substr(opts.find("\"record\":"));
    EXPECT_TRUE(rec.starts_with(R"("record":{"camera":false,"cameraOk":false,"clicks":true,"clicksOk":false,"mic":false,"sys":true})"))
        << rec;
}

TEST(Payload, TwoDisplayPayloadsMatchTheGoldenText) {
    // The cursor is on display 1, so its payload starts with the whole display selected and the
    // other has a null selection.
    PayloadInput in = two_displays(SnipStart::Full);
    // The first window crosses the shared edge and is listed on both displays, 100 points wide on
    // the left and 200 on the right. The second lies on display 0 alone.
    in.windows = {{"Files", "Home", 900, 100, 300, 200, 12}, {"Term", "sh", 10, 10, 100, 50, 7}};
    // Set although the start mode is full, where both payloads must still list no presets.
    in.shot.presets = {{400, 300}, {1280, 720}};
    in.caps.record_clicks = true;
    auto out = build_snip_payloads(in);
    // One payload per line, each ended by a newline, so the golden file needs its final newline
    // too.
    std::string got = write_snip_payload(out.payloads[0]) + "\n" + write_snip_payload(out.payloads[1]) + "\n";
    std::ifstream golden(std::string(KR_SOURCE_DIR) + "/src/snip/testdata/two_displays.json");
    std::stringstream want;
    // If the file can't be opened nothing is copied, and the comparison fails against an empty
    // text.
    want << golden.rdbuf();
    EXPECT_EQ(got, want.str());
}

} // namespace
