// Recording a region from the overlay, with the screen, the camera bubble and the recording stood in for:
// what region and switches reach the recording, who owns the bubble afterwards, and what the settings keep.
#include "snip/record_region.h"

#include "actions/action_targets.h"
#include "camera/cam_state.h"
#include "camera/camera.h"
#include "e2e/harness.h"
#include "settings/state.h"
#include "settings/store.h"
#include "shortcuts/accelerator.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "snip/snip_state.h"
#include "snip/testing/fake_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <tuple>

using namespace kr;
using namespace std::chrono_literals;

namespace {

// One tuple lets a test compare whole jobs with a single equality. A field that is added to the
// job but not here is left out of that comparison.
auto fields(const ScreenRecJob& j) {
    return std::tuple(j.x, j.y, j.w, j.h, j.fps, j.segment_min, j.full, j.camera, j.cursor, j.hevc,
                      j.countdown, j.sys, j.mic, j.clicks);
}

// The broadcasts of a settings state.
class SentEvents final : public Events {
  public:
    // Keeps the name and drops the payload, since the tests count broadcasts and read values from
    // the settings. The lock allows for broadcasts sent from another thread than the one counting.
    void emit_all(std::string_view name, std::string) override {
        std::lock_guard l(m_mutex);
        m_names.emplace_back(name);
    }
    void emit_to(std::string_view, std::string_view, std::string) override {}
    std::size_t count(const std::string& name) {
        std::lock_guard l(m_mutex);
        return std::size_t(std::count(m_names.begin(), m_names.end(), name));
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

struct CamShow {
    Rect rect;
    std::uint8_t owner;
    bool on_main;
};

// Runs the real commands and the real session code on an application whose shell, hotkeys, camera
// bubble and recording are replaced. The replacements write what they were asked into the members
// below, which the tests then read.
class RecordRegion : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::init_gtk();
        static AppContext context = build_context();
        s_context = &context;
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        hotkeys = fakes::install_fake_hotkeys(app->hotkeys());
        shell = fakes::install_fake_shell(*app);
        // One display of 1440 x 900 points at global (100, 50); live, so nothing is frozen.
        shell->with([](fakes::ShellRecord& r) {
            MonitorInfo m;
            // The offset makes a mix-up of display and global coordinates visible: a selection at
            // (10, 10) must come out at (110, 60). With scale 1, points and pixels are the same.
            m.x = 100, m.y = 50, m.width = 1440, m.height = 900, m.scale = 1;
            r.monitors = {m};
        });
        ASSERT_TRUE(register_snip_commands(*app));
        Settings settings = build_default_settings(Capabilities{});
        // The request test expects exactly these five values to come back in the job, so the two
        // have to be changed together.
        settings.record.cursor = false;
        settings.record.hevc = true;
        settings.record.fps = 60;
        settings.record.countdown = false;
        settings.record.segment_min = 5;
        fakes::attach_settings(*app, settings);

        ActionTargets& t = app->action_targets();
        t.show_lookup_panel = [](Application&, LookupFailure) {};
        t.hide_ocr_panel = [](Application&) {};
        t.camera_overlay_mode = [](Application& a) { return camera_overlay_shown(a); };
        t.hide_camera_overlay = [this](Application& a) {
            a.states().cam.with([](CamState& c) { c = CamState{}; });
            std::lock_guard l(m);
            ++camera_hides;
        };
        // The call is noted before the error is looked at, so a failed show still appears in the
        // list. On failure the bubble is hidden and the code returned; on success the owner and
        // bounds are stored as shown.
        t.show_camera_overlay = [this](Application& a, Rect rect,
                                       std::uint8_t owner) -> std::optional<std::string> {
            {
                // The inner scope releases the lock before t_hide, whose target locks the same
                // mutex again; a std::mutex can't be locked twice by one thread.
                std::lock_guard l(m);
                shows.push_back({rect, owner, std::this_thread::get_id() == main_thread});
            }
            if (show_error) {
                t_hide(a);
                return show_error;
            }
            a.states().cam.with([&](CamState& c) {
                c.owner = owner;
                c.bounds = rect;
            });
            return std::nullopt;
        };
        // Keeps the job and the thread it came on and starts nothing. So nothing clears the busy
        // flag after a hand-over, and tests that record more than once reset it themselves.
        app->states().snip.record_region = [this](Application&, ScreenRecJob r) {
            std::lock_guard l(m);
            requests.push_back(r);
            request_threads.push_back(std::this_thread::get_id());
        };
    }
    void TearDown() override {
        end_snip_session(*app);
        // Work still queued on the main loop gets to run while the application exists.
        e2e::pump_for(30ms);
        app.reset();
    }
    void t_hide(Application& a) { app->action_targets().hide_camera_overlay(a); }

    ActionTargets& t() { return app->action_targets(); }
    // Empty when no session is open, so callers can tell that apart from any sequence number.
    std::optional<std::uint64_t> open_seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? std::optional(s.current->seq) : std::nullopt; });
    }
    // The start runs on a thread of its own, so the session is there only after some pumping. The
    // previous session must have ended, because a start returns at once while the active flag is
    // set.
    std::uint64_t open() {
        start_capture_session(*app, SnipPurpose::Record, SnipStart::Live);
        EXPECT_TRUE(e2e::pump_until([&] { return open_seq().has_value(); }, 10s));
        return open_seq().value_or(0);
    }
    std::pair<bool, std::string> cmd(const std::string& name, Json args) {
        return e2e::call(*app, name, args);
    }
    // Coordinates are relative to display i. The microphone is on and the other two sound and
    // click switches are off, so a swapped or ignored switch shows up in the job.
    Json record_args(std::uint64_t seq, double x, double y, double w, double h, bool camera = false,
                     std::uint64_t i = 0) {
        return {{"i", i}, {"seq", seq},   {"x", x},      {"y", y},          {"w", w},
                {"h", h}, {"sys", false}, {"mic", true}, {"clicks", false}, {"camera", camera}};
    }
    Json cam_args(std::uint64_t seq, double x, double y, double w, double h, bool on, std::uint64_t i = 0) {
        return {{"i", i}, {"seq", seq}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"on", on}};
    }
    // The recording thread has had its request, or (after a while) it never will.
    std::vector<ScreenRecJob> recorded(std::size_t expected) {
        // Asking for more requests than should come makes this a check that none follows:
        // recorded(2) after one request waits the full 10 s and then returns the one.
        e2e::pump_until(
            [&] {
                // Taken anew on each poll and released in between, so the recording thread can add
                // its request.
                std::lock_guard l(m);
                return requests.size() >= expected;
            },
            expected ? 10s : 200ms);
        std::lock_guard l(m);
        return requests;
    }
    std::uint8_t owner() { return camera_overlay_shown(*app); }
    // Sets up an owner without going through show or hide, so neither record changes. Bounds exist
    // just when there is an owner; their values are arbitrary.
    void set_owner(std::uint8_t o) {
        app->states().cam.with([&](CamState& c) {
            c.owner = o;
            c.bounds = o ? std::optional(Rect{1, 2, 3, 4}) : std::nullopt;
        });
    }
    int hides() {
        std::lock_guard l(m);
        return camera_hides;
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::FakeHotkeys::Shared> hotkeys;
    std::shared_ptr<fakes::ShellRecord> shell;
    // The fixture is built on the thread that runs the test, so this default value is the main
    // thread's id.
    std::thread::id main_thread = std::this_thread::get_id();
    std::mutex m;
    std::vector<ScreenRecJob> requests;
    std::vector<std::thread::id> request_threads;
    std::vector<CamShow> shows;
    int camera_hides = 0;
    // What the next show should answer; empty means that it succeeds.
    std::optional<std::string> show_error;
    std::shared_ptr<SentEvents> events; // outlives the application's settings state
};

// A recording needs at least 16 points each way after the cut, and counts as full when the size is
// at most one point short of the display.
TEST_F(RecordRegion, SelectionsAreCutToTheDisplayAndSmallOnesRecordNothing) {
    struct Row {
        const char* name;
        double x, y, w, h;
        std::uint64_t i;
        std::optional<Rect> region; // global points; none = no recording
        bool full;
    };
    // A negative origin moves to 0 and the size stays, so -10 with width 300 still gives 300. At
    // the right edge the width is cut: from 1400 on a display of 1440, 300 becomes 40, and from
    // 1430 it becomes 10, which is below the minimum.
    const std::vector<Row> rows = {
        {"above and left of the display", -10, -10, 300, 200, 0, Rect{100, 50, 300, 200}, false},
        {"past the right edge", 1400, 0, 300, 200, 0, Rect{1500, 50, 40, 200}, false},
        {"whole display", 0, 0, 1440, 900, 0, Rect{100, 50, 1440, 900}, true},
        {"all but under a point", 0.5, 0.5, 1439.2, 899.2, 0, Rect{100.5, 50.5, 1439.2, 899.2}, true},
        {"a point short in width", 0, 0, 1439, 900, 0, Rect{100, 50, 1439, 900}, true},
        {"more than a point short", 0, 0, 1438.9, 900, 0, Rect{100, 50, 1438.9, 900}, false},
        {"exactly 16 x 16", 20, 30, 16, 16, 0, Rect{120, 80, 16, 16}, false},
        {"15 x 400", 10, 10, 15, 400, 0, std::nullopt, false},
        {"400 x 15.9", 10, 10, 400, 15.9, 0, std::nullopt, false},
        {"10 wide after the cut", 1430, 0, 300, 200, 0, std::nullopt, false},
        {"display beyond the list", 10, 10, 300, 200, 1, std::nullopt, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        requests.clear();
        // A row that recorded leaves the flag set, and the next one would then be taken for a
        // recording already starting.
        t().flags.rec_busy = false;
        std::uint64_t seq = open();
        // The shell's count runs on across the rows, so it is compared with its value just before
        // the command.
        int overlay_hides = shell->with([](fakes::ShellRecord& x) { return x.hides; });
        auto [ok, reply] = cmd("snip_record", record_args(seq, r.x, r.y, r.w, r.h, false, r.i));
        EXPECT_TRUE(ok);
        // A selection too small to record is a normal answer to the page and not an error.
        EXPECT_EQ(reply, "null");
        // The session ends whether or not a recording follows.
        EXPECT_FALSE(open_seq());
        EXPECT_FALSE(t().flags.snip_active);
        EXPECT_GT(shell->with([](fakes::ShellRecord& x) { return x.hides; }), overlay_hides);
        EXPECT_FALSE(hotkeys->grabbed.contains(kEscapeId)) << "Escape stays grabbed after the session";
        auto got = recorded(r.region ? 1 : 0);
        if (!r.region) {
            EXPECT_TRUE(got.empty());
            EXPECT_FALSE(t().flags.rec_busy) << "a stop before the start must not hold the busy flag";
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].x, r.region->x);
        EXPECT_EQ(got[0].y, r.region->y);
        EXPECT_EQ(got[0].w, r.region->w);
        EXPECT_EQ(got[0].h, r.region->h);
        EXPECT_EQ(got[0].full, r.full);
        EXPECT_TRUE(t().flags.rec_busy) << "the recording clears it, not the hand-over";
    }
}

TEST_F(RecordRegion, TheRequestCarriesTheAskedSwitchesAndTheStoredRecordSettings) {
    std::uint64_t seq = open();
    auto [ok, reply] = cmd("snip_record", record_args(seq, 10, 10, 300, 200, true));
    ASSERT_TRUE(ok) << reply;
    auto got = recorded(1);
    ASSERT_EQ(got.size(), 1u);
    ScreenRecJob want;
    // The display's offset is added to the selection: 10 + 100 and 10 + 50. The switches come from
    // the command's arguments, while cursor, codec, rate, countdown and segment length come from
    // the settings made in SetUp.
    want.x = 110, want.y = 60, want.w = 300, want.h = 200;
    want.full = false;
    want.camera = true;
    want.sys = false, want.mic = true, want.clicks = false;
    want.cursor = false, want.hevc = true, want.fps = 60, want.countdown = false, want.segment_min = 5;
    EXPECT_EQ(fields(got[0]), fields(want));
    std::lock_guard l(m);
    EXPECT_NE(request_threads[0], main_thread)
        << "the recording flow waits for windows: never on the command's thread";
}

TEST_F(RecordRegion, ASecondCallWithTheSameSeqOrAStaleSeqDoesNothing) {
    std::uint64_t seq = open();
    EXPECT_TRUE(cmd("snip_record", record_args(seq, 10, 10, 300, 200)).first);
    ASSERT_EQ(recorded(1).size(), 1u);
    t().flags.rec_busy = false; // as if that recording had failed: the second call must still do nothing
    auto [ok, reply] = cmd("snip_record", record_args(seq, 10, 10, 300, 200));
    EXPECT_TRUE(ok);
    EXPECT_EQ(reply, "null");
    EXPECT_EQ(recorded(2).size(), 1u);
    EXPECT_FALSE(t().flags.rec_busy);

    // A page of an older session leaves the open one alone.
    std::uint64_t next = open();
    // The page gets a success although its number is one behind; the checks below show that the
    // call touched neither the open session nor the recordings.
    EXPECT_TRUE(cmd("snip_record", record_args(next - 1, 10, 10, 300, 200)).first);
    EXPECT_EQ(open_seq(), next);
    EXPECT_TRUE(t().flags.snip_active);
    EXPECT_EQ(recorded(2).size(), 1u);
}

TEST_F(RecordRegion, ARecordingAlreadyStartingEndsTheSessionAndHidesTheBubble) {
    t().flags.rec_busy = true;
    // The bubble belongs to the selection and the command asks for the camera, so this is the case
    // where a hand-over would leave it with a recording that does not come.
    set_owner(kCamCapture);
    std::uint64_t seq = open();
    EXPECT_TRUE(cmd("snip_record", record_args(seq, 10, 10, 300, 200, true)).first);
    EXPECT_FALSE(open_seq());
    EXPECT_TRUE(recorded(0).empty());
    EXPECT_EQ(owner(), kCamNone);
    EXPECT_EQ(hides(), 1);
    EXPECT_TRUE(t().flags.rec_busy) << "the running start keeps its flag";
}

TEST_F(RecordRegion, TheSelectionsBubbleGoesToTheRecordingOrIsHiddenNeverLeftToNobody) {
    struct Row {
        const char* name;
        bool camera;
        std::uint8_t before;
        double w;
        std::uint64_t i;
        std::uint8_t after;
        int hides;
    };
    // The owner alone does not tell whether a hide took place, so the rows also give the number of
    // hides: none when the bubble is passed on or was not there, and one when it has to go.
    const std::vector<Row> rows = {
        {"handed to the recording", true, kCamCapture, 300, 0, kCamRecording, 0},
        {"camera off: the session's end hides it", false, kCamCapture, 300, 0, kCamNone, 1},
        {"too small after the hand-over", true, kCamCapture, 15, 0, kCamNone, 1},
        {"display out of range after the hand-over", true, kCamCapture, 300, 1, kCamNone, 1},
        {"no bubble shown", true, kCamNone, 300, 0, kCamNone, 0},
        {"too small without a bubble", true, kCamNone, 15, 0, kCamNone, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        t().flags.rec_busy = false;
        std::uint64_t seq = open();
        // Set after the session has opened, as the camera switch of the overlay would do it.
        set_owner(r.before);
        int before = hides();
        EXPECT_TRUE(cmd("snip_record", record_args(seq, 10, 10, r.w, 200, r.camera, r.i)).first);
        EXPECT_EQ(owner(), r.after);
        EXPECT_EQ(hides() - before, r.hides);
        set_owner(kCamNone);
    }
}

TEST_F(RecordRegion, TheSwitchesBecomeTheDefaultsOnlyWhenARecordingIsSetUp) {
    // The same store, with the state's broadcasts recorded.
    auto store = KvStore::open_path(app->store()->path());
    Settings initial = app->settings()->clone_settings();
    events = std::make_shared<SentEvents>();
    app->set_settings(store, std::make_unique<SettingsState>(*store, *events, initial));
    // Taken after the replacement, because the reference must be to the new state and not to the
    // one just replaced.
    SettingsState& settings = *app->settings();
    const auto file = store->path();
    struct Row {
        const char* name;
        double w;
        bool stored;
    };
    // The order matters: the third row sends the switches that the second has already stored, and
    // so expects no write.
    const std::vector<Row> rows = {
        {"too small: nothing stored", 15, false},
        {"recording: stored", 300, true},
        {"same switches again: nothing written", 300, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        t().flags.rec_busy = false;
        // With the file gone, its existence after the command proves a write in this row.
        std::filesystem::remove(file);
        std::uint64_t seq = open();
        const std::size_t sent_before = events->count("settings:changed");
        EXPECT_TRUE(cmd("snip_record", record_args(seq, 10, 10, r.w, 200, true)).first);
        EXPECT_EQ(std::filesystem::exists(file), r.stored);
        EXPECT_EQ(events->count("settings:changed") - sent_before, r.stored ? 1u : 0u);
        RecordCfg now = settings.clone_settings().record;
        // The switches as record_args sends them here: microphone and camera on, sound and clicks
        // off.
        bool is_asked = !now.sys && now.mic && !now.clicks && now.camera;
        // In the last row nothing is written, but the settings in memory still hold the values
        // from the row before.
        EXPECT_EQ(is_asked, r.stored || std::string(r.name).starts_with("same"));
        if (r.stored) {
            auto stored = KvStore::load_unshared(file)->get("settings");
            ASSERT_TRUE(stored);
            EXPECT_EQ((*stored)["record"]["mic"], true);
            EXPECT_EQ((*stored)["record"]["camera"], true);
            EXPECT_EQ((*stored)["record"]["sys"], false);
            EXPECT_EQ((*stored)["record"]["fps"], 60) << "the rest of the group is kept";
        }
    }
}

TEST_F(RecordRegion, AFailedSaveStillRecordsWithTheAskedSwitches) {
    // This store has no file behind it, so saving the switches fails while the settings can still
    // be read.
    auto store = KvStore::in_memory("no data folder");
    app->set_settings(store,
                      std::make_unique<SettingsState>(*store, app->events(), build_default_settings({})));
    std::uint64_t seq = open();
    EXPECT_TRUE(cmd("snip_record", record_args(seq, 10, 10, 300, 200, true)).first);
    auto got = recorded(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].mic);
    EXPECT_FALSE(got[0].sys);
    // The default has the microphone off, so the job's value above can only have come from the
    // arguments.
    EXPECT_FALSE(app->settings()->clone_settings().record.mic) << "a failed save changes nothing";
}

TEST_F(RecordRegion, BadArgumentsAreRejectedWithTheArgumentText) {
    std::uint64_t seq = open();
    // One key is taken out at a time from a fresh, otherwise valid set, so the error must name
    // that key. The choice covers the index, the sequence number, coordinates and switches.
    for (const char* key : {"i", "seq", "x", "h", "sys", "camera"}) {
        SCOPED_TRACE(key);
        Json args = record_args(seq, 10, 10, 300, 200);
        args.erase(key);
        auto [ok, reply] = cmd("snip_record", args);
        EXPECT_FALSE(ok);
        EXPECT_NE(reply.find(std::string("invalid args `") + key + "`"), std::string::npos) << reply;
    }
    // Here the key is present with the wrong type: the text "1" must be refused and not converted
    // to a number.
    auto [ok, reply] =
        cmd("snip_cam", {{"i", 0}, {"seq", seq}, {"x", 1}, {"y", 1}, {"w", 1}, {"h", "1"}, {"on", true}});
    EXPECT_FALSE(ok);
    EXPECT_NE(reply.find("invalid args `h`"), std::string::npos) << reply;
    EXPECT_EQ(open_seq(), seq) << "a rejected call leaves the session";
}

TEST_F(RecordRegion, TheSelectionBubbleFollowsTheSelectionUnlessARecordingOwnsIt) {
    struct Row {
        const char* name;
        double x, y, w, h;
        bool on;
        std::uint8_t before;
        std::optional<std::string> error;   // what the bubble's show answers
        bool stale;                         // another seq, or a display beyond the list
        std::pair<bool, std::string> reply; // the reply as JSON text
        std::optional<Rect> shown;
        std::uint8_t after;
    };
    // The bubble's area differs from a recording's at the right edge: from x 100 a width of 2000
    // is limited to the display's 1440 and not to the 1340 left beside it. The top of -5 moves to
    // 0, which is 50 in global points.
    const std::vector<Row> rows = {
        {"inside the display",
         10,
         20,
         300,
         200,
         true,
         kCamNone,
         {},
         false,
         {true, "null"},
         Rect{110, 70, 300, 200},
         kCamCapture},
        {"moved",
         40,
         20,
         300,
         200,
         true,
         kCamCapture,
         {},
         false,
         {true, "null"},
         Rect{140, 70, 300, 200},
         kCamCapture},
        {"wider than the display keeps its left edge",
         100,
         -5,
         2000,
         300,
         true,
         kCamNone,
         {},
         false,
         {true, "null"},
         Rect{200, 50, 1440, 300},
         kCamCapture},
        {"15 wide", 10, 20, 15, 200, true, kCamNone, {}, false, {true, "null"}, std::nullopt, kCamNone},
        {"a recording owns it",
         10,
         20,
         300,
         200,
         true,
         kCamRecording,
         {},
         false,
         {true, "null"},
         std::nullopt,
         kCamRecording},
        {"stale", 10, 20, 300, 200, true, kCamNone, {}, true, {false, "\"gone\""}, std::nullopt, kCamNone},
        {"no library",
         10,
         20,
         300,
         200,
         true,
         kCamCapture,
         "unsupported",
         false,
         {false, "\"unsupported\""},
         Rect{110, 70, 300, 200},
         kCamNone},
        {"no permission",
         10,
         20,
         300,
         200,
         true,
         kCamNone,
         "noCamera",
         false,
         {false, "\"noCamera\""},
         Rect{110, 70, 300, 200},
         kCamNone},
        {"no device",
         10,
         20,
         300,
         200,
         true,
         kCamNone,
         "noDevice",
         false,
         {false, "\"noDevice\""},
         Rect{110, 70, 300, 200},
         kCamNone},
        {"off hides the selection's",
         0,
         0,
         0,
         0,
         false,
         kCamCapture,
         {},
         true,
         {true, "null"},
         std::nullopt,
         kCamNone},
        {"off leaves the recording's",
         0,
         0,
         0,
         0,
         false,
         kCamRecording,
         {},
         false,
         {true, "null"},
         std::nullopt,
         kCamRecording},
    };
    std::uint64_t seq = open();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        set_owner(r.before);
        show_error = r.error;
        {
            std::lock_guard l(m);
            shows.clear();
        }
        // A stale row that is on runs twice, first with a wrong sequence number on display 0, then
        // with the right number on display 1, which the one-display list does not have. Other rows
        // run once.
        for (std::uint64_t stale_i : {0, 1}) {
            if (!r.stale && stale_i)
                continue;
            Json args = r.stale && stale_i == 0 ? cam_args(seq + 7, r.x, r.y, r.w, r.h, r.on)
                                                : cam_args(seq, r.x, r.y, r.w, r.h, r.on, stale_i);
            // Switching off runs just the first pass. For the row marked stale this sends a wrong
            // sequence number, and the selection's bubble must still be hidden.
            if (!r.on && stale_i)
                continue;
            EXPECT_EQ(cmd("snip_cam", args), r.reply);
        }
        // Held to the end of the row; the owner check below reads the camera state, which has its
        // own lock.
        std::lock_guard l(m);
        if (r.shown) {
            ASSERT_EQ(shows.size(), 1u);
            EXPECT_EQ(shows[0].rect.x, r.shown->x);
            EXPECT_EQ(shows[0].rect.y, r.shown->y);
            EXPECT_EQ(shows[0].rect.w, r.shown->w);
            EXPECT_EQ(shows[0].rect.h, r.shown->h);
            // The command shows the bubble for the selection; the owner changes to the recording
            // later, when snip_record hands it over.
            EXPECT_EQ(shows[0].owner, kCamCapture);
            EXPECT_FALSE(shows[0].on_main) << "the show waits for the main thread: it must run on the pool";
        } else {
            EXPECT_TRUE(shows.empty());
        }
        EXPECT_EQ(camera_overlay_shown(*app), r.after);
    }
    EXPECT_EQ(open_seq(), seq) << "the bubble never ends the session";
}

} // namespace
