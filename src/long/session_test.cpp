// The scrolling capture with the screen, the wheel and the side window stood in for: where the side window
// goes, how snip_long refuses, and how a session scrolls, stitches, ends and leaves the pointer.
#include "long/session.h"

#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "e2e/harness.h"
#include "image/decode.h"
#include "long/testing/fake_long_shell.h"
#include "shortcuts/testing/fake_backend.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "snip/testing/fake_shell.h"
#include "stitch/test_frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace kr;
using namespace std::chrono_literals;
namespace corpus = kr::stitch::corpus;

namespace {

// Width and height are physical pixels, not points: with scale 2, 2880 x 1800 stands for a logical
// area of 1440 x 900.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale = scale;
    return m;
}

// The expected frames pin the margins. The gap to the region is 12 points: a region ending at 100
// + 400 = 500 puts the window at 512. On a 1440-wide monitor a region from 1000 to 1300 would need
// 1312 + 300 = 1612, so the window goes left, to 1000 - 12 - 300 = 688. With no room on either
// side it sits inside the right edge, at 1440 - 300 - 12 = 1128.
TEST(LongPlacement, SideWindowFollowsTheTableOfPlaces) {
    struct Row {
        const char* what;
        Rect region;
        std::optional<MonitorInfo> monitor;
        Rect frame;
    };
    // The vertical place is held inside the monitor too. A region at y 0 or 10 gets a window at
    // 30, and one at 800 on a 900-high monitor gets 372, which leaves 8 points below the 520-high
    // window. The second monitor begins at x 1440, so a calculation that left out the monitor's
    // origin would take 1812 for a place off the screen.
    const Row rows[] = {
        {"right of the region", {100, 200, 400, 300}, monitor(0, 0, 1440, 900), {512, 200, 300, 520}},
        {"left of it near the right edge", {1000, 200, 300, 300}, monitor(0, 0, 1440, 900), {688, 200, 300, 520}},
        {"over its right part when it spans the monitor", {0, 0, 1440, 900}, monitor(0, 0, 1440, 900),
         {1128, 30, 300, 520}},
        {"top lowered to stay on the monitor", {100, 800, 200, 50}, monitor(0, 0, 1440, 900), {312, 372, 300, 520}},
        {"logical size of a scaled monitor", {100, 100, 200, 200}, monitor(0, 0, 2880, 1800, 2), {312, 100, 300, 520}},
        {"second monitor's own edges", {1500, 10, 300, 300}, monitor(1440, 0, 1024, 768), {1812, 30, 300, 520}},
        {"no monitor: 1440 x 900 at the origin", {1200, 100, 100, 100}, std::nullopt, {888, 100, 300, 520}},
    };
    for (const Row& r : rows) {
        // Exact comparison of doubles works here because each expected coordinate is a whole
        // number.
        const Rect f = side_window_frame(r.region, r.monitor);
        EXPECT_EQ(f.x, r.frame.x) << r.what;
        EXPECT_EQ(f.y, r.frame.y) << r.what;
        EXPECT_EQ(f.w, r.frame.w) << r.what;
        EXPECT_EQ(f.h, r.frame.h) << r.what;
    }
}

// A 500-high monitor cannot hold the usual 520, so the height becomes 440. The monitor starts at y
// 1000 to show that the limits count from its own top, not from zero: the window's top stays
// between 1030 and 1052 even for a region that begins above the monitor (y 900) or far down it (y
// 1300).
TEST(LongPlacement, ShortMonitorGetsAShorterWindowNearItsTop) {
    for (double y : {-100.0, 0.0, 10.0, 40.0, 300.0}) {
        const Rect f = side_window_frame({100, 1000 + y, 200, 100}, monitor(0, 1000, 800, 500));
        EXPECT_EQ(f.h, 440);
        EXPECT_GE(f.y, 1000 + 30) << y;
        EXPECT_LE(f.y, 1000 + 52) << y;
    }
}

TEST(LongSteps, ClicksNeverScrollMoreThanTheStep) {
    struct Row {
        double step_px, per_click;
        std::uint32_t clicks;
    };
    // The division rounds down: 299 / 100 gives 2 clicks and 1000 / 37 gives 27, which is 999
    // pixels. Rounding up could scroll past the overlap the stitcher needs. Two inputs meet the
    // floor of one click: a step smaller than a click (50 against 100) and a step of 0. An unknown
    // click size of 0 also gives one click and must not reach the division.
    const Row rows[] = {{300, 0, 1}, {300, 100, 3}, {299, 100, 2}, {50, 100, 1}, {1000, 37, 27}, {0, 20, 1}};
    for (const Row& r : rows)
        EXPECT_EQ(clicks_for_step(r.step_px, r.per_click), r.clicks) << r.step_px << " " << r.per_click;
}

TEST(LongSteps, StepRuleFollowsBodyAndScrollLimit) {
    // The scale comes from comparing frame and region: 400 pixels across 200 points. The step is
    // in points while body and limit are in pixels, so both have to be divided by this scale.
    const LongParams p = long_params({0, 0, 200, 300}, 400, 600); // scale 2
    EXPECT_EQ(p.edge, 32u);
    EXPECT_EQ(p.preview_width, 400u);
    // A body of 0 rows means the stitcher has not measured it yet, so the region's 300 points are
    // used: 300 x 0.3 = 90.
    EXPECT_DOUBLE_EQ(long_step_points(p, 0, std::nullopt, false), 90);      // region height x 0.3
    EXPECT_DOUBLE_EQ(long_step_points(p, 400, std::nullopt, false), 90);    // 400 / 2 x 0.45
    // 40 rows are 20 points, and 45 % of that is 9, so the floor of 30 decides.
    EXPECT_DOUBLE_EQ(long_step_points(p, 40, std::nullopt, false), 30);     // at least 30
    EXPECT_DOUBLE_EQ(long_step_points(p, 400, 100.0, false), 90);           // limit only once caught up
    EXPECT_DOUBLE_EQ(long_step_points(p, 400, 100.0, true), 42.5);          // 100 x 0.85 / 2
    // 4 x 0.85 / 2 is 1.7, raised to 10. The limit is applied after the floor of 30, so a tight
    // limit can bring the step below 30 but not below 10.
    EXPECT_DOUBLE_EQ(long_step_points(p, 400, 4.0, true), 10);              // at least 10
    // Wide frames get fewer rows: 5000 x 24000 is 120 million pixels, while a 1000-wide frame
    // stops at 30000 rows. The limit of ten region heights is not part of this cap, as it would
    // give about 1000 rows for these 100-row frames.
    EXPECT_EQ(long_params({0, 0, 100, 100}, 5000, 100).rows_cap, 24000u);
    EXPECT_EQ(long_params({0, 0, 100, 100}, 1000, 100).rows_cap, 30000u);
}

// Drives real sessions against faked services. Each test gets its own Application, and the session
// runs on threads of its own, so a test starts it through the command, pumps the main loop until a
// condition holds, and then looks at the shared long_shot state and at the fakes' records. Records
// are read through with(), as the session may be writing to them.
class LongSession : public ::testing::Test {
protected:
    // GTK is initialised before the context is built, and both happen once for the suite; the
    // Application of each test is built on this one context.
    static void SetUpTestSuite() {
        e2e::init_gtk();
        s_context = new AppContext(build_context());
    }
    // The fake shells go in before the commands are registered, because install_long keeps
    // services that a test has already put in place. Registering first could leave the real screen
    // and wheel connected.
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        hotkeys = fakes::install_fake_hotkeys(app->hotkeys());
        snip = fakes::install_fake_shell(*app);
        snip->monitors = {monitor(0, 0, 1000, 800)};
        fake = fakes::install_fake_long_shell(app->states().long_shot);
        ASSERT_TRUE(register_snip_commands(*app));
        ASSERT_TRUE(register_long_commands(*app));
        ActionTargets& t = app->action_targets();
        t.current_settings = [](Application&) { return Settings{}; };
        t.show_lookup_panel = [](Application&, LookupFailure) {};
        t.hide_ocr_panel = [](Application&) {};
        t.camera_overlay_mode = [](Application&) { return std::uint8_t(0); };
        t.hide_camera_overlay = [](Application&) {};
    }
    // The order matters. A session held inside a scroll has to be released first, or it could not
    // notice the stop request and its thread would not end. Session threads hold a reference to
    // the Application, so it is destroyed only after the thread count has reached 0 and the loop
    // has had 20 ms to run work still queued.
    void TearDown() override {
        fake->release();
        app->states().long_shot.stop_requested = true;
        e2e::pump_until([&] { return app->states().long_shot.threads.load() == 0; }, 60s);
        end_snip_session(*app);
        e2e::pump_for(20ms);
        app.reset();
    }

    // Opens the capture overlay and returns the session's sequence number, which snip_long must be
    // given; 0 means no session came up.
    std::uint64_t open_snip() {
        auto shows = [&] {
            return snip->with([](fakes::ShellRecord& r) {
                return std::count_if(r.events.begin(), r.events.end(), [](auto& e) { return std::get<1>(e) == "snip:show"; });
            });
        };
        // The record keeps the events of earlier overlays in the same test, so the wait is for the
        // count to rise, not for it to be non-zero.
        const auto before = shows();
        start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
        EXPECT_TRUE(e2e::pump_until([&] { return shows() > before; }, 10s));
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t(0); });
    }
    // The second value is JSON text: "null" on success, and on a refusal a quoted word, which is
    // why the expected strings carry escaped quotes.
    std::pair<bool, std::string> snip_long(std::uint64_t seq, double x, double y, double w, double h) {
        return e2e::call(*app, "snip_long", Json{{"i", 0}, {"seq", seq}, {"x", x}, {"y", y}, {"w", w}, {"h", h}});
    }
    // Returns a copy, so two snapshots can be compared later while the session goes on publishing.
    LongUpdate update() { return app->states().long_shot.update.with([](const LongUpdate& u) { return u; }); }
    bool call_close() { return e2e::call(*app, "long_close").first; }
    // Needs the flag cleared, the threads gone and the phase moved on, since these change at
    // different moments and a test reading early could see a half-finished end. It also holds
    // before the first session, when the phase is empty, so it means something only after
    // snip_long has accepted a start.
    bool finished() {
        const LongState& st = app->states().long_shot;
        return !st.active.load() && st.threads.load() == 0 && update().phase != "running";
    }
    // Stores a pointer, not a copy: the scene must outlive the session. Scenes are locals of the
    // test body and are destroyed before TearDown runs, so a test has to wait for finished()
    // before it returns.
    void use_scene(const corpus::Scene& scene) {
        fake->with([&](fakes::LongRecord& r) { r.scene = &scene; });
    }
    // Starts a session over a region of the scene's frame size (scale 1) and waits for its end.
    LongUpdate run_to_end() {
        // The region has the size of the scene's frames, which makes one point one pixel, so
        // heights in the expectations can be compared with rows directly.
        const std::uint64_t seq = open_snip();
        const auto& sp = fake->with([](fakes::LongRecord& r) { return r.scene->params(); });
        auto started = snip_long(seq, 10, 20, sp.width, sp.height);
        EXPECT_TRUE(started.first) << started.second;
        EXPECT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
        return update();
    }
    // The decoded result in capture byte order.
    std::vector<std::uint8_t> full_pixels(std::uint32_t& w, std::uint32_t& h) {
        // With no stored result, or one that cannot be decoded, the vector is empty and w and h
        // keep the caller's values.
        SharedBytes full = app->states().long_shot.full.with([](const SharedBytes& b) { return b; });
        if (!full)
            return {};
        auto img = decode_image(*full);
        if (!img)
            return {};
        w = img->width;
        h = img->height;
        // Decoding gives red first while captures have blue first, so the two are swapped in each
        // pixel; without this a correct result would differ from the scene in colour.
        for (std::size_t i = 0; i + 3 < img->pixels.size(); i += 4)
            std::swap(img->pixels[i], img->pixels[i + 2]);
        return std::move(img->pixels);
    }
    // Runs a session over a 320-wide region `height` tall, sleeps a tenth of what the session asks, and
    // returns the result's pixels in capture byte order.
    std::vector<std::uint8_t> run_fast(std::uint32_t height, std::uint32_t& w, std::uint32_t& h) {
        // The waits are shortened, not dropped, so the session still pauses between captures and
        // the stitching worker gets time to catch up.
        app->states().long_shot.shell->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 10); };
        const std::uint64_t seq = open_snip();
        EXPECT_TRUE(snip_long(seq, 10, 20, 320, height).first);
        EXPECT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
        return full_pixels(w, h);
    }
    // Pixels of `px` unlike those of `truth` at the same place.
    static std::size_t unlike(const std::vector<std::uint8_t>& px, const std::vector<std::uint8_t>& truth) {
        // Compares just the length both images share and ignores alpha, so an image that is too
        // short can still count 0; callers check width and height themselves. Both images must
        // have the same width and start at the same row, or the offsets would not match.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i + 2 < std::min(px.size(), truth.size()); i += 4)
            wrong += px[i] != truth[i] || px[i + 1] != truth[i + 1] || px[i + 2] != truth[i + 2];
        return wrong;
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::FakeHotkeys::Shared> hotkeys;
    std::shared_ptr<fakes::ShellRecord> snip;
    // Shared with the shell installed in the Application, so a test can change the fake's
    // behaviour and read what it recorded while a session runs. SetUp replaces it, which clears
    // the counts.
    std::shared_ptr<fakes::LongRecord> fake;
};

// The seed is fixed so that a failure can be repeated. The 320 x 240 frame fits the fake 1000 x
// 800 monitor and is the region size most sessions here ask for.
corpus::SceneParams scene_params(std::uint32_t screens, std::uint32_t header = 24, std::uint32_t footer = 16) {
    corpus::SceneParams p;
    p.seed = 7;
    p.width = 320;
    p.height = 240;
    p.header = header;
    p.footer = footer;
    p.screens = screens;
    return p;
}

// Pins the exact text, key order included: before the first session the phase is an empty string
// and the reason is null, yet the record itself is there, so the window can read its fields
// without a special case.
TEST_F(LongSession, CurrentBeforeAnySessionIsTheEmptyRecordNeverNull) {
    auto got = e2e::call(*app, "long_current");
    ASSERT_TRUE(got.first);
    EXPECT_EQ(got.second, R"({"seq":0,"phase":"","width":0,"height":0,"scale":0.0,"reason":null,"version":0})");
}

TEST_F(LongSession, RefusalsComeInOrderAndChangeNothing) {
    const LongUpdate before = update();
    // Argument errors first, from the shell's reader.
    auto bad = e2e::call(*app, "snip_long", Json{{"i", 0}, {"seq", 1}, {"x", 0}, {"y", 0}, {"w", "wide"}, {"h", 50}});
    EXPECT_FALSE(bad.first);
    EXPECT_NE(bad.second.find("invalid args `w` for command `snip_long`"), std::string::npos) << bad.second;
    auto missing = e2e::call(*app, "snip_long", Json{{"i", 0}, {"x", 0}, {"y", 0}, {"w", 50}, {"h", 50}});
    EXPECT_NE(missing.second.find("missing required key seq"), std::string::npos) << missing.second;

    // No capture session: gone, even when everything else would refuse too.
    fake->with([](fakes::LongRecord& r) { r.granted = false; });
    EXPECT_EQ(snip_long(1, 0, 0, 10, 10), std::pair(false, std::string("\"gone\"")));
    const std::uint64_t seq = open_snip();
    // An overlay is open now, but the number belongs to another session; that counts as "gone"
    // just like having none.
    EXPECT_EQ(snip_long(seq + 1, 0, 0, 100, 100), std::pair(false, std::string("\"gone\"")));
    // Then permission before size.
    EXPECT_EQ(snip_long(seq, 0, 0, 10, 10), std::pair(false, std::string("\"noPermission\"")));
    fake->with([](fakes::LongRecord& r) { r.granted = true; });
    // 39 fails on either side alone, so both sides have a minimum. The busy test starts with 40 x
    // 40, the smallest size accepted.
    EXPECT_EQ(snip_long(seq, 0, 0, 39, 100), std::pair(false, std::string("\"small\"")));
    EXPECT_EQ(snip_long(seq, 0, 0, 100, 39), std::pair(false, std::string("\"small\"")));
    EXPECT_EQ(update(), before);
    // A refused call must not use up a sequence number; the first accepted session gets 1.
    EXPECT_EQ(app->states().long_shot.seq_counter.load(), 0u);
    EXPECT_FALSE(app->states().long_shot.active.load());
    EXPECT_TRUE(fake->with([](fakes::LongRecord& r) { return r.shown.empty(); })) << "no window before a start";
}

TEST_F(LongSession, BusyLeavesTheRunningSessionAlone) {
    corpus::Scene scene(scene_params(3));
    use_scene(scene);
    // The session stops inside its first scroll and waits there for release(), so it is certainly
    // running when the second request comes.
    fake->with([](fakes::LongRecord& r) { r.hold_at_scroll = 1; });
    std::uint64_t seq = open_snip();
    ASSERT_EQ(snip_long(seq, 0, 0, 40, 40), std::pair(true, std::string("null")));
    ASSERT_TRUE(e2e::pump_until([&] { return fake->with([](fakes::LongRecord& r) { return r.scrolls.size() == 1; }); }));
    const LongUpdate running = update();
    EXPECT_EQ(running.seq, 1u);
    EXPECT_EQ(running.phase, "running");
    EXPECT_FALSE(app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); }))
        << "the capture session ended";

    // The second overlay is opened directly, not through the shortcut, which does nothing during a
    // running capture. That is the way to reach the "busy" answer.
    seq = open_snip();
    EXPECT_EQ(snip_long(seq, 0, 0, 100, 100), std::pair(false, std::string("\"busy\"")));
    EXPECT_EQ(update(), running);
    EXPECT_EQ(app->states().long_shot.seq_counter.load(), 1u);
    // A rejected start must leave the stop flag alone as well, or the refusal would end the
    // session it was meant to protect.
    EXPECT_FALSE(app->states().long_shot.stop_requested.load());
    fake->release();
    EXPECT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
}

TEST_F(LongSession, ScrollsToTheBottomAndStitchesEveryRowOnce) {
    corpus::Scene scene(scene_params(4));
    use_scene(scene);
    const LongUpdate end = run_to_end();
    EXPECT_EQ(end.phase, "done");
    EXPECT_EQ(end.reason, std::optional<std::string>("bottom"));
    std::uint32_t w = 0, h = 0;
    auto px = full_pixels(w, h);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(end.width, w);
    EXPECT_EQ(end.height, h);
    // Reads back from each stitched row which document row it shows, which tells a repeated row
    // from a lost one; comparing heights alone would let one of each cancel out.
    const corpus::RowCheck check = check_rows(scene, {px.data(), w, h}, scene.code_column());
    EXPECT_TRUE(check.exact()) << "dup " << check.duplicated << " missing " << check.missing << " unreadable "
                               << check.unreadable << " header " << check.header_errors << " footer "
                               << check.footer_errors;
    // A result that broke off early could still have its rows in perfect order, so the last row is
    // checked separately.
    EXPECT_EQ(check.last_doc_row + 1, scene.doc_rows()) << "down to the end";

    auto rec = fake->with([](fakes::LongRecord& r) { return std::pair(r.scrolls, r.warps); });
    ASSERT_GE(rec.first.size(), 3u);
    // With the click size still 0, clicks_for_step answers 1; the movement seen after that click
    // is what gives the size.
    EXPECT_EQ(rec.first[0], 1) << "one click while its size is unknown";
    // One pointer move in the whole session, to (5, 7), which lies outside the region that begins
    // at (10, 20).
    ASSERT_EQ(rec.second.size(), 1u);
    EXPECT_EQ(rec.second[0].x, 5);
    EXPECT_EQ(rec.second[0].y, 7);
    // Every update went to the window, versions rising, the last two the result and the end.
    auto events = fake->with([](fakes::LongRecord& r) { return r.events; });
    ASSERT_GE(events.size(), 3u);
    EXPECT_NE(events.back().find("\"phase\":\"done\""), std::string::npos);
    EXPECT_NE(events[events.size() - 2].find("\"phase\":\"running\""), std::string::npos);
}

TEST_F(LongSession, AnUnscrollableRegionEndsAfterOneStepWithTheFirstFrame) {
    corpus::SceneParams sp = scene_params(1);
    corpus::Scene scene(sp);
    use_scene(scene);
    // The wheel is accepted but moves nothing, so the frame after the first click equals the one
    // before it, which the session takes for the bottom.
    fake->with([](fakes::LongRecord& r) { r.px_per_click = 0; });
    const LongUpdate end = run_to_end();
    EXPECT_EQ(end.reason, std::optional<std::string>("bottom"));
    EXPECT_EQ(end.phase, "done");
    EXPECT_EQ(fake->with([](fakes::LongRecord& r) { return r.scrolls.size(); }), 1u);
    std::uint32_t w = 0, h = 0;
    auto px = full_pixels(w, h);
    EXPECT_EQ(w, sp.width);
    EXPECT_EQ(h, sp.height);
    // Equality over the whole buffer, alpha included, depends on the result being stored without
    // loss.
    EXPECT_EQ(px, scene.frame(0));
}

// The overlay closes and the window under it is drawn again on its own time: the first frame is taken once the
// overlay is unmapped and two captures in a row agree, never the desktop seen just before the redraw.
TEST_F(LongSession, TheFirstFrameIsTheRedrawnWindowNotWhatTheOverlayLeft) {
    struct Case {
        int overlay_checks;
        int desktop_captures;
    };
    // In the second case the first capture shows the desktop and the next one the window. These
    // differ, so at least a third capture is needed before two in a row agree, and the pair that
    // agrees is the window.
    for (const Case& c : {Case{3, 0}, Case{0, 1}, Case{2, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.overlay_checks << " overlay checks, " << c.desktop_captures
                                          << " desktop captures");
        corpus::SceneParams sp = scene_params(1);
        corpus::Scene scene(sp);
        use_scene(scene);
        // A click that moves nothing ends the session after one step, so the result is the first
        // frame alone. The capture count is reset because the cases share one fake.
        fake->with([&](fakes::LongRecord& r) {
            r.px_per_click = 0;
            r.captures = 0;
            r.overlay_checks = c.overlay_checks;
            r.desktop_captures = c.desktop_captures;
        });
        const LongUpdate end = run_to_end();
        EXPECT_EQ(end.phase, "done");
        EXPECT_EQ(fake->with([](fakes::LongRecord& r) { return r.captures_under_overlay; }), 0);
        std::uint32_t w = 0, h = 0;
        auto px = full_pixels(w, h);
        EXPECT_EQ(h, sp.height);
        EXPECT_TRUE(px == scene.frame(0)) << "the first frame is the window";
        // Closing drops the images, so the next case cannot pass on this one's result.
        ASSERT_TRUE(call_close());
    }
}

// The capture shortcut while a scrolling capture runs opens no overlay over the window it scrolls.
TEST_F(LongSession, TheCaptureShortcutDuringARunningCaptureDoesNothing) {
    corpus::Scene scene(scene_params(4));
    use_scene(scene);
    // Held in the second scroll, the session is sure to be under way when the shortcut arrives.
    fake->with([](fakes::LongRecord& r) { r.hold_at_scroll = 2; });
    ASSERT_TRUE(snip_long(open_snip(), 10, 20, 320, 240).first);
    ASSERT_TRUE(e2e::pump_until([&] { return fake->with([](fakes::LongRecord& r) { return r.scrolls.size() == 2; }); }));
    run_action(*app, ShortcutAction::Snip); // Alt+A
    EXPECT_FALSE(app->action_targets().flags.snip_active.load()) << "no capture session started";
    fake->release();
    ASSERT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
    // Had the shortcut asked the session to stop, the reason would be "user".
    EXPECT_EQ(update().reason, std::optional<std::string>("bottom")) << "the capture went on to its end";
}

TEST_F(LongSession, ALongDocumentStopsAtTenRegionHeights) {
    // Sixteen screens put the document's end well beyond ten region heights; a shorter one would
    // end as "bottom" first.
    corpus::Scene scene(scene_params(16, 0, 0));
    use_scene(scene);
    const LongUpdate end = run_to_end();
    EXPECT_EQ(end.reason, std::optional<std::string>("max"));
    // Ten heights are 2400 rows. Scrolling goes in steps, so the check allows 1920 to 2640 rows
    // instead of an exact figure.
    EXPECT_LE(end.height, 11u * 240);
    EXPECT_GE(end.height, 8u * 240);
    // The preview served while running is the newest 1600 rows of the stitched image.
    SharedBytes preview = app->states().long_shot.preview.with([](const SharedBytes& b) { return b; });
    ASSERT_TRUE(preview);
    auto img = decode_image(*preview);
    ASSERT_TRUE(img);
    // The image has at least 1920 rows and a 320-wide frame is not scaled down, so 1600 shows that
    // older rows were cut off.
    EXPECT_EQ(img->height, 1600u);
    EXPECT_LE(img->width, 320u);
    EXPECT_GT(img->width, 200u);
}

TEST_F(LongSession, PreviewsAreAtMost480WideInProportion) {
    struct Row {
        std::uint32_t width, height, preview_width, preview_height;
    };
    // Narrow frames are not enlarged. 960 x 3 halves to 1.5 rows, which rounds to 2, and 2000 x 1
    // would come to 0.24 rows but is kept at 1, since a preview without rows could not be shown.
    const Row rows[] = {{1000, 500, 480, 240}, {320, 240, 320, 240}, {960, 3, 480, 2}, {2000, 1, 480, 1}};
    for (const Row& r : rows) {
        // With each byte at 200 a correct resize returns 200 everywhere; a filter that mixed in
        // pixels from beyond the border would change the first or last byte.
        std::vector<std::uint8_t> px(std::size_t(r.width) * r.height * 4, 200);
        const LongParams p = long_params({0, 0, double(r.width), double(r.height)}, r.width, r.height);
        const stitch::PreviewImage img = make_preview({px.data(), r.width, r.height}, p.preview_width);
        EXPECT_EQ(img.width, r.preview_width) << r.width;
        EXPECT_EQ(img.height, r.preview_height) << r.width;
        EXPECT_EQ(img.rgba.size(), std::size_t(img.width) * img.height * 4);
        for (std::size_t i : {std::size_t(0), img.rgba.size() - 1})
            EXPECT_EQ(img.rgba[i], 200) << r.width << ": colours and alpha kept to the edges";
    }
}

TEST_F(LongSession, StopMidwayEndsAsUserWithWhatWasStitched) {
    corpus::Scene scene(scene_params(6));
    use_scene(scene);
    fake->with([](fakes::LongRecord& r) { r.hold_at_scroll = 4; });
    const std::uint64_t seq = open_snip();
    ASSERT_TRUE(snip_long(seq, 10, 20, 320, 240).first);
    ASSERT_TRUE(e2e::pump_until([&] { return fake->with([](fakes::LongRecord& r) { return r.scrolls.size() == 4; }); }));
    // The stop is requested while the session is held in its fourth scroll and the release comes
    // afterwards, so the request is already there when the session goes on.
    EXPECT_TRUE(e2e::call(*app, "long_stop").first);
    fake->release();
    ASSERT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
    const LongUpdate end = update();
    EXPECT_EQ(end.reason, std::optional<std::string>("user"));
    EXPECT_EQ(end.phase, "done");
    // More than one frame and less than the document: the steps before the stop were kept, and the
    // stop really came before the bottom.
    EXPECT_GT(end.height, 240u);
    EXPECT_LT(end.height, scene.doc_rows());
    std::uint32_t w = 0, h = 0;
    auto px = full_pixels(w, h);
    const corpus::RowCheck check = check_rows(scene, {px.data(), w, h}, scene.code_column());
    // The counts are unsigned, so a sum of 0 means that each one is 0. Header and footer counts
    // are left out, and so is a check of the last row, because this capture ends midway.
    EXPECT_EQ(check.duplicated + check.missing + check.unreadable, 0u);
    EXPECT_EQ(fake->with([](fakes::LongRecord& r) { return r.warps.size(); }), 1u);
}

// Reason and phase are separate answers: the reason tells why the session ended, the phase whether
// there is something to show. A resize at the sixth capture or a refused scroll comes after a
// usable frame, so the phase is "done" with an image; a worker that throws, or a failing first
// capture, leaves no image and the phase is "failed".
TEST_F(LongSession, EndingsWithoutAnImageOrWithAFaultClearTheFlagAndWarpBack) {
    struct Row {
        const char* what;
        std::function<void(fakes::LongRecord&, LongShell&)> arrange;
        const char* reason;
        const char* phase;
        bool image;
    };
    const Row rows[] = {
        {"a worker that throws", [](fakes::LongRecord&, LongShell& s) {
             s.worker = [](stitch::StitchState, stitch::FrameChannel&, stitch::StitchCells&,
                           std::optional<stitch::PreviewImage>, std::uint32_t,
                           const stitch::PreviewHooks&) -> stitch::WorkerResult { throw std::runtime_error("broken"); };
         }, "failed", "failed", false},
        {"a display that changes size mid-session", [](fakes::LongRecord& r, LongShell&) { r.resize_from_capture = 6; },
         "failed", "done", true},
        {"scrolling refused", [](fakes::LongRecord& r, LongShell&) { r.scroll_no_permission = true; },
         "noPermission", "done", true},
        {"the first capture failing", [](fakes::LongRecord& r, LongShell&) { r.scene = nullptr; }, "failed", "failed",
         false},
    };
    corpus::Scene scene(scene_params(4));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts with a new Application and new fakes. The framework has already run the
        // first SetUp and will run the last TearDown, so the pairs stay balanced.
        TearDown();
        SetUp();
        use_scene(scene);
        // Runs after use_scene, since one row sets the scene back to null, and before the start,
        // so that a replaced worker is in place when the session needs it.
        fake->with([&](fakes::LongRecord& r) { row.arrange(r, *app->states().long_shot.shell); });
        const std::uint64_t seq = open_snip();
        ASSERT_TRUE(snip_long(seq, 10, 20, 320, 240).first);
        ASSERT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
        const LongUpdate end = update();
        EXPECT_EQ(end.reason, std::optional<std::string>(row.reason));
        EXPECT_EQ(end.phase, row.phase);
        const bool has_full = bool(app->states().long_shot.full.with([](const SharedBytes& b) { return b; }));
        EXPECT_EQ(has_full, row.image);
        // The pointer is moved back exactly once on failing paths too, including the one where the
        // worker throws.
        EXPECT_EQ(fake->with([](fakes::LongRecord& r) { return r.warps.size(); }), 1u);
        // A new session may start: the flag was cleared.
        use_scene(scene);
        // The arranged fault may still be in force here, so the check is just that the answer is
        // not "busy". The refused scroll set next makes this second session end quickly, and the
        // wait keeps it from running into the following row.
        EXPECT_NE(snip_long(open_snip(), 10, 20, 320, 240).second, "\"busy\"");
        fake->with([](fakes::LongRecord& r) { r.scroll_no_permission = true; });
        ASSERT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
    }
}

// The same entry point does two different things: during a session it requests the stop and leaves
// the window up, and once the session has ended it hides the window and drops both images.
TEST_F(LongSession, EscapeStopsARunningSessionThenClosesTheWindowAndDropsImages) {
    corpus::Scene scene(scene_params(4));
    use_scene(scene);
    fake->with([](fakes::LongRecord& r) { r.hold_at_scroll = 2; });
    ASSERT_TRUE(snip_long(open_snip(), 10, 20, 320, 240).first);
    ASSERT_TRUE(e2e::pump_until([&] { return fake->with([](fakes::LongRecord& r) { return r.scrolls.size() == 2; }); }));
    ActionTargets& t = app->action_targets();
    EXPECT_TRUE(t.long_session_active(*app));
    t.cancel_long_shot(*app);
    EXPECT_EQ(fake->with([](fakes::LongRecord& r) { return r.hides; }), 0) << "a running session only stops";
    fake->release();
    ASSERT_TRUE(e2e::pump_until([&] { return finished(); }, 60s));
    EXPECT_EQ(update().reason, std::optional<std::string>("user"));
    // Active covers a finished session whose window is still showing; otherwise Escape would not
    // reach the long window a second time.
    EXPECT_TRUE(t.long_session_active(*app)) << "the finished window is still up";
    EXPECT_TRUE(app->states().long_shot.full.with([](const SharedBytes& b) { return bool(b); }));
    t.cancel_long_shot(*app);
    EXPECT_EQ(fake->with([](fakes::LongRecord& r) { return r.hides; }), 1);
    EXPECT_FALSE(app->states().long_shot.full.with([](const SharedBytes& b) { return bool(b); }));
    EXPECT_FALSE(app->states().long_shot.preview.with([](const SharedBytes& b) { return bool(b); }));
    EXPECT_FALSE(t.long_session_active(*app));
    // With the images dropped there is nothing to output, and the command says so instead of
    // writing an empty file.
    EXPECT_EQ(e2e::call(*app, "long_output", Json{{"action", "copy"}, {"stamp", "x"}}),
              std::pair(false, std::string("\"gone\"")));
}

TEST_F(LongSession, SavingTheResultWritesItAndClosesTheWindow) {
    const std::string base = e2e::fresh_xdg_dirs("long-output");
    const std::string folder = base + "/shots";
    // Replaces the default settings from SetUp. The save folder is a new path below the test's own
    // directories, which keeps the user's real folders out of it.
    app->action_targets().current_settings = [folder](Application&) {
        Settings s;
        s.shot.save_dir = folder;
        s.shot.format = ShotFormat::Png;
        s.shot.prefix = "Long ";
        return s;
    };
    corpus::Scene scene(scene_params(2));
    use_scene(scene);
    (void)run_to_end();
    ASSERT_TRUE(fake->with([](fakes::LongRecord& r) { return r.visible; }));
    // The stamp comes from the window and becomes part of a file name. A slash left in it would
    // point into another directory, so the slash and the newline have to be gone from the name
    // checked below.
    auto saved = e2e::call(*app, "long_output", Json{{"action", "save"}, {"stamp", "2026-01-02 03.04.05/\n"}});
    ASSERT_EQ(saved, std::pair(true, std::string("null")));
    EXPECT_TRUE(std::filesystem::exists(folder + "/Long 2026-01-02 03.04.05.png")) << "stamp filtered";
    EXPECT_FALSE(fake->with([](fakes::LongRecord& r) { return r.visible; })) << "save closes the window";
    // Saving ends like a close: the window is hidden and the full image released.
    EXPECT_FALSE(app->states().long_shot.full.with([](const SharedBytes& b) { return bool(b); }));
}

// A page seen through the region as real pages are: a blank stretch taller than the view is scrolled
// through and placed by the learned click size; a page whose end is blank stops as "bottom" without
// scrolling on to the limit, and what it keeps is the page from its top.
TEST_F(LongSession, BlankStretchesTallerThanTheViewAreScrolledThroughAndABlankEndIsTheEnd) {
    namespace sf = kr::stitch::test;
    struct Case {
        const char* name;
        std::uint32_t before, blank, after; // page rows
        bool whole;                         // the result is the whole page
    };
    // Both pages, 1320 and 1360 rows, are shorter than the ten-view limit of 2400. A blank stretch
    // of 720 rows is three views of 240, so for a while the whole frame is one colour and holds no
    // detail to match.
    const std::vector<Case> cases = {
        {"blank stretch of three views mid-page", 300, 720, 300, true},
        {"blank end of four views", 400, 960, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sf::Document doc = sf::make_document(320, c.before + c.blank + c.after, sf::Rows::distinct, 11);
        // Paints over rows that were made distinct, so the blank ones are identical while those
        // around them can still be told apart.
        for (std::uint32_t r = c.before; r < c.before + c.blank; ++r)
            for (std::uint32_t x = 0; x < 320; ++x)
                sf::put_grey(doc.px.data() + (std::size_t(r) * 320 + x) * 4, 230);
        const sf::Frames frames = sf::make_frames(doc, 240);
        // The session's thread moves and captures while the test's thread reads the result, hence
        // the mutex. Shared ownership keeps the view alive for the shell's functions, which
        // outlast this round of the loop.
        struct View {
            std::mutex m;
            std::uint32_t offset = 0;
            int scrolls = 0;
        };
        auto view = std::make_shared<View>();
        LongShell& sh = *app->states().long_shot.shell;
        sh.capture_rect = [view, frames](Rect) -> PResult<BgraImage> {
            std::lock_guard l(view->m);
            return BgraImage{frames.at(view->offset), frames.width, frames.height};
        };
        // Moves 37 rows a click and stops at the last full view, row 1080 for the first page. That
        // is not a multiple of 37, so the final click moves less than the learned size. The
        // document is taken by reference, which relies on run_fast waiting for the session's end.
        sh.post_scroll = [view, &doc](Point, double clicks) -> PResult<void> {
            std::lock_guard l(view->m);
            ++view->scrolls;
            view->offset = std::min<std::uint32_t>(view->offset + std::uint32_t(clicks) * 37, doc.rows - 240);
            return {};
        };
        // The waits between captures are what lets the worker keep up, as on a real screen.
        std::uint32_t w = 0, h = 0;
        const auto px = run_fast(240, w, h);
        EXPECT_EQ(update().reason, std::optional<std::string>("bottom"));
        ASSERT_EQ(w, 320u);
        // The full height is required just for the page with content after its blank; the other
        // may stop partway through its blank end.
        if (c.whole)
            ASSERT_EQ(h, doc.rows);
        ASSERT_LE(h, doc.rows);
        EXPECT_GE(h, c.before) << "everything up to the blank end is kept";
        // Stitched rows are compared with the page from its top, so a stretch placed too high or
        // too low shows up as wrong pixels even when the height is right.
        EXPECT_EQ(unlike(px, doc.px), 0u) << "rows out of place";
        // The blank end: three views of blank scrolling at most, far from the ten-view limit.
        EXPECT_LE(view->scrolls, 30);
        EXPECT_EQ(call_close(), true);
    }
}

// A busy machine holds a smooth scroll's glide back: for a stretch the page creeps while the clicks keep
// coming, then catches up at once. The frame after that must still overlap the one before it.
TEST_F(LongSession, AGlideHeldBackByABusyMachineIsFollowedAndTheDocumentComesOutWhole) {
    namespace sf = kr::stitch::test;
    const sf::Document doc = sf::make_document(320, 2000, sf::Rows::distinct, 5);
    const sf::Frames frames = sf::make_frames(doc, 240);
    struct View {
        std::mutex m;
        std::uint32_t offset = 0, target = 0, captures = 0;
    };
    auto view = std::make_shared<View>();
    LongShell& sh = *app->states().long_shot.shell;
    // Captures 1 to 9 show the target at once. From 10 to 49 odd captures advance by 12 rows and
    // even ones repeat the frame before, so two equal captures in a row do not prove that the page
    // has come to rest. The twenty odd ones move 240 rows at most, and capture 50 jumps to the
    // target.
    sh.capture_rect = [view, frames](Rect) -> PResult<BgraImage> {
        std::lock_guard l(view->m);
        ++view->captures;
        // From the tenth capture to the fiftieth the glide moves 12 rows on every other capture.
        if (view->captures < 10 || view->captures >= 50)
            view->offset = view->target;
        else if (view->captures % 2)
            view->offset = std::min(view->offset + 12, view->target);
        return BgraImage{frames.at(view->offset), frames.width, frames.height};
    };
    sh.post_scroll = [view, &doc](Point, double clicks) -> PResult<void> {
        std::lock_guard l(view->m);
        // Clicks change just the target, limited to 2000 - 240 = 1760, the last full view; the
        // captures decide when the page gets there.
        view->target = std::min<std::uint32_t>(view->target + std::uint32_t(clicks) * 37, doc.rows - 240);
        return {};
    };
    std::uint32_t w = 0, h = 0;
    const auto px = run_fast(240, w, h);
    EXPECT_EQ(update().reason, std::optional<std::string>("bottom"));
    ASSERT_EQ(w, 320u);
    ASSERT_EQ(h, doc.rows);
    EXPECT_EQ(unlike(px, doc.px), 0u) << "rows out of place";
    // Without this check a session that finished early would pass without having met the catch-up
    // jump at capture 50.
    EXPECT_GE(view->captures, 50u) << "the held-back stretch was reached";
}

} // namespace
