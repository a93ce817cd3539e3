// The capture session's start and end with the screen, monitors and overlay windows stood in for: what one or
// two presses open, how failed starts report, what an end leaves behind.
#include "snip/session.h"

#include "actions/action_targets.h"
#include "base/tasks.h"
#include "e2e/harness.h"
#include "shortcuts/accelerator.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "shot/shot_request.h"
#include "snip/commands.h"
#include "snip/testing/fake_shell.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// Each test gets a new Application over one shared AppContext, with hotkeys and shell replaced by
// fakes that record what they were asked to do. The action targets installed here write into
// failures, ocr_hides and camera_hides, and the tests compare those with values taken before the
// step under test.
class Session : public ::testing::Test {
protected:
    // GTK is initialised before the context is built. The context lives in a function-local
    // static, and s_context only points at it so that SetUp can reach it.
    static void SetUpTestSuite() {
        e2e::init_gtk();
        // One context for the suite, destroyed at exit (the leak checker sees a pointer member as lost).
        static AppContext context = build_context();
        s_context = &context;
    }
    // Translate and ocr sessions warm the recognition engines on the task pool: they finish before the process
    // exits, or the exit handlers tear down the recognition library's caches under a loading engine.
    static void TearDownTestSuite() { tasks::drain(); }
    // The fakes go in before the commands are registered and before a session can start. A fatal
    // failure in the ASSERT skips the test body, but TearDown still runs.
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        hotkeys = fakes::install_fake_hotkeys(app->hotkeys());
        shell = fakes::install_fake_shell(*app);
        ASSERT_TRUE(register_snip_commands(*app));
        ActionTargets& t = app->action_targets();
        t.current_settings = [](Application&) { return Settings{}; };
        t.show_lookup_panel = [this](Application&, LookupFailure f) {
            std::lock_guard l(m);
            failures.push_back(f);
        };
        t.hide_ocr_panel = [this](Application&) {
            std::lock_guard l(m);
            ++ocr_hides;
        };
        // camera_mode is read at each call rather than captured by value, so a test can change the
        // mode between two ends of a session.
        t.camera_overlay_mode = [this](Application&) { return camera_mode; };
        t.hide_camera_overlay = [this](Application&) {
            std::lock_guard l(m);
            ++camera_hides;
        };
    }
    // A capture still held by a test is released first, so that its thread can run on. The session
    // is then ended, and the short pump lets work already queued on the main loop run while the
    // Application still exists; only then is it destroyed.
    void TearDown() override {
        shell->release_capture();
        end_snip_session(*app);
        e2e::pump_for(50ms);
        app.reset();
    }

    // Returns a reference: tests also write through it to put the application into a state, such
    // as a running countdown, without going through the feature that normally sets it.
    ModeFlags& flags() { return app->action_targets().flags; }
    // Copies the number out from inside with(), so no reference into the session slot outlives the
    // access. Empty means that no session is open.
    std::optional<std::uint64_t> open_seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? std::optional(s.current->seq) : std::nullopt; });
    }
    // Counts the snip:show events recorded so far. One is sent per display, so two displays give
    // two for a single session, and the count keeps growing over a test unless the test clears the
    // events.
    std::size_t shows() {
        return shell->with([](fakes::ShellRecord& r) {
            return std::size_t(std::count_if(r.events.begin(), r.events.end(),
                                             [](auto& e) { return std::get<1>(e) == "snip:show"; }));
        });
    }
    std::size_t failure_count() {
        std::lock_guard l(m);
        return failures.size();
    }
    bool escape_grabbed() { return hotkeys->grabbed.contains(kEscapeId); }
    // Starts a session and waits until it is open (its overlays were sent their payloads).
    std::uint64_t open(SnipPurpose p = SnipPurpose::Shot, SnipStart s = SnipStart::Select) {
        // The count is taken before the start, so events left by earlier sessions of the same test
        // cannot satisfy the wait. A timeout is an EXPECT because ASSERT cannot be used in a
        // function that returns a value; if no session is open the result is 0, which callers test
        // for.
        std::size_t before = shows();
        start_capture_session(*app, p, s);
        EXPECT_TRUE(e2e::pump_until([&] { return shows() > before; }, 10s));
        return open_seq().value_or(0);
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::FakeHotkeys::Shared> hotkeys;
    std::shared_ptr<fakes::ShellRecord> shell;
    // Guards failures, ocr_hides, camera_hides and, in the derived fixture, handed. The callbacks
    // take it because a session start works on a thread of its own.
    std::mutex m;
    std::vector<LookupFailure> failures;
    int ocr_hides = 0;
    int camera_hides = 0;
    std::uint8_t camera_mode = 0;
};

// Holding the capture keeps the first start unfinished while the second press arrives, which is
// the window in which a second session could slip in.
TEST_F(Session, TwoQuickPressesOpenOneOverlay) {
    shell->with([](fakes::ShellRecord& r) { r.hold_capture = true; });
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    // The fake counts a capture when it begins, not when it finishes, so this wait succeeds while
    // the capture is still held.
    ASSERT_TRUE(e2e::pump_until([&] { return shell->with([](fakes::ShellRecord& r) { return r.captures; }) == 1; }));
    shell->release_capture();
    ASSERT_TRUE(e2e::pump_until([&] { return shows() == 1; }));
    // The first overlay is already there; the extra time gives a second one the chance to appear
    // before the counts are checked again.
    e2e::pump_for(100ms);
    EXPECT_EQ(shows(), 1u);
    EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.captures; }), 1);
    EXPECT_TRUE(flags().snip_active);
    EXPECT_TRUE(escape_grabbed()) << "Escape must cancel the open overlay";
}

TEST_F(Session, PressDuringCountdownOpensNothing) {
    flags().countdown = true;
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    // Nothing is expected to happen, so there is no condition to wait for; the loop is pumped for
    // a fixed time instead.
    e2e::pump_for(100ms);
    EXPECT_FALSE(flags().snip_active);
    EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.captures; }), 0);
    flags().countdown = false;
}

// One way for a start to fail. arrange breaks a single thing in the fake shell, code and source
// are what the reported LookupFailure must carry, and asks_permission says whether a request for
// screen access must have been recorded.
struct FailureRow {
    const char* name;
    SnipPurpose purpose;
    SnipStart start;
    std::function<void(fakes::ShellRecord&)> arrange;
    const char* code;
    const char* source;
    bool asks_permission;
};

// The source depends on the purpose: the translate rows report "capture", while the others, ocr
// included, report "snip". The permission request belongs to the two "noScreen" rows, one refused
// by the capture itself and one found missing before a live start.
TEST_F(Session, FailedStartsReportTheirCodeAndSourceAndTheNextStartWorks) {
    const std::vector<FailureRow> rows = {
        {"monitor list unreadable", SnipPurpose::Shot, SnipStart::Select,
         [](auto& r) { r.monitors_error = "no display"; }, "captureFailed", "snip", false},
        {"no monitor, translate", SnipPurpose::Translate, SnipStart::Select, [](auto& r) { r.monitors.clear(); },
         "captureFailed", "capture", false},
        {"capture refused", SnipPurpose::Ocr, SnipStart::Select,
         [](auto& r) { r.capture_error = PlatformError::no_permission("screen"); }, "noScreen", "snip", true},
        {"live without permission", SnipPurpose::Record, SnipStart::Live, [](auto& r) { r.screen_granted = false; },
         "noScreen", "snip", true},
        {"capture failed", SnipPurpose::Color, SnipStart::Full,
         [](auto& r) { r.capture_error = PlatformError::failed("x"); }, "captureFailed", "snip", false},
        {"unsupported", SnipPurpose::Translate, SnipStart::Select,
         [](auto& r) { r.capture_error = PlatformError::unsupported("x"); }, "unsupported", "capture", false},
        {"overlay cannot be made", SnipPurpose::Shot, SnipStart::Select, [](auto& r) { r.build_error = "no window"; },
         "captureFailed", "snip", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row without monitors empties the list, so it is copied here and put back once the
        // row has been checked.
        auto saved = shell->with([](fakes::ShellRecord& r) { return r.monitors; });
        shell->with([&](fakes::ShellRecord& r) {
            r.access_requests.clear();
            row.arrange(r);
        });
        // Failures pile up over the rows, so the wait is for one more than before and the checks
        // look at the last entry.
        std::size_t before = failure_count();
        start_capture_session(*app, row.purpose, row.start);
        ASSERT_TRUE(e2e::pump_until([&] { return failure_count() > before; }, 10s));
        {
            std::lock_guard l(m);
            EXPECT_EQ(failures.back().error, row.code);
            EXPECT_EQ(failures.back().source, row.source);
            EXPECT_EQ(failures.back().action, 1);
            EXPECT_EQ(failures.back().text, "");
        }
        // No pumping lies between the report and these checks: the active flag and the session
        // slot must already be cleared when the failure has been reported, or a user reacting to
        // it could not start again.
        EXPECT_FALSE(flags().snip_active);
        EXPECT_FALSE(open_seq());
        EXPECT_EQ(shell->with([](auto& r) { return r.access_requests; }),
                  row.asks_permission ? std::vector<std::string>{"screen"} : std::vector<std::string>{});
        // Put the desk back: the next start opens at once.
        shell->with([&](fakes::ShellRecord& r) {
            r.monitors = saved;
            r.monitors_error.reset();
            r.capture_error.reset();
            r.build_error.reset();
            r.screen_granted = true;
        });
        // Proves that the failed start left nothing behind that blocks the next one. The session
        // is ended again so that the following row starts from a closed state.
        EXPECT_NE(open(), 0u);
        end_snip_session(*app);
    }
}

TEST_F(Session, OnlyTranslateAndOcrKeepTheOcrPanel) {
    const std::vector<std::pair<SnipPurpose, bool>> rows = {
        {SnipPurpose::Translate, true}, {SnipPurpose::Shot, false}, {SnipPurpose::Color, false},
        {SnipPurpose::Ocr, true},       {SnipPurpose::Frame, false}, {SnipPurpose::Record, false},
    };
    for (auto [purpose, kept] : rows) {
        SCOPED_TRACE(int(purpose));
        int before = ocr_hides;
        open(purpose);
        // The panel must have been hidden by the time open returns, exactly once for the purposes
        // that do not keep it and not at all for translate and ocr.
        EXPECT_EQ(ocr_hides - before, kept ? 0 : 1);
        end_snip_session(*app);
    }
}

// If the first session is 7, the OCR result takes 8 and the second session 9. Ending a session
// uses up no number, and sharing the counter means that a number never stands for both a session
// and a result.
TEST_F(Session, SessionsAndOcrResultsShareOneCounter) {
    std::uint64_t first = open();
    end_snip_session(*app);
    std::uint64_t ocr = app->states().snip.next_seq(); // an OCR result in between
    std::uint64_t second = open();
    EXPECT_EQ(ocr, first + 1);
    EXPECT_EQ(second, first + 2);
}

// A cancel while the displays are still being captured used to be lost: the session appeared afterwards.
TEST_F(Session, EndWhileCapturingDropsTheStartAndTheNextStartWorks) {
    shell->with([](fakes::ShellRecord& r) { r.hold_capture = true; });
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    ASSERT_TRUE(e2e::pump_until([&] { return shell->with([](fakes::ShellRecord& r) { return r.captures; }) == 1; }));
    end_snip_session(*app); // Escape
    shell->release_capture();
    // The released capture now completes with its session already cancelled; this leaves it time
    // to open overlays wrongly.
    e2e::pump_for(300ms);
    EXPECT_EQ(shows(), 0u) << "no overlay after the user cancelled";
    // Stronger than the check on shown overlays: the windows must not even have been built.
    EXPECT_TRUE(shell->with([](fakes::ShellRecord& r) { return r.built.empty(); }));
    EXPECT_FALSE(open_seq());
    EXPECT_FALSE(flags().snip_active);
    EXPECT_FALSE(escape_grabbed());
    // A cancel is the user's choice, so it must not be reported as a failed start.
    EXPECT_EQ(failure_count(), 0u);
    EXPECT_NE(open(), 0u);
    EXPECT_TRUE(flags().snip_active);
}

// A live start takes no picture when compositing is available. Without it the session falls back
// to a frozen one: the payload says "select" and the single display is captured once.
TEST_F(Session, LiveStaysLiveOnlyWithACompositingManager) {
    for (bool composited : {true, false}) {
        SCOPED_TRACE(composited);
        // Both the capture count and the events are reset, so each pass can compare absolute
        // numbers and the last event belongs to its own session.
        shell->with([&](fakes::ShellRecord& r) {
            r.composited = composited;
            r.captures = 0;
            r.events.clear();
        });
        open(SnipPurpose::Shot, SnipStart::Live);
        auto payload = parse_json(shell->with([](fakes::ShellRecord& r) { return std::get<2>(r.events.back()); }));
        EXPECT_EQ(payload["start"], composited ? "live" : "select");
        EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.captures; }), composited ? 0 : 1);
        end_snip_session(*app);
    }
}

TEST_F(Session, EndWithoutSessionStillHidesOverlaysAndOnlyASelectionBubble) {
    for (std::uint8_t mode : {0, 1, 2}) {
        SCOPED_TRACE(int(mode));
        camera_mode = mode;
        int before_camera = camera_hides;
        int before = shell->with([](fakes::ShellRecord& r) { return r.hides; });
        // Sets the flag by hand with no session in the slot. The end must still clear it and hide
        // the overlays once, rather than return early because nothing is open.
        flags().snip_active = true;
        end_snip_session(*app);
        EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.hides; }), before + 1);
        // Mode 1 is the one case in which the camera overlay belongs to the selection and goes
        // away with it; modes 0 and 2 leave it alone.
        EXPECT_EQ(camera_hides - before_camera, mode == 1 ? 1 : 0);
        EXPECT_FALSE(flags().snip_active);
    }
}

TEST_F(Session, ImageStartTakesTheHandedOverPinOnce) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    // Hands over an image and its rectangle through the slot that the next image start empties.
    app->states().snip.annotate_image.with([&](auto& slot) { slot = std::pair{bytes, Rect{20, 10, 50, 40}}; });
    open(SnipPurpose::Shot, SnipStart::Image);
    auto first = parse_json(shell->with([](fakes::ShellRecord& r) { return std::get<2>(r.events.back()); }));
    EXPECT_EQ(first["initial"], (Json{{"x", 20.0}, {"y", 10.0}, {"w", 50.0}, {"h", 40.0}}));
    EXPECT_EQ(first["subject"], true);
    // Comparing shared pointers compares addresses, so the session must hold the very buffer that
    // was handed over and not a copy of it.
    EXPECT_EQ(app->states().snip.session.with([](const SessionSlot& s) { return s.current->subject; }), bytes);
    EXPECT_FALSE(app->states().snip.annotate_image.with([](auto& slot) { return slot.has_value(); }));
    end_snip_session(*app);
    open(SnipPurpose::Shot, SnipStart::Image);
    auto second = parse_json(shell->with([](fakes::ShellRecord& r) { return std::get<2>(r.events.back()); }));
    EXPECT_TRUE(second["initial"].is_null()) << "the pin is used once; then image behaves like select";
    EXPECT_EQ(second["subject"], false);
}

// box_to_screen turns a box relative to one display into screen coordinates and remembers it. The
// second display begins at x 1440, so its box at x 10 becomes 1450; the next "last" start turns
// that back into display 1 and x 10.
TEST_F(Session, AShotBoxIsPlacedByItsDisplayAndRememberedForTheLastStart) {
    shell->with([](fakes::ShellRecord& r) {
        MonitorInfo a, b;
        a.width = 1440, a.height = 900;
        b.x = 1440, b.width = 1000, b.height = 900;
        r.monitors = {a, b};
    });
    std::uint64_t seq = open();
    // A known value is planted so that the refused rows can show it was left untouched.
    app->states().snip.last_region.with([](std::optional<Rect>& r) { r = Rect{1, 2, 3, 4}; });
    struct Row {
        const char* name;
        std::uint64_t seq, display;
        std::optional<Rect> want;
    };
    // The displays are numbered 0 and 1, so 2 is just past the end. The number one below the open
    // session stands for a reply that arrives after its session has ended.
    const std::vector<Row> rows = {
        {"an earlier session", seq - 1, 1, std::nullopt},
        {"a display the session lacks", seq, 2, std::nullopt},
        {"the second display", seq, 1, Rect{1450, 20, 30, 40}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto before = app->states().snip.last_region.with([](std::optional<Rect>& x) { return x; });
        auto got = box_to_screen(*app, BoxAt{r.display, r.seq, 10, 20, 30, 40});
        auto after = app->states().snip.last_region.with([](std::optional<Rect>& x) { return x; });
        ASSERT_EQ(got.has_value(), r.want.has_value());
        if (got) {
            EXPECT_EQ(got->x, r.want->x);
            EXPECT_EQ(got->y, r.want->y);
            EXPECT_EQ(after->x, r.want->x);
        } else {
            EXPECT_EQ(after->x, before->x) << "nothing is recorded";
        }
    }
    // The next "last" start begins with it.
    end_snip_session(*app);
    open(SnipPurpose::Shot, SnipStart::Last);
    auto payload = parse_json(shell->with([](fakes::ShellRecord& r) { return std::get<2>(r.events.back()); }));
    EXPECT_EQ(payload["i"], 1);
    EXPECT_EQ(payload["initial"], (Json{{"x", 10.0}, {"y", 20.0}, {"w", 30.0}, {"h", 40.0}}));
}

// Windows are placed in logical units, pixels divided by the scale: the second display at pixel
// 400 and 300 wide lands at 200 with width 150.
TEST_F(Session, EveryDisplayGetsItsOverlayPlacedOverItsLogicalRectangle) {
    shell->with([](fakes::ShellRecord& r) {
        MonitorInfo a, b;
        a.width = 400, a.height = 200, a.scale = 2;
        b.x = 400, b.width = 300, b.height = 200, b.scale = 2;
        r.monitors = {a, b};
    });
    open();
    auto placed = shell->with([](fakes::ShellRecord& r) { return r.placed; });
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[1].first, 1u);
    EXPECT_EQ(placed[1].second.x, 200);
    EXPECT_EQ(placed[1].second.w, 150);
    auto events = shell->with([](fakes::ShellRecord& r) { return r.events; });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<0>(events[1]), "snip-1");
    // The payload keeps the width in pixels, 300, although the window itself was placed with 150.
    EXPECT_EQ(parse_json(std::get<2>(events[1]))["width"], 300);
}

// --- the overlay page's commands ---------------------------------------------------------------------------

class Commands : public Session {
protected:
    // One display of 100 x 50 points at scale 2 (image 200 x 100 pixels), at global (300, 40).
    void SetUp() override {
        // The base fixture must run first, because t() reaches into the Application it creates.
        Session::SetUp();
        shell->with([](fakes::ShellRecord& r) {
            MonitorInfo m;
            m.x = 600, m.y = 80, m.width = 200, m.height = 100, m.scale = 2;
            r.monitors = {m};
        });
        t().show_ocr_result = [this](Application&, OcrHandOff h) {
            std::lock_guard l(m);
            handed.push_back(std::move(h));
        };
    }
    ActionTargets& t() { return app->action_targets(); }
    // Calls a command as a page would and parses the reply. The bool tells whether the command was
    // accepted; a refused call returns false here instead of failing the test.
    std::pair<bool, Json> cmd(const std::string& name, Json args = Json::object()) {
        auto [ok, text] = e2e::call(*app, name, std::move(args));
        return {ok, parse_json(text)};
    }
    std::size_t handed_count() {
        std::lock_guard l(m);
        return handed.size();
    }
    // Counts events by name whatever their target, so broadcasts and events for one window are
    // both included.
    std::size_t event_count(const std::string& name) {
        return shell->with([&](fakes::ShellRecord& r) {
            return std::size_t(std::count_if(r.events.begin(), r.events.end(),
                                             [&](auto& e) { return std::get<1>(e) == name; }));
        });
    }
    std::vector<OcrHandOff> handed;
};

// The limit of 3 applies to each side and is measured in points: at scale 2 a side of 2.9 is
// already 5.8 pixels and is still refused. Refused boxes and unknown displays get the same null
// reply and end the session too.
TEST_F(Commands, DoneRecognisesFromThreePointsAndAlwaysEndsTheSession) {
    struct Row {
        const char* name;
        std::uint64_t i;
        double x, y, w, h;
        bool recognised;
    };
    const std::vector<Row> rows = {
        {"3 x 3", 0, 1, 1, 3, 3, true},
        {"2.9 wide", 0, 1, 1, 2.9, 3, false},
        {"2.9 high", 0, 1, 1, 3, 2.9, false},
        {"display beyond the list", 1, 1, 1, 30, 30, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::uint64_t seq = open(SnipPurpose::Ocr);
        std::size_t before = handed_count();
        auto [ok, reply] = cmd("snip_done", {{"i", r.i}, {"seq", seq}, {"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}});
        EXPECT_TRUE(ok);
        EXPECT_TRUE(reply.is_null());
        EXPECT_FALSE(open_seq());
        EXPECT_FALSE(flags().snip_active);
        // Recognition delivers its result after the command has replied, so an accepted row waits
        // for it; a refused row can only be given time to do something wrong.
        if (r.recognised)
            EXPECT_TRUE(e2e::pump_until([&] { return handed_count() > before; }, 10s));
        else
            e2e::pump_for(100ms);
        EXPECT_EQ(handed_count(), before + (r.recognised ? 1 : 0));
    }
}

// The crop is in pixels: 10.4 x 2 = 20.8 starts at column 20, and 20 x 10 points become 40 x 20
// pixels. The rectangle handed on stays in points and unrounded, offset by the display's origin:
// 300 + 10.4 and 40 + 5.
TEST_F(Commands, DoneCropsInPixelsAndHandsTheScreenRectangle) {
    std::uint64_t seq = open(SnipPurpose::Translate);
    cmd("snip_done", {{"i", 0}, {"seq", seq}, {"x", 10.4}, {"y", 5.0}, {"w", 20.0}, {"h", 10.0}});
    ASSERT_TRUE(e2e::pump_until([&] { return handed_count() == 1; }, 10s));
    // A repeated call of the same session does nothing.
    cmd("snip_done", {{"i", 0}, {"seq", seq}, {"x", 10.4}, {"y", 5.0}, {"w", 20.0}, {"h", 10.0}});
    e2e::pump_for(100ms);
    std::lock_guard l(m);
    ASSERT_EQ(handed.size(), 1u);
    const OcrHandOff& h = handed[0];
    EXPECT_EQ(h.width, 40u);
    EXPECT_EQ(h.height, 20u);
    EXPECT_EQ(h.x, 310.4);
    EXPECT_EQ(h.y, 45.0);
    EXPECT_EQ(h.w, 20.0);
    EXPECT_FALSE(h.ocr) << "a translate session recognises in translate mode";
    auto crops = shell->with([](fakes::ShellRecord& r) { return r.encoded_png; });
    // One encoded crop for two calls: the repeat was dropped before any image work.
    ASSERT_EQ(crops.size(), 1u);
    // The pattern's blue is the column, green the row: the crop starts at column 20, row 10.
    EXPECT_EQ(crops[0].bytes[0], 20);
    EXPECT_EQ(crops[0].bytes[1], 10);
    EXPECT_EQ(crops[0].bytes[3], 255);
}

TEST_F(Commands, SelectionsPastTheImageAreCutAtItsEdge) {
    struct Row {
        const char* name;
        double x, y, w, h;
        PixelRect want;
    };
    // 200 x 100 pixels for 100 points: scale 2.
    const std::vector<Row> rows = {
        {"x 10.4 at scale 2 is column 20", 10.4, 0, 5, 5, {20, 0, 10, 10}},
        {"past the right and bottom edges", 90, 45, 30, 30, {180, 90, 20, 10}},
        {"starting beyond the image", 150, 80, 10, 10, {199, 99, 1, 1}},
        {"negative start", -5, -5, 10, 10, {0, 0, 20, 20}},
        {"a width under one pixel keeps one", 0, 0, 0.2, 0.2, {0, 0, 1, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(selection_pixels(200, 100, 100, r.x, r.y, r.w, r.h), r.want);
    }
    EXPECT_FALSE(selection_pixels(0, 0, 100, 0, 0, 10, 10)) << "live mode without a grab holds no pixels";
}

// Picking an id adds it at the end and picking it again removes it, so 12, 7, 12 leaves 7. The
// reply carries the whole list, not just the change.
TEST_F(Commands, PickTogglesAndTellsEveryOverlayAndAStaleSessionGetsNothing) {
    std::uint64_t seq = open(SnipPurpose::Shot, SnipStart::Multi);
    EXPECT_EQ(cmd("snip_pick", {{"seq", seq}, {"id", 12}}).second, Json::array({12}));
    EXPECT_EQ(cmd("snip_pick", {{"seq", seq}, {"id", 7}}).second, Json::array({12, 7}));
    EXPECT_EQ(cmd("snip_pick", {{"seq", seq}, {"id", 12}}).second, Json::array({7}));
    auto last = shell->with([](fakes::ShellRecord& r) { return r.events.back(); });
    EXPECT_FALSE(std::get<0>(last)) << "broadcast, not to one window";
    EXPECT_EQ(std::get<1>(last), "snip:picked");
    // Compares the raw text, so the order of the keys and the absence of spaces count as well.
    EXPECT_EQ(std::get<2>(last), R"({"ids":[7],"seq":)" + std::to_string(seq) + "}");
    std::size_t events = event_count("snip:picked");
    // A call with another session's number gets an empty list and sends no event, so the selection
    // of the open session stays as it is.
    EXPECT_EQ(cmd("snip_pick", {{"seq", seq + 100}, {"id", 5}}).second, Json::array());
    EXPECT_EQ(event_count("snip:picked"), events);
    auto [ok, err] = cmd("snip_pick", {{"seq", seq}, {"id", -1}});
    EXPECT_FALSE(ok) << "a window number that is not unsigned 32-bit is an argument error";
}

// A page can fetch its payload by display index while the session is open. An index past the last
// display and a cancelled session both answer null.
TEST_F(Commands, CurrentAnswersThePayloadUntilTheSessionIsCancelled) {
    std::uint64_t seq = open();
    auto [ok, payload] = cmd("snip_current", {{"i", 0}});
    EXPECT_EQ(payload["seq"], seq);
    EXPECT_TRUE(cmd("snip_current", {{"i", 1}}).second.is_null());
    cmd("snip_cancel");
    EXPECT_TRUE(cmd("snip_current", {{"i", 0}}).second.is_null());
    EXPECT_FALSE(flags().snip_active);
}

// The cursor at x 250 lies on the second display, which spans 200 to 400, so that overlay is shown
// with the keyboard and the first without. The second ready call for the same overlay must not
// show anything again.
TEST_F(Commands, ReadyFromEveryOverlayRevealsOnceWithTheKeyUnderTheCursor) {
    shell->with([](fakes::ShellRecord& r) {
        MonitorInfo a, b;
        a.width = 200, a.height = 100;
        b.x = 200, b.width = 200, b.height = 100;
        r.monitors = {a, b};
        r.cursor = {250, 10};
    });
    std::uint64_t seq = open();
    cmd("snip_ready", {{"i", 0}, {"seq", seq}, {"width", 200}, {"note", "ok"}});
    EXPECT_TRUE(shell->with([](fakes::ShellRecord& r) { return r.shown.empty(); })) << "hidden until every page is ready";
    // A width of the wrong type is refused as an argument error, while the next calls show that
    // width and note may be left out.
    EXPECT_FALSE(cmd("snip_ready", {{"i", 1}, {"seq", seq}, {"width", "wide"}}).first);
    cmd("snip_ready", {{"i", 1}, {"seq", seq}});
    cmd("snip_ready", {{"i", 1}, {"seq", seq}});
    auto shown = shell->with([](fakes::ShellRecord& r) { return r.shown; });
    EXPECT_EQ(shown, (std::vector<std::pair<std::size_t, bool>>{{0, false}, {1, true}}));
    // The follower moves the keyboard with the pointer until a page locks it.
    shell->with([](fakes::ShellRecord& r) { r.cursor = {50, 10}; });
    ASSERT_TRUE(e2e::pump_until([&] {
        return shell->with([](fakes::ShellRecord& r) { return r.shown.back() == std::pair<std::size_t, bool>{0, true}; });
    }, 10s));
    // From here the page on display 1 holds the keyboard, and the pointer no longer decides.
    cmd("snip_focus", {{"i", 1}, {"seq", seq}});
    EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return std::get<2>(r.events.back()); }),
              R"({"i":1,"seq":)" + std::to_string(seq) + "}");
    // Sampled after the lock. The pointer then visits both displays, so a follower still moving
    // the keyboard would add an entry for at least one of them.
    std::size_t after_focus = shell->with([](fakes::ShellRecord& r) { return r.shown.size(); });
    shell->with([](fakes::ShellRecord& r) { r.cursor = {260, 10}; });
    e2e::pump_for(200ms);
    shell->with([](fakes::ShellRecord& r) { r.cursor = {60, 10}; });
    e2e::pump_for(200ms);
    EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.shown.size(); }), after_focus)
        << "the locked focus stays where the page put it";
    EXPECT_EQ(app->states().snip.session.with([](const SessionSlot& s) { return s.current->focused; }), 1u);
}

// The cursor lies outside both displays, so the overlay that is shown gets no keyboard. Only the
// second page reports ready, which leaves the reveal to the load check once its time runs out.
TEST_F(Commands, LoadCheckShowsOnlyReadyOverlaysOrFailsWhenNoneIs) {
    shell->with([](fakes::ShellRecord& r) {
        MonitorInfo a, b;
        a.width = 200, a.height = 100;
        b.x = 200, b.width = 200, b.height = 100;
        r.monitors = {a, b};
        r.cursor = {5000, 5000};
    });
    std::uint64_t seq = open();
    cmd("snip_ready", {{"i", 1}, {"seq", seq}});
    ASSERT_TRUE(e2e::pump_until([&] { return !shell->with([](fakes::ShellRecord& r) { return r.shown.empty(); }); }, 10s));
    EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.shown; }),
              (std::vector<std::pair<std::size_t, bool>>{{1, false}}));
    // The reveal has already happened, so this page's report comes too late to add its overlay.
    cmd("snip_ready", {{"i", 0}, {"seq", seq}});
    e2e::pump_for(100ms);
    EXPECT_EQ(shell->with([](fakes::ShellRecord& r) { return r.shown.size(); }), 1u) << "a late page stays hidden";
    end_snip_session(*app);

    // This time no page reports, so the load check fails the session and closes it. The source is
    // "capture" even for a shot, unlike the failed starts above, which report "snip" for that
    // purpose.
    open();
    ASSERT_TRUE(e2e::pump_until([&] { return failure_count() == 1; }, 10s));
    {
        std::lock_guard l(m);
        EXPECT_EQ(failures[0].error, "captureFailed");
        EXPECT_EQ(failures[0].source, "capture");
    }
    EXPECT_FALSE(open_seq());
    EXPECT_FALSE(flags().snip_active);
    EXPECT_NE(open(), 0u);
}

} // namespace
