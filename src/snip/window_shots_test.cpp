// Window shots and the live grab: the row layout, where the composite is shown, the canvas drawn with cairo,
// and both commands against a session whose screen and windows are stood in for.
#include "snip/window_shots.h"

#include "e2e/harness.h"
#include "image/encode.h"
#include "shortcuts/testing/fake_backend.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "snip/testing/fake_shell.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <thread>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// Sizes are in points, and each row pins a different part of the choice. Two 400 x 300 shots side
// by side make 820 x 300 (ratio 2.73, area 246000), which beats stacking them at 400 x 620 (area
// 248000). The wide shot with two small ones under it is 100 + 20 + 200 = 320 high, and its ratio
// of 2.81 still passes the limit of 3.
TEST(ShotLayout, TheLeastElongatedThenSmallestLayoutWins) {
    struct Row {
        const char* name;
        std::vector<std::pair<double, double>> sizes;
        double w, h;
    };
    const std::vector<Row> rows = {
        {"two 400 x 300 in one row", {{400, 300}, {400, 300}}, 820, 300},
        {"five 1000 x 100 one a row (k = 3)", std::vector<std::pair<double, double>>(5, {1000, 100}), 1000, 580},
        {"one window", {{300, 200}}, 300, 200},
        {"a wide one and two small ones", {{900, 100}, {200, 200}, {200, 200}}, 900, 320},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ShotLayout l = layout_shots(r.sizes);
        EXPECT_EQ(l.w, r.w);
        EXPECT_EQ(l.h, r.h);
        EXPECT_EQ(l.places.size(), r.sizes.size());
    }
}

// The first row has a display starting at x = 100, so a window at 150 must come back as 50,
// relative to that display. In the second row 601 + 200 = 801 passes the edge at 800, so the
// window's own place is dropped and the canvas is centred: (800 - 200) / 2 = 300. In the third the
// room is 1360 x 820, the scale is min(0.68, 0.82) = 0.68, and the height becomes 680.
TEST(ShotLayout, PlacementKeepsAWindowWhereItIsOrFitsTheComposite) {
    struct Row {
        const char* name;
        Rect display;
        double cw, ch;
        std::optional<Rect> single;
        Rect want;
    };
    const std::vector<Row> rows = {
        {"a window inside the display", {100, 0, 800, 600}, 200, 100, Rect{150, 50, 200, 100}, {50, 50, 200, 100}},
        {"one point past the right edge", {0, 0, 800, 600}, 200, 100, Rect{601, 50, 200, 100}, {300, 250, 200, 100}},
        {"2000 x 1000 on 1440 x 900", {0, 0, 1440, 900}, 2000, 1000, std::nullopt, {40, 110, 1360, 680}},
        {"never enlarged", {0, 0, 1440, 900}, 100, 50, std::nullopt, {670, 425, 100, 50}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Rect got = window_shot_placement(r.display, r.cw, r.ch, r.single);
        EXPECT_EQ(got.x, r.want.x);
        EXPECT_EQ(got.y, r.want.y);
        EXPECT_EQ(got.w, r.want.w);
        EXPECT_EQ(got.h, r.want.h);
    }
}

// Builds a one-colour shot. pw and ph are pixels while x, y, w and h are points, so their quotient
// is the shot's own scale: 20 pixels over 10 points is a 2x shot. The colour bytes are stored as
// given, so a translucent caller must pass them already premultiplied.
WindowShot solid_shot(std::uint32_t pw, std::uint32_t ph, double x, double y, double w, double h, std::uint8_t b,
                      std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    WindowShot s;
    s.image.width = pw;
    s.image.height = ph;
    for (std::uint32_t k = 0; k < pw * ph; ++k)
        s.image.bytes.insert(s.image.bytes.end(), {b, g, r, a});
    s.x = x, s.y = y, s.w = w, s.h = h;
    return s;
}

// The image is taken as packed, four bytes a pixel with no row padding. Coordinates are canvas
// pixels, not points, and are not checked against the size.
const std::uint8_t* pixel(const BgraImage& img, std::uint32_t x, std::uint32_t y) {
    return img.bytes.data() + (std::size_t(y) * img.width + x) * 4;
}

TEST(ShotCanvas, ShotsAreDrawnAtTheCanvasScaleAndTranslucentEdgesStayLight) {
    // A 1x shot on a 2x canvas is resized up; a 2x shot is drawn as it is.
    std::vector<WindowShot> shots = {solid_shot(10, 10, 0, 0, 10, 10, 255, 0, 0, 255),
                                     solid_shot(20, 20, 0, 0, 10, 10, 64, 64, 64, 128)};
    // One row is 40 x 10 and two rows are 10 x 40, so both have ratio 4 and count as elongated.
    // The tie goes to fewer rows, which puts the second shot at point 30, or pixel 60 at scale 2;
    // pixels 20 to 59 are the gap.
    ShotLayout layout = layout_shots({{10, 10}, {10, 10}});
    BgraImage canvas = compose_shots(shots, layout, 2);
    ASSERT_EQ(canvas.width, 80u); // (10 + 20 + 10) points x 2
    ASSERT_EQ(canvas.height, 20u);
    EXPECT_EQ(pixel(canvas, 10, 10)[0], 255);
    EXPECT_EQ(pixel(canvas, 19, 19)[3], 255) << "the resized shot fills its whole place";
    EXPECT_EQ(pixel(canvas, 40, 10)[3], 0) << "the gap stays transparent";
    EXPECT_EQ(pixel(canvas, 70, 10)[3], 128);

    // Encoded as PNG, the half-transparent grey is 128 straight, not the premultiplied 64 (dark edges).
    auto png = encode_png_rgba(std::span<const std::uint8_t>(canvas.bytes), canvas.width, canvas.height);
    ASSERT_TRUE(png);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
    // The same pixel (70, 10) as checked on the canvas, inside the translucent shot. Undoing the
    // premultiplication gives 64 * 255 / 128 = 127.5, hence the tolerance of 1 on the colour but
    // none on the alpha.
    const std::uint8_t* p = rgba.data() + (10 * canvas.width + 70) * 4;
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_EQ(p[3], 128);
}

// Runs the real commands on an application whose shell is a fake. The context is built once for
// the suite, while the application and the fake's record are new for each test. The record is held
// by shared pointer, so a test can still read it after the application is gone.
class WindowShots : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        e2e::init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        fakes::install_fake_hotkeys(app->hotkeys());
        shell = fakes::install_fake_shell(*app);
        ASSERT_TRUE(register_snip_commands(*app));
        app->action_targets().current_settings = [](Application&) { return Settings{}; };
        app->action_targets().hide_ocr_panel = [](Application&) {};
        // Two displays, the second at scale 2, and three listed windows with ids 11, 12 and 13.
        // Listing and capture are separate tables: removing an id from window_shots alone gives a
        // window that is still listed but can't be captured. The shots differ in colour and are
        // all 1x.
        shell->with([](fakes::ShellRecord& r) {
            MonitorInfo a, b;
            a.width = 800, a.height = 600, a.scale = 1;
            b.x = 800, b.width = 1600, b.height = 1200, b.scale = 2;
            r.monitors = {a, b};
            r.windows = {{"a", "", 10, 10, 100, 50, 11}, {"b", "", 200, 10, 100, 50, 12}, {"c", "", 0, 0, 9, 9, 13}};
            r.window_shots[11] = solid_shot(100, 50, 10, 10, 100, 50, 1, 2, 3, 255);
            r.window_shots[12] = solid_shot(100, 50, 200, 10, 100, 50, 4, 5, 6, 255);
            r.window_shots[13] = solid_shot(9, 9, 0, 0, 9, 9, 7, 8, 9, 255);
        });
    }
    void TearDown() override {
        // A capture still held would keep its thread waiting, so it is let go before the session
        // and the application are ended.
        shell->release_capture();
        // The last test destroys the application itself, which leaves nothing more to end here.
        if (!app)
            return;
        end_snip_session(*app);
        e2e::pump_for(50ms);
        app.reset();
    }
    // Starts a session and pumps the main loop until it is current, since the start captures the
    // displays and finishes later. The returned number must go with each command; another number
    // is answered with "gone".
    std::uint64_t open() {
        start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
        EXPECT_TRUE(e2e::pump_until([&] {
            return app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); });
        }));
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current->seq; });
    }
    // Sends a command and waits for its answer. Failures arrive as JSON strings too, so after
    // parsing they compare with plain text.
    std::pair<bool, Json> cmd(const std::string& name, Json args) {
        auto [ok, text] = e2e::call(*app, name, std::move(args));
        return {ok, parse_json(text)};
    }
    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::ShellRecord> shell;
};

TEST_F(WindowShots, PicksWinOverIdsAndAreEmptiedAfterTheShot) {
    std::uint64_t seq = open();
    cmd("snip_pick", {{"seq", seq}, {"id", 11}});
    cmd("snip_pick", {{"seq", seq}, {"id", 12}});
    auto [ok, reply] = cmd("snip_windows", {{"i", 0}, {"seq", seq}, {"ids", {13}}});
    ASSERT_TRUE(ok) << reply;
    auto threads = shell->with([](fakes::ShellRecord& r) { return r.window_threads; });
    EXPECT_EQ(threads.size(), 2u) << "13 is ignored while picks exist";
    EXPECT_NE(threads[0], threads[1]) << "one thread per window";
    auto canvas = shell->with([](fakes::ShellRecord& r) { return r.encoded_png.back(); });
    // Two 100 x 50 shots: one row (220 x 50) is elongated, so one above the other, drawn at the largest
    // display scale (2).
    EXPECT_EQ(canvas.width, 200u);
    EXPECT_EQ(canvas.height, 240u);
    // Picks are used up by the shot, so they can't override the ids of a later one.
    EXPECT_TRUE(app->states().snip.session.with([](const SessionSlot& s) { return s.current->picks.empty(); }));
    EXPECT_TRUE(app->states().snip.session.with([](const SessionSlot& s) { return s.current->subject != nullptr; }));
    // The composite centred on display 0 (800 x 600), not enlarged.
    EXPECT_EQ(reply, (Json{{"x", 350.0}, {"y", 240.0}, {"w", 100.0}, {"h", 120.0}}));
}

TEST_F(WindowShots, APickedWindowThatClosedIsLeftOutAndCounted) {
    std::uint64_t seq = open();
    cmd("snip_pick", {{"seq", seq}, {"id", 11}});
    cmd("snip_pick", {{"seq", seq}, {"id", 12}});
    shell->with([](fakes::ShellRecord& r) { r.window_shots.erase(12); }); // closed before Ctrl was let go
    auto [ok, reply] = cmd("snip_windows", {{"i", 0}, {"seq", seq}, {"ids", Json::array()}});
    ASSERT_TRUE(ok) << reply;
    // With one shot left the reply is the window's own place, as for a single window, and "left"
    // carries the number that failed.
    EXPECT_EQ(reply, (Json{{"x", 10.0}, {"y", 10.0}, {"w", 100.0}, {"h", 50.0}, {"left", 1}}));
}

TEST_F(WindowShots, OneWindowOnItsDisplayIsShownWhereItIs) {
    std::uint64_t seq = open();
    // 99 is not in the window list, so it is dropped before capture and the reply has no "left",
    // unlike a listed window whose capture fails.
    auto [ok, reply] = cmd("snip_windows", {{"i", 0}, {"seq", seq}, {"ids", {12, 99}}});
    ASSERT_TRUE(ok) << reply;
    EXPECT_EQ(reply, (Json{{"x", 200.0}, {"y", 10.0}, {"w", 100.0}, {"h", 50.0}}));
}

TEST_F(WindowShots, FailuresRejectWithTheirTextsAndStoreNothing) {
    std::uint64_t seq = open();
    struct Row {
        const char* name;
        Json args;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"no listed window", {{"i", 0}, {"seq", seq}, {"ids", {99}}}, "no windows"},
        {"another session", {{"i", 0}, {"seq", seq + 1}, {"ids", {11}}}, "gone"},
        {"display beyond the list", {{"i", 2}, {"seq", seq}, {"ids", {11}}}, "no screen"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto [ok, reply] = cmd("snip_windows", r.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(reply, r.error);
    }
    // The windows stay listed but none can be captured, which gets past the "no windows" check and
    // fails at the capture itself.
    shell->with([](fakes::ShellRecord& r) { r.window_shots.clear(); });
    auto [ok, reply] = cmd("snip_windows", {{"i", 0}, {"seq", seq}, {"ids", {11, 12}}});
    EXPECT_EQ(reply, "capture failed");
    EXPECT_TRUE(app->states().snip.session.with([](const SessionSlot& s) { return s.current->subject == nullptr; }));
}

TEST_F(WindowShots, ASessionEndedDuringTheCaptureGetsNothing) {
    for (const char* command : {"snip_windows", "snip_grab"}) {
        SCOPED_TRACE(command);
        std::uint64_t seq = open();
        // Set only after open(), because the session's start needs captures of its own. Zeroing
        // the counters makes the wait below see this command's capture and not the start's.
        shell->with([](fakes::ShellRecord& r) {
            r.hold_capture = true;
            r.captures = 0;
            r.capture_window_calls = 0;
        });
        auto reply = std::make_shared<std::pair<bool, std::string>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Dispatched directly because cmd() would wait for the answer, and the session has to end
        // in between. The responder shares ownership of reply and done, so a late answer stays
        // valid even if an assertion has left the test.
        app->commands().dispatch(Invoke{command, "snip-0", Json{{"i", 0}, {"seq", seq}, {"ids", {11}}},
                                        Responder([reply, done](bool ok, std::string text) {
                                            *reply = {ok, text};
                                            *done = true;
                                        })});
        // The sum lets one wait serve both commands, whichever of the two counters they raise.
        ASSERT_TRUE(e2e::pump_until([&] {
            return shell->with([](fakes::ShellRecord& r) { return r.captures + r.capture_window_calls; }) > 0;
        }));
        end_snip_session(*app);
        shell->release_capture();
        ASSERT_TRUE(e2e::pump_until([&] { return done->load(); }));
        EXPECT_FALSE(reply->first);
        // This is the raw reply text, not parsed as in cmd(), so the JSON quotes are part of it.
        EXPECT_EQ(reply->second, "\"gone\"");
        EXPECT_FALSE(app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); }));
    }
}

TEST_F(WindowShots, GrabReplacesTheDisplayImageItsEncodingAndPayloadSize) {
    std::uint64_t seq = open();
    shell->with([](fakes::ShellRecord& r) { r.monitors[1].width = 1000; }); // a different grab size
    // Kept in step with the new grab: 1000 pixels at scale 2 are 500 points.
    app->states().snip.session.with([](SessionSlot& s) { s.current->displays[1].rect.w = 500; });
    auto [ok, reply] = cmd("snip_grab", {{"i", 1}, {"seq", seq}});
    ASSERT_TRUE(ok) << reply;
    EXPECT_TRUE(reply.is_null());
    // The tuple holds copies, so the encoded bytes can be compared after the session lock is
    // released.
    auto [w, bmp, payload_w] = app->states().snip.session.with([](const SessionSlot& s) {
        return std::tuple{s.current->displays[1].image.width, *s.current->displays[1].encoded, s.current->payloads[1].width};
    });
    EXPECT_EQ(w, 1000u);
    EXPECT_EQ(payload_w, 1000u);
    // The fake's encoding ends in the width cut to one byte: 1000 mod 256 = 232. The 1600 of the
    // first capture would give 64, so an old encoding left in place would show.
    EXPECT_EQ(bmp, (std::vector<std::uint8_t>{'B', 'M', std::uint8_t(1000)}));

    EXPECT_EQ(cmd("snip_grab", {{"i", 2}, {"seq", seq}}).second, "no screen");
    shell->with([](fakes::ShellRecord& r) { r.capture_error = PlatformError::failed("rect not on any display"); });
    EXPECT_EQ(cmd("snip_grab", {{"i", 0}, {"seq", seq}}).second, "Failed(\"rect not on any display\")");
}

TEST_F(WindowShots, AnApplicationEndedDuringAStartEndsAfterIt) {
    shell->with([](fakes::ShellRecord& r) { r.hold_capture = true; });
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    ASSERT_TRUE(e2e::pump_until([&] { return shell->with([](fakes::ShellRecord& r) { return r.captures; }) > 0; }));
    // The capture goes on only once the application has begun to end, as on a machine too busy to finish the
    // start before the user quits. The application is still whole until its end returns.
    Application* ending = app.get();
    // Has to be a second thread: reset() keeps this one busy until the start is over, and the
    // start waits for the release.
    std::thread releaser([&] {
        while (!ending->lifeline().ending())
            std::this_thread::sleep_for(1ms);
        shell->release_capture();
    });
    app.reset();
    releaser.join();
    // The start ran to its last step (the overlays' payloads) before the application was gone.
    auto shows = shell->with([](fakes::ShellRecord& r) {
        return std::ranges::count_if(r.events, [](const auto& e) { return std::get<1>(e) == "snip:show"; });
    });
    // One show for each of the two displays.
    EXPECT_EQ(shows, 2);
}

} // namespace
