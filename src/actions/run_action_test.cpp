// The action dispatcher's own logic, with doubles behind the entry points of the features it hands work to.
#include "actions/run_action.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "lib/application.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "windows/panels.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace kr;

namespace {

// Runs the default GLib main context on the calling thread until `done` holds or `limit` passes.
// It returns the same way in both cases, so a test must assert the outcome afterwards. With a
// `done` that stays false it becomes a fixed wait, long enough for stray work to show itself.
void pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // The iteration does not block, so `done` and the time limit are tested again about every
        // millisecond even when no event arrives.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Each test gets its own Application whose feature entry points are doubles that write a line to
// `calls`; the flags, the window host and run_action itself are real. A test sets flags, settings
// or recording_kind, presses an action and compares the lines. The countdown, fallback, bar and
// waits doubles also bump a counter, because run_action starts them on detached threads and may
// return before they have run.
class RunActionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr); // the window host of an Application needs a display
        mark_main_thread();
        // Built once for the suite and kept to the end of the process, so every test's Application
        // is given the same context.
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        // The shared state handed back lets a test look at the keys grabbed at the moment, such as
        // Escape during a countdown.
        hotkeys = fakes::install_fake_hotkeys(app->hotkeys());
        ActionTargets& t = app->action_targets();
        // Makes a double that logs just its own name, for entry points that take nothing but the
        // Application and need no counter.
        auto record = [this](std::string name) { return [this, name](Application&) { log(name); }; };
        // The settings are read at the time of the call, so a test can change them after SetUp and
        // before the press.
        t.current_settings = [this](Application&) { return settings; };
        t.can_record = [this](Application&) { return media_loaded; };
        // The two enums are logged as numbers, purpose first and start second: a live shot gives
        // "capture 1 5".
        t.start_capture_session = [this](Application&, SnipPurpose p, SnipStart s) {
            log("capture " + std::to_string(int(p)) + " " + std::to_string(int(s)));
        };
        t.run_countdown = [this](Application&, std::uint32_t seconds) {
            // The line is logged before the counter goes up, so a test that has seen the counter
            // move also finds the line. The other counting doubles keep the same order.
            log("countdown " + std::to_string(seconds));
            ++countdowns;
        };
        t.spawn_selection_lookup = [this](Application&, bool automatic) {
            log(automatic ? "lookup auto" : "lookup");
        };
        t.pin_from_clipboard = [this](Application&) {
            // pin_thread is a plain field written on another thread. Storing it before log() takes
            // the mutex makes it visible to a test that has since seen the line through
            // taken_calls().
            pin_thread = std::this_thread::get_id();
            log("pin_from_clipboard");
        };
        t.toggle_pins_visible = record("toggle_pins_visible");
        t.hide_clips_window = record("hide_clips_window");
        t.show_clips_window = record("show_clips_window");
        t.clips_show_fallback = [this](Application&) {
            log("clips_show_fallback");
            ++fallbacks;
        };
        t.hide_dot_if_shown = record("hide_dot_if_shown");
        // recording_kind is a raw number cast to the enum: 0 is a screen recording, 1 an audio
        // recording, and 2 stands for none running in the tables below.
        t.recording_status = [this](Application&) { return RecordingStatus{0, RecordingKind(recording_kind), false}; };
        t.stop_recording = record("stop_recording");
        t.cancel_recording_ui = record("cancel_recording_ui");
        t.open_audio_setup_bar = [this](Application&) {
            log("open_audio_setup_bar");
            ++bars;
        };
        t.launch_audio_recording = [this](Application&, std::string source) {
            log("launch_audio_recording " + source);
        };
        t.tell_start_waits = [this](Application&) {
            log("tell_start_waits");
            ++waits;
        };
        t.hide_window_if_open = [this](Application&, const std::string& label) {
            log("hide_window_if_open " + label);
        };
    }
    void TearDown() override {
        // Windows built by a test are destroyed while the Application still exists; it goes only
        // with the fixture, after this method.
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        // Gives the main loop 20 ms to work off what the destruction queued before the next test
        // starts.
        pump_until([] { return false; }, std::chrono::milliseconds(20));
    }

    // Called from the test thread and from detached threads, hence the lock around `calls`.
    void log(std::string s) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(s));
    }
    // Takes the lines and leaves the list empty, so each table row compares only what its own
    // press caused.
    std::vector<std::string> taken_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    ModeFlags& flags() { return app->action_targets().flags; }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::FakeHotkeys::Shared> hotkeys;
    Settings settings = build_default_settings(Capabilities{});
    bool media_loaded = true;
    std::uint8_t recording_kind = 2;
    // Atomic because the doubles raise them on detached threads while the test thread polls them.
    std::atomic<int> countdowns{0}, fallbacks{0}, bars{0}, waits{0};
    std::thread::id pin_thread;
    std::mutex mutex;
    std::vector<std::string> calls;
};

} // namespace

// These actions all reach their double before run_action returns, so the lines are compared at
// once without pumping. Comparing the whole list also catches a second, unwanted call.
TEST_F(RunActionTest, EachCaptureActionOpensTheOverlayWithItsPurposeAndStart) {
    const struct {
        ShortcutAction action;
        const char* call;
    } rows[] = {
        {ShortcutAction::Capture, "capture 0 0"}, // translate, select
        {ShortcutAction::Snip, "capture 1 0"},    // shot, select
        {ShortcutAction::Perf, "capture 1 5"},    // shot, live
        {ShortcutAction::Preset, "capture 1 1"},  // shot, preset
        {ShortcutAction::Last, "capture 1 2"},    // shot, last
        {ShortcutAction::Window, "capture 1 3"},  // shot, window
        {ShortcutAction::Color, "capture 2 0"},   // color, select
        {ShortcutAction::Multi, "capture 1 6"},   // shot, multi
        {ShortcutAction::Ocr, "capture 3 0"},     // ocr, select
        {ShortcutAction::Frame, "capture 4 0"},   // frame, select
        {ShortcutAction::Lookup, "lookup"},       // the interactive look-up, never the automatic one
        {ShortcutAction::PinToggle, "toggle_pins_visible"},
    };
    for (const auto& row : rows) {
        run_action(*app, row.action);
        EXPECT_EQ(taken_calls(), std::vector<std::string>{row.call}) << action_name(row.action);
    }
}

TEST_F(RunActionTest, PinReadsTheClipboardOnItsOwnThread) {
    run_action(*app, ShortcutAction::Pin);
    // The predicate itself empties the log when it succeeds, so only the thread id is left to
    // check afterwards.
    pump_until([&] { return !taken_calls().empty(); });
    // A default id means the double never ran. Without this check the next one would pass for that
    // case too, since a default id also differs from this thread's.
    EXPECT_NE(pin_thread, std::thread::id{});
    EXPECT_NE(pin_thread, std::this_thread::get_id());
}

// The first press sets the countdown flag and the second finds it set and returns. The double
// never clears the flag, so it is still set at the end.
TEST_F(RunActionTest, DelayPressedTwiceStartsOneCountdownWithTheStoredSeconds) {
    settings.shot.delay_secs = 7;
    run_action(*app, ShortcutAction::Delay);
    run_action(*app, ShortcutAction::Delay);
    pump_until([&] { return countdowns > 0; });
    // A wrongly started second countdown would come from a detached thread, so it gets 50 ms to
    // appear before the count is checked.
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(countdowns, 1);
    EXPECT_EQ(taken_calls(), std::vector<std::string>{"countdown 7"});
    EXPECT_TRUE(flags().countdown);
    EXPECT_TRUE(hotkeys->grabbed.contains(kEscapeId)) << "Escape cancels the countdown";
}

// All eight presses may pass the snip_active test together; the atomic exchange on the countdown
// flag lets exactly one of them go on to start the thread.
TEST_F(RunActionTest, DelayPressesRacingOnManyThreadsStartOneCountdown) {
    std::vector<std::thread> presses;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i)
        presses.emplace_back([&] {
            run_action(*app, ShortcutAction::Delay);
            ++finished;
        });
    // The pumping must come before the joins: joining first would block the very thread the
    // winning press is waiting for.
    pump_until([&] { return finished == 8 && countdowns > 0; }); // the Escape sync waits for this thread
    for (auto& t : presses)
        t.join();
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(countdowns, 1);
}

TEST_F(RunActionTest, DelayDuringAnOpenCaptureDoesNothing) {
    flags().snip_active = true;
    run_action(*app, ShortcutAction::Delay);
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(countdowns, 0);
    // Guards the order of checks in run_delay. Were the flag taken before snip_active is tested,
    // it would stay set here and block later countdowns.
    EXPECT_FALSE(flags().countdown);
}

TEST_F(RunActionTest, DelayWithoutTheCaptureFeatureLeavesNothingBehind) {
    // Puts back the entry point a fresh ActionTargets starts with, in place of the double from
    // SetUp.
    app->action_targets().run_countdown = ActionTargets().run_countdown; // the "not available" default
    run_action(*app, ShortcutAction::Delay);
    pump_until([&] { return !flags().countdown; });
    // Waited for separately from the flag, since Escape may still be grabbed at the moment the
    // flag is seen cleared.
    pump_until([&] { return !hotkeys->grabbed.contains(kEscapeId); });
    EXPECT_FALSE(flags().countdown) << "the next press must be able to start a countdown";
    EXPECT_FALSE(hotkeys->grabbed.contains(kEscapeId));
}

// Each row departs from the idle state in the fields that matter to one branch of run_record, and
// kind follows the numbering of recording_kind. The last two rows pin down an order: can_record is
// asked before the bar flag is cleared, so a press that cannot record leaves the bar up.
TEST_F(RunActionTest, RecordFollowsItsDecisionTable) {
    const struct {
        const char* name;
        bool setup;
        std::uint8_t kind;
        bool busy, snip, media, bar;
        std::vector<std::string> calls;
        bool bar_after;
    } rows[] = {
        {"idle: opens the recording overlay", false, 2, false, false, true, false, {"capture 5 5"}, false},
        {"during its set-up: cancels it", true, 2, false, false, true, false, {"cancel_recording_ui"}, false},
        {"screen recording runs: stops it", false, 0, false, false, true, false, {"stop_recording"}, false},
        {"audio recording runs: nothing", false, 1, false, false, true, false, {}, false},
        {"last one still finishing: its card says the new one waits", false, 2, true, false, true, false,
         {"tell_start_waits"}, false},
        {"capture overlay open: nothing", false, 2, false, true, true, false, {}, false},
        {"no media library: nothing", false, 2, false, false, false, false, {}, false},
        {"audio bar up: hides it, then the overlay",
         false,
         2,
         false,
         false,
         true,
         true,
         {"hide_window_if_open recbar", "capture 5 5"},
         false},
        {"audio bar up, no media library: bar stays", false, 2, false, false, false, true, {}, true},
    };
    for (const auto& r : rows) {
        // Every input is set again for each row, because all rows share one fixture and an earlier
        // press may have changed a flag.
        flags().rec_setup = r.setup;
        flags().rec_busy = r.busy;
        flags().snip_active = r.snip;
        flags().rec_bar = r.bar;
        recording_kind = r.kind;
        media_loaded = r.media;
        // The counter keeps rising across rows, so the wait below compares with its value before
        // this press and not with zero.
        int waits_before = waits;
        run_action(*app, ShortcutAction::Record);
        // Only this outcome runs on a detached thread; the others are in the log when run_action
        // returns.
        if (!r.calls.empty() && r.calls.front() == "tell_start_waits")
            pump_until([&] { return waits > waits_before; });
        EXPECT_EQ(taken_calls(), r.calls) << r.name;
        EXPECT_EQ(flags().rec_bar.load(), r.bar_after) << r.name;
    }
}

// The mirror of the record table: here kind 1 is stopped and kind 0 ignored. The bar flag splits
// the idle case in two, so the first press opens the bar and a press with the bar up starts
// recording.
TEST_F(RunActionTest, AudioFollowsItsDecisionTable) {
    // Set by hand so that the source in the logged line can be traced back to the stored settings.
    settings.record.audio_source = "both";
    const struct {
        const char* name;
        bool setup;
        std::uint8_t kind;
        bool busy, snip, media, bar;
        std::vector<std::string> calls;
    } rows[] = {
        {"first press: the set-up bar", false, 2, false, false, true, false, {"open_audio_setup_bar"}},
        {"bar up: records with the stored source",
         false,
         2,
         false,
         false,
         true,
         true,
         {"launch_audio_recording both"}},
        {"during a recording set-up: cancels it",
         true,
         2,
         false,
         false,
         true,
         false,
         {"cancel_recording_ui"}},
        {"screen recording runs: nothing", false, 0, false, false, true, false, {}},
        {"audio recording runs: stops it", false, 1, false, false, true, false, {"stop_recording"}},
        {"last one still finishing: its card says the new one waits", false, 2, true, false, true, false,
         {"tell_start_waits"}},
        {"no media library: nothing", false, 2, false, false, false, false, {}},
        // Unlike record, audio does not look at the capture overlay.
        {"capture overlay open: the bar still opens",
         false,
         2,
         false,
         true,
         true,
         false,
         {"open_audio_setup_bar"}},
    };
    for (const auto& r : rows) {
        flags().rec_setup = r.setup;
        flags().rec_busy = r.busy;
        flags().snip_active = r.snip;
        flags().rec_bar = r.bar;
        recording_kind = r.kind;
        media_loaded = r.media;
        int bars_before = bars, waits_before = waits;
        run_action(*app, ShortcutAction::Audio);
        // Audio has two outcomes on detached threads, the bar and the waiting notice, and each is
        // awaited through its own counter.
        if (!r.calls.empty() && r.calls.front() == "open_audio_setup_bar")
            pump_until([&] { return bars > bars_before; });
        if (!r.calls.empty() && r.calls.front() == "tell_start_waits")
            pump_until([&] { return waits > waits_before; });
        EXPECT_EQ(taken_calls(), r.calls) << r.name;
    }
}

// run_clip tests clip_visible before it looks for the window, so setting the flag by hand is
// enough and no window has to exist.
TEST_F(RunActionTest, ClipWhileThePopupIsShownHidesIt) {
    flags().clip_visible = true;
    run_action(*app, ShortcutAction::Clip);
    EXPECT_EQ(taken_calls(), std::vector<std::string>{"hide_clips_window"});
    EXPECT_EQ(app->host().find("clips"), nullptr) << "nothing is built to hide a popup";
}

// Both presses find clip_ready false. The first builds the window, sets clip_show_pending and
// starts the fallback; the second finds the window and the pending flag and starts nothing more.
TEST_F(RunActionTest, ClipBeforeThePageIsReadyBuildsTheHiddenPanelAndOneFallback) {
    run_action(*app, ShortcutAction::Clip);
    // No pumping is needed first: pressed from the main thread, the window exists when run_action
    // returns.
    HostWindow* w = app->host().find("clips");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()))) << "built hidden";
    EXPECT_EQ(panel_kind_of(w->gtk_window(), "clips"), PanelKind::KeyPanel);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(w->web_view())), "app://localhost/index.html?view=clips");
    EXPECT_EQ(std::string(gtk_window_get_title(w->gtk_window())), s_context->product_name);
    run_action(*app, ShortcutAction::Clip); // pressed again before the page said it is ready
    pump_until([&] { return fallbacks > 0; });
    pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(fallbacks, 1) << "one fallback per pending show";
    EXPECT_EQ(app->host().find("clips"), w) << "the window is built once";
    EXPECT_TRUE(flags().clip_show_pending);
    auto calls = taken_calls();
    // Each press hides the dot, pending show or not. Nothing shows the popup here, because the
    // fallback is a double that only logs.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_dot_if_shown"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show_clips_window"), 0);
}

// With the page ready the show is immediate, so no fallback is started and the pending flag stays
// clear. The list comparison also fixes the order of the two calls.
TEST_F(RunActionTest, ClipWhenThePageIsReadyShowsThePopupAfterHidingTheDot) {
    flags().clip_ready = true;
    run_action(*app, ShortcutAction::Clip);
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"hide_dot_if_shown", "show_clips_window"}));
    EXPECT_FALSE(flags().clip_show_pending);
}

TEST_F(RunActionTest, ClipFromAWorkerThreadBuildsThePopupOnTheMainThread) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        run_action(*app, ShortcutAction::Clip);
        done = true;
    });
    // The worker blocks inside run_action until this thread runs the posted build, so the pumping
    // comes before the join. The 5 s limit here outlasts the 3 s that the build is waited for.
    pump_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(done);
    EXPECT_NE(app->host().find("clips"), nullptr);
}
