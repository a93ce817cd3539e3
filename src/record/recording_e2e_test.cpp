// Recording in the program on the test desktop: the real media library, a PulseAudio of the test's own with
// null sinks, real windows under openbox without a compositing manager, the tray's menu over D-Bus.
#include "record/flows.h"

#include "camera/camera.h"
#include "actions/run_action.h"
#include "countdown/countdown.h"
#include "e2e/app_fixture.h"
#include "video/convert_commands.h"
#include "record/testing/no_recorder_platform.h"
#include "record_rig.h"
#include "settings/state.h"
#include "shortcuts/accelerator.h"
#include "shortcuts/shortcuts.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <sys/stat.h>

#include <future>
#include <map>
#include <set>

namespace kr::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace record_rig;

// One X connection of the test's own, opened at first use and kept for the whole process. Its
// requests are buffered, so callers flush before they expect an effect on screen.
Display* xdpy() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

// Moves the real pointer through XTest; screen -1 means the screen the pointer is already on. The
// flush sends the request, and the pumping gives the windows time to handle the enter and leave
// events that follow.
void pointer_to(int x, int y) {
    XTestFakeMotionEvent(xdpy(), -1, x, y, 0);
    XFlush(xdpy());
    pump_for(60ms);
}

// A PulseAudio of this test alone, its sinks kept running.
struct Sound : TestSound {
    Sound() : TestSound(true) {}
};

// Shared by the tests of the suite. It is a replaceable pointer because one test kills its sound
// server and puts a new one here for the tests that follow.
Sound* g_sound = nullptr;

// A missing window and a hidden one both answer false, so "not mapped" checks hold whether the
// window was hidden or never made.
bool mapped(Application& app, const std::string& label) {
    HostWindow* w = app.host().find(label);
    return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
}

// The window's top-left corner on the root window, as the X server has it.
std::pair<int, int> x_origin(Application& app, const std::string& label) {
    // A window that is missing or not realized yet gives (-1, -1). A poll that compares with the
    // expected corner then simply goes on until the window is there.
    HostWindow* w = app.host().find(label);
    if (!w || !gtk_widget_get_window(GTK_WIDGET(w->gtk_window())))
        return {-1, -1};
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(xdpy(), gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->gtk_window()))),
                          DefaultRootWindow(xdpy()), 0, 0, &x, &y, &child);
    return {x, y};
}

// Gives -1 when ffprobe prints nothing that starts with a number, as for a missing or unplayable
// file: std::stod throws then, and the catch turns that into a value that fails a "longer than"
// check.
double probe_duration(const std::string& path) {
    std::string out =
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(path) + " 2>/dev/null");
    try {
        return std::stod(out);
    } catch (...) {
        return -1;
    }
}

// The fixture gives each test an application with recording wired to a temporary folder of its
// own. Tests start and stop through the commands or the flows, watch the events by wrapping the
// page's dispatcher, and read the shared state under its locks. Blocking flows go through
// run_off_main, because they need the main loop that the test thread pumps.
class Recording : public AppFixture {
  protected:
    static void SetUpTestSuite() {
        if (!g_sound)
            g_sound = new Sound;
        AppFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        delete g_sound;
        g_sound = nullptr;
    }
    void SetUp() override {
        // This assertion may leave before the base set-up has made an application; gtest still
        // runs TearDown then, which is why TearDown first checks `app`.
        ASSERT_TRUE(g_sound->up) << "PulseAudio did not start";
        AppFixture::SetUp();
        // mkdtemp writes the final name over the six X, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kr-recdir.XXXXXX";
        folder = mkdtemp(tmpl);
        ASSERT_TRUE(app->settings()->update([&](Settings& s) {
            s.record.save_dir = folder.string();
            s.shot.prefix = "Rec ";
        }));
        wire_camera(*app);
        ASSERT_TRUE(register_record_commands(*app));
        // Comes after the settings update on purpose: wiring starts the recovery of stale files,
        // which takes its folder from the settings and must look into the test's folder, not the
        // user's own.
        wire_recording(*app);
        // A known starting point, since the bar goes to the monitor under the pointer and a card
        // stays up while the pointer is on it.
        pointer_to(200, 200);
    }
    void TearDown() override {
        if (!app)
            return;
        run_off_main([&] { stop_recording_on_exit(*app); });
        // A test may end while a stop still makes its file. The busy flag is held for that time,
        // so waiting for it keeps the application alive until the stop is through.
        pump_until([&] { return !rec_busy(*app); }, 20s);
        // The ticker and the card's hide timer are detached threads that read the application: let them see
        // that nothing is left for them (no recording, a newer card generation) before it goes.
        ++app->states().rec.card_gen;
        // The ticker works about every 200 ms, so 700 ms gives it three rounds to notice that
        // nothing records.
        pump_for(700ms);
        AppFixture::TearDown();
        std::error_code ec;
        // Uses the error code form, so a leftover that cannot be removed neither throws nor fails
        // the test.
        fs::remove_all(folder, ec);
    }

    // Runs `f` on another thread while this one pumps the main loop. Called directly, a flow that
    // waits for the main thread would wait for itself. The future's destructor joins the thread,
    // so `f` has ended when this returns and may capture the caller's locals by reference.
    template <class F> void run_off_main(F f) {
        auto done = std::async(std::launch::async, f);
        EXPECT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 60s));
    }

    // Records the named events a window's page receives (wrapping the page's dispatcher through the
    // inspector's script access); the window must exist.
    bool listen(const std::string& label, const std::vector<std::string>& names) {
        HostWindow* w = app->host().find(label);
        if (!w || !wait_page(w->web_view(), "!!window.__KR__"))
            return false;
        // Keeps the list of an earlier call, so listening again in the same page loses no events.
        std::string js = "window.__got = window.__got || [];";
        for (const auto& n : names)
            js +=
                "await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event: '" +
                n + "'}});";
        // Each entry is [name, payload, time in ms], which is why the tests read the payload as
        // e[1]. The __wrapped mark stops a second call from wrapping the wrapper, which would
        // record each event twice. The original dispatcher still runs, so the page behaves as
        // usual.
        js += "if (!window.__wrapped) { const o = window.__KR__.emit.bind(window.__KR__);"
              "window.__KR__.emit = (n, p) => { window.__got.push([n, p, Date.now()]); o(n, p); };"
              "window.__wrapped = true; } return true;";
        return eval_async(w->web_view(), js) == Json(true);
    }
    // Returns the whole entries of one event name in the order they came. Without a window the
    // answer is an empty array, so it can be polled before the window exists.
    Json got(const std::string& label, const std::string& name) {
        HostWindow* w = app->host().find(label);
        if (!w)
            return Json::array();
        Json all = eval_async(w->web_view(), "return window.__got || [];");
        Json out = Json::array();
        for (const auto& e : all)
            if (e.is_array() && e[0] == name)
                out.push_back(e);
        return out;
    }
    // Makes a recording window ahead of its first use, so a test can listen before the first event.
    void prepare(const std::string& label, int w, int h, const std::vector<std::string>& names) {
        // Building waits for the main thread, so it must happen on another one while the loop is
        // pumped here.
        run_off_main([&] { build_recording_window(*app, label, w, h); });
        ASSERT_TRUE(listen(label, names)) << label;
    }

    // The result cards the card's page heard, without the "Finishing…" ones that come before them.
    Json results() {
        // The result's JSON leaves the "finishing" key out, so a missing key has to count as
        // false.
        Json out = Json::array();
        for (const auto& e : got("reccard", "rec:card"))
            if (!e[1].value("finishing", false))
                out.push_back(e);
        return out;
    }

    // Copies the card under its lock, because the flows replace it from their own threads. The
    // caller can then read the copy without holding anything.
    std::optional<RecCard> last_card() {
        std::lock_guard lock(app->states().rec.card_mutex);
        return app->states().rec.last_card;
    }

    fs::path folder;
};

TEST_F(Recording, AudioBarTicksWithLevelPausesFreezesAndTheCardTellsTheFile) {
    // The card's window is made before the start, so that its page already listens when the stop
    // sends the first card.
    prepare("reccard", kRecCardWidth, kRecCardHeight, {"rec:card"});
    // With "both" the recorder hears the speakers and the microphone, so each gets a tone; without
    // sound the check for a level above 0 would have nothing to find.
    g_sound->tone("kr_speakers");
    g_sound->tone("kr_mic");
    const auto t0 = std::chrono::steady_clock::now();
    auto [ok, reply] = call(*app, "rec_audio_start", Json{{"source", "both"}});
    ASSERT_TRUE(ok) << reply;
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s))
        << "no recording started";
    // The bar is left to the start flow instead of being prepared, because its position as set by
    // that flow is checked next: (1920 − 372) / 2 = 774 from the left, 36 from the top.
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recbar"); }, 20s));
    ASSERT_TRUE(listen("recbar", {"rec:tick"}));
    // Where the start put it: the top centre of the monitor under the pointer.
    ASSERT_TRUE(
        pump_until([&] { return x_origin(*app, "recbar") == std::pair(int((1920 - 372) / 2), 36); }, 10s))
        << x_origin(*app, "recbar").first << "," << x_origin(*app, "recbar").second;
    // Starting with a source also stores it as the setting, so the next start by key uses "both".
    EXPECT_EQ(app->settings()->clone_settings().record.audio_source, "both");

    ASSERT_TRUE(pump_until([&] { return got("recbar", "rec:tick").size() >= 8; }, 20s));
    Json ticks = got("recbar", "rec:tick");
    bool heard = false;
    for (const auto& t : ticks) {
        EXPECT_EQ(t[1]["mode"], "recording");
        EXPECT_EQ(t[1]["kind"], "audio");
        EXPECT_EQ(t[1]["source"], "both");
        heard = heard || t[1]["level"].get<double>() > 0;
    }
    EXPECT_TRUE(heard) << ticks.dump();
    // About every 200 ms: a second of the recording's own clock holds several ticks, where one a second would
    // give each second one. Counted on that clock, not on the page's, which a loaded machine delays.
    std::map<std::uint64_t, int> per_second;
    for (const auto& t : ticks)
        ++per_second[t[1]["secs"].get<std::uint64_t>()];
    int most = 0;
    for (const auto& [secs, n] : per_second)
        most = std::max(most, n);
    // Eight ticks 200 ms apart span 1.4 s and so touch at most three different seconds; one of
    // these then holds at least three ticks. With one tick a second the highest count would be
    // about 1.
    EXPECT_GE(most, 3) << "ticks are not sent every 200 ms: " << ticks.dump();

    // Pause: "secs" stands still and the level is 0.
    ASSERT_TRUE(call(*app, "rec_pause").first);
    const std::size_t before = got("recbar", "rec:tick").size();
    // Ten more ticks take about 2 s, long enough for "secs" to move on if the pause did not hold
    // it.
    pump_until([&] { return got("recbar", "rec:tick").size() >= before + 10; }, 20s);
    Json paused = got("recbar", "rec:tick");
    std::optional<std::uint64_t> frozen;
    // Skips the tick at index `before`, which may have been built just before the pause took
    // effect. The first one after it sets the frozen value that the others must repeat.
    for (std::size_t i = before + 1; i < paused.size(); ++i) {
        EXPECT_TRUE(paused[i][1]["paused"].get<bool>());
        EXPECT_EQ(paused[i][1]["level"].get<double>(), 0);
        if (!frozen)
            frozen = paused[i][1]["secs"].get<std::uint64_t>();
        EXPECT_EQ(paused[i][1]["secs"].get<std::uint64_t>(), *frozen);
    }
    ASSERT_TRUE(call(*app, "rec_pause").first);
    // The same command resumes. Seconds above the frozen value show that the clock goes on from
    // where it stood.
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).secs > frozen.value_or(0); }, 20s));

    ASSERT_TRUE(call(*app, "rec_stop").first);
    ASSERT_TRUE(pump_until([&] { return results().size() == 1; }, 60s));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Json card = results()[0][1];
    EXPECT_EQ(card["kind"], "audio");
    EXPECT_EQ(card["error"], nullptr);
    EXPECT_EQ(card["note"], nullptr);
    const std::string path = card["path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    EXPECT_EQ(card["name"], fs::path(path).filename().string());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("Rec ")) << path;
    EXPECT_EQ(fs::path(path).extension(), ".m4a");
    ASSERT_EQ(card["parts"].size(), 1u);
    EXPECT_EQ(card["parts"][0], path);
    EXPECT_GT(fs::file_size(path), 0u);
    EXPECT_GT(card["duration"].get<double>(), 1.0);
    // `elapsed` runs from before the start command and includes the pause, so the recorded time
    // cannot exceed it; the extra second allows for rounding in the file.
    EXPECT_LT(card["duration"].get<double>(), elapsed + 1.0);
    EXPECT_FALSE(mapped(*app, "recbar"));
    EXPECT_TRUE(mapped(*app, "reccard"));
    // The card goes away by itself (5 s for a plain card).
    pointer_to(10, 10);
    // The pointer was moved to the corner first, because a card under the pointer does not go
    // away.
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "reccard"); }, 30s));
    EXPECT_FALSE(rec_busy(*app));
}

TEST_F(Recording, CountdownSendsThreeNumbersAndEscapeStartsNothing) {
    // The countdown window is made ahead, so its page listens before the first number is sent.
    run_off_main([&] { (void)build_countdown_window(*app); });
    ASSERT_TRUE(listen("countdown", {"countdown"}));
    // Filled by position: region 300, 300, 640 × 360, 30 fps, no cutting, not full, no camera,
    // cursor on, no hevc, countdown on, then no system sound, microphone or clicks. A field added
    // in the middle of ScreenRecJob would shift these values.
    ScreenRecJob job{300, 300, 640, 360, 30, 0, false, false, true, false, true, false, false, false};

    // Counted down to the end: three numbers, then the recording runs.
    ASSERT_TRUE(try_claim_rec_busy(*app));
    run_off_main([&] { start_screen_recording(*app, job); });
    ASSERT_TRUE(pump_until([&] { return got("countdown", "countdown").size() >= 3; }));
    Json numbers = got("countdown", "countdown");
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers[0][1], 3);
    EXPECT_EQ(numbers[1][1], 2);
    EXPECT_EQ(numbers[2][1], 1);
    EXPECT_TRUE(recording_status(*app).kind == RecKind::Screen);
    EXPECT_TRUE(mapped(*app, "recframe"));
    run_off_main([&] { stop_recording_on_exit(*app); });

    // Escape during the countdown: no recorder, no card, nothing busy.
    const auto cards = app->states().rec.next_seq.load();
    ASSERT_TRUE(try_claim_rec_busy(*app));
    // Not through run_off_main, which would return only after the flow's end: Escape has to arrive
    // while the countdown still runs.
    auto flow = std::async(std::launch::async, [&] { start_screen_recording(*app, job); });
    // The list still holds the three numbers of the first countdown, so the fourth entry is the
    // first number of this one.
    ASSERT_TRUE(pump_until([&] { return got("countdown", "countdown").size() >= 4; }));
    on_shortcut(*app, kEscapeId, true);
    ASSERT_TRUE(pump_until([&] { return flow.wait_for(0ms) == std::future_status::ready; }, 20s));
    // Fewer than 3 + 3 entries means that the second countdown did not reach its last number.
    EXPECT_LT(got("countdown", "countdown").size(), 6u);
    EXPECT_FALSE(recording_status(*app).kind.has_value());
    EXPECT_FALSE(rec_busy(*app));
    EXPECT_FALSE(app->action_targets().flags.rec_setup.load());
    // A failure card takes the next number, so an unchanged counter shows that the cancelled start
    // was not reported as a failure.
    EXPECT_EQ(app->states().rec.next_seq.load(), cards) << "a cancelled countdown showed a card";
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "recframe"); }, 10s));
    EXPECT_TRUE(try_claim_rec_busy(*app)) << "the next start is refused";
    // Gives the claim back, or TearDown would wait its full 20 s for the busy flag.
    release_rec_busy(*app);
}

TEST_F(Recording, OutlineWithoutCompositorLeavesTheRegionsPixelsInTheFile) {
    // A green X window fills the region; the outline goes around it.
    Window green = XCreateSimpleWindow(xdpy(), DefaultRootWindow(xdpy()), 400, 300, 480, 320, 0, 0, 0x00c000);
    XSetWindowAttributes a;
    // Keeps the window manager from decorating or moving the window, so that it covers exactly the
    // recorded region.
    a.override_redirect = True;
    XChangeWindowAttributes(xdpy(), green, CWOverrideRedirect, &a);
    XMapRaised(xdpy(), green);
    XFlush(xdpy());
    pump_for(200ms);
    ScreenRecJob job{400, 300, 480, 320, 30, 0, false, false, true, false, false, false, false, false};
    ASSERT_TRUE(try_claim_rec_busy(*app));
    run_off_main([&] { start_screen_recording(*app, job); });
    ASSERT_TRUE(recording_status(*app).kind == RecKind::Screen);
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recframe"); }, 10s));
    // The outline's band is 3 points wide and lies outside the region: 400 − 3 = 397 and 300 − 3 =
    // 297.
    EXPECT_EQ(x_origin(*app, "recframe"), std::pair(397, 297));
    // The bar keeps out of the region.
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recbar"); }, 20s));
    // Records long enough for the file to hold the frame at 0.5 s that is read below.
    pump_for(1500ms);
    std::promise<std::optional<RecordingResult>> result;
    run_off_main([&] {
        // Stops the recorder directly instead of using the stop flow, to get its result here. The
        // running recording is then cleared by hand under its lock, or the ticker and TearDown
        // would still take it as running.
        auto r = app->platform().recorder_stop();
        std::lock_guard lock(app->states().rec.recording_mutex);
        app->states().rec.recording.reset();
        result.set_value(r ? std::optional(*r) : std::nullopt);
    });
    auto r = result.get_future().get();
    // Removed only after the recorder has stopped, so the green window is in the recording to its
    // end.
    XDestroyWindow(xdpy(), green);
    XFlush(xdpy());
    ASSERT_TRUE(r.has_value());
    auto frame = frame_at(r->path, 0.5, 480, 320);
    ASSERT_FALSE(frame.empty()) << r->path;
    // Every sampled pixel is the window's green, not the black of an unshaped transparent window.
    for (int y = 10; y < 320; y += 50)
        for (int x = 10; x < 480; x += 50) {
            // Rows of 480 pixels with three bytes each: the first sample at (10, 10) starts at
            // byte (10 × 480 + 10) × 3 = 14430.
            const std::uint8_t* p = &frame[(std::size_t(y) * 480 + x) * 3];
            // The window's green is 0xc0, or 192, and its red 0. The wide limits leave room for
            // the colour shifts of video encoding, while black fails on the green value.
            EXPECT_GT(p[1], 150) << x << "," << y;
            EXPECT_LT(p[0], 60) << x << "," << y;
        }
}

TEST_F(Recording, BarStaysOutOfARegionUnderItsUsualPlace) {
    // The region covers x 660 to 1260 and y 20 to 320. The usual bar, 372 × 52 at (774, 36), would
    // lie inside it, and the 17 points above the outline are too few for it. It has to go below,
    // at y 20 + 300 + 3 + 4 = 327, with x unchanged.
    ScreenRecJob job{660, 20, 600, 300, 30, 0, false, false, true, false, false, false, false, false};
    ASSERT_TRUE(try_claim_rec_busy(*app));
    run_off_main([&] { start_screen_recording(*app, job); });
    ASSERT_TRUE(recording_status(*app).kind == RecKind::Screen);
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recbar"); }, 20s));
    // No room above (y 20 - 3): just below the outline.
    EXPECT_TRUE(pump_until([&] { return x_origin(*app, "recbar") == std::pair(774, 20 + 300 + 3 + 4); }, 10s))
        << x_origin(*app, "recbar").second;
}

TEST_F(Recording, SoundServerGoneMidRecordingEndsWithABrokenCardAndKeepsTheFile) {
    prepare("reccard", kRecCardWidth, kRecCardHeight, {"rec:card"});
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    // Gives the recorder some sound to write before its server goes, so that there is a file worth
    // keeping.
    pump_for(1500ms);
    // Ends the server process under the running recorder. No stop command is sent: the lost stream
    // alone must lead to the card with the note "broken".
    stop_pid(g_sound->pulse);
    ASSERT_TRUE(pump_until([&] { return results().size() == 1; }, 60s));
    Json card = results()[0][1];
    EXPECT_EQ(card["note"], "broken");
    const std::string path = card["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(recording_status(*app).kind.has_value());
    EXPECT_FALSE(mapped(*app, "recbar"));
    // The server is not coming back for the tests after this one.
    delete g_sound;
    g_sound = new Sound;
}

TEST_F(Recording, FullDiskEndsWithAFullCardAndKeepsTheFileUpToThen) {
    // A small disk of the test's own (tmpfs: needs root) as the recording folder, and fragments every second
    // (test hook; 10 s in use).
    const fs::path disk = folder / "small";
    fs::create_directories(disk);
    // A failed mount, as without root, skips the test rather than failing it.
    if (std::system(("mount -t tmpfs -o size=8m tmpfs " + q(disk) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no tmpfs without root";
    // Unmounts on every way out of the test, before TearDown removes the folder around it. The
    // lazy form (-l) detaches the disk even when a file on it is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { std::system(("umount -l " + q(at)).c_str()); }
    } unmount{disk};
    ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.record.save_dir = disk.string(); }));
    // Set before the start, so the new recording is written with the short fragments.
    setenv("KR_TEST_REC_FRAGMENT_MS", "1000", 1);
    prepare("reccard", kRecCardWidth, kRecCardHeight, {"rec:card"});
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recbar"); }, 20s));
    ASSERT_TRUE(listen("recbar", {"rec:tick"}));
    // Asks ffprobe for the length of the temporary file while it is still being written, which
    // shows how much is already playable on disk. No such file, or no answer, counts as 0.
    auto recorded = [&] {
        for (const auto& e : fs::directory_iterator(disk))
            if (e.path().filename().string().starts_with(".cv-rec-")) {
                std::string d = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(e.path()));
                return d.empty() ? 0.0 : std::atof(d.c_str());
            }
        return 0.0;
    };
    ASSERT_TRUE(pump_until([&] { return recorded() >= 1.9; }, 60s)) << "two fragments on disk";
    // Without a count dd writes until the disk has no room left, so its own failure is expected
    // and its output dropped.
    run("dd if=/dev/zero of=" + q(disk / "filler") + " bs=64k 2>/dev/null");
    ASSERT_TRUE(pump_until([&] { return results().size() == 1; }, 60s));
    unsetenv("KR_TEST_REC_FRAGMENT_MS");
    Json card = results()[0][1];
    EXPECT_EQ(card["error"], nullptr);
    // A full disk is a note and not an error, because there is still a file to show.
    EXPECT_EQ(card["note"], "full");
    const fs::path path = card["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), disk);
    std::string d = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(path));
    EXPECT_GE(std::atof(d.c_str()), 1.9) << "the file plays up to its last whole fragment";
    EXPECT_FALSE(recording_status(*app).kind.has_value());
    // The bar said it where it stood, then goes by itself.
    Json ticks = got("recbar", "rec:tick");
    ASSERT_FALSE(ticks.empty());
    // The last tick carries the mode "full" together with the time reached, so the bar can tell
    // the reason before it is hidden.
    EXPECT_EQ(ticks.back()[1]["mode"], "full") << ticks.back().dump();
    EXPECT_GE(ticks.back()[1]["secs"].get<std::uint64_t>(), 1u);
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "recbar"); }, 30s));
    // The card keeps the file's actions, Show in Folder among them.
    ASSERT_TRUE(call(*app, "rec_card_action", Json{{"action", "reveal"}}).first);
}

// A stop that mixes system sound and microphone: the card says "Finishing…" at once, with the mix's progress
// (made slow by a test hook), says why a new recording waits, and then turns into the result.
TEST_F(Recording, MixingStopShowsFinishingWithProgressThenTheResult) {
    prepare("reccard", kRecCardWidth, kRecCardHeight, {"rec:card"});
    g_sound->tone("kr_speakers");
    g_sound->tone("kr_mic");
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "both"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    // Two seconds of sound give the mix enough work for more than one progress figure.
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).secs >= 2; }, 30s));
    setenv("KR_TEST_REC_MIX_MS", "40", 1);
    // Clears the variable also when an assertion leaves the test early, so that later tests do not
    // mix slowly.
    struct Unset {
        ~Unset() { unsetenv("KR_TEST_REC_MIX_MS"); }
    } unset;
    ASSERT_TRUE(call(*app, "rec_stop").first);

    // Unlike results(), this returns the bare payloads, so its entries are read as c["progress"]
    // without the [1].
    auto finishing = [&] {
        Json out = Json::array();
        for (const auto& e : got("reccard", "rec:card"))
            if (e[1].value("finishing", false))
                out.push_back(e[1]);
        return out;
    };
    ASSERT_TRUE(pump_until([&] { return !finishing().empty() && mapped(*app, "reccard"); }, 30s));
    EXPECT_TRUE(results().empty()) << "the result came before the mix ended";
    EXPECT_EQ(finishing()[0]["kind"], "audio");
    // The figure moves while the mix runs.
    ASSERT_TRUE(pump_until(
        [&] {
            Json f = finishing();
            // A set, because cards may repeat a figure: two different values are needed to show
            // that it moves. Cards without a figure carry no number and are passed over.
            std::set<double> seen;
            for (const auto& c : f)
                if (c["progress"].is_number())
                    seen.insert(c["progress"].get<double>());
            return seen.size() >= 2;
        },
        60s))
        << finishing().dump();

    // A new recording asked for meanwhile: the card says it waits, and nothing starts.
    EXPECT_TRUE(rec_busy(*app));
    // The command itself answers ok although the busy flag is held; the refusal shows only in the
    // card's "waiting".
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until(
        [&] {
            Json f = finishing();
            return !f.empty() && f[f.size() - 1]["waiting"] == true;
        },
        30s))
        << finishing().dump();
    EXPECT_FALSE(recording_status(*app).kind.has_value());

    ASSERT_TRUE(pump_until([&] { return results().size() == 1; }, 120s));
    Json card = results()[0][1];
    EXPECT_EQ(card["error"], nullptr);
    const std::string path = card["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(path)) << path;
    Json all = got("reccard", "rec:card");
    EXPECT_FALSE(all.back()[1].value("finishing", false)) << "a Finishing card came after the result";
    // Every figure came before the result and none went back.
    double last = -1;
    for (const auto& c : finishing())
        if (c["progress"].is_number()) {
            // Starting from −1 lets a first figure of 0 pass; after that equal figures are allowed
            // and smaller ones are not.
            EXPECT_GE(c["progress"].get<double>(), last);
            last = c["progress"].get<double>();
        }
    std::string streams = run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + q(path));
    // ffprobe prints one line per stream, so two unmixed tracks would give "audio" twice and fail
    // the comparison.
    EXPECT_EQ(streams, "audio\n") << "one mixed track";
    EXPECT_TRUE(mapped(*app, "reccard"));
    EXPECT_TRUE(pump_until([&] { return !rec_busy(*app); }, 10s));
}

TEST_F(Recording, DeleteRemovesEveryPartOfTheRecording) {
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "sys"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    pump_for(1000ms);
    ASSERT_TRUE(call(*app, "rec_stop").first);
    // Waits for both, since the card is deleted next and the stop must not still be working on its
    // files.
    ASSERT_TRUE(pump_until([&] { return last_card().has_value() && !rec_busy(*app); }, 60s));
    RecCard card = *last_card();
    ASSERT_FALSE(card.path.empty());
    ASSERT_TRUE(fs::exists(card.path));
    ASSERT_TRUE(call(*app, "rec_card_action", Json{{"action", "delete"}}).first);
    EXPECT_FALSE(fs::exists(card.path));
    for (const auto& p : card.parts)
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "reccard"); }, 10s));
    // An empty folder also rules out temporary files, beyond the paths the card knew of.
    EXPECT_TRUE(fs::is_empty(folder)) << "a claimed name was left behind";
}

TEST_F(Recording, TrayShowsThePausedTimeAndQuitFinishesTheFileWithoutACard) {
    tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(create_tray(*app));
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }));
    const std::string dest = watcher.items()[0].first, item = watcher.items()[0].second;
    // Reads the menu's path and layout anew over D-Bus on each call, because the label with the
    // time changes while a recording runs.
    auto menu = [&] {
        std::string path = tray_testing::item_properties(dest, item)["Menu"].get<std::string>();
        return std::pair(path, tray_testing::menu_layout(dest, path));
    };
    int exit_code = -1;
    // Takes the place of the real exit, so Quit only stores its code and the test process goes on;
    // −1 means that it has not been called.
    app->on_exit = [&](int code) { exit_code = code; };

    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).secs >= 1; }, 20s));
    ASSERT_TRUE(call(*app, "rec_pause").first);
    const std::string secs = std::to_string(recording_status(*app).secs);
    // The label stands still while paused, so it can be compared as a whole: 1 second reads "00:01
    // (paused)". The fixed "0" before the digit holds for times below 10 seconds.
    const std::string want = "Stop Audio Recording 00:0" + secs + " (paused)";
    EXPECT_TRUE(pump_until([&] { return tray_testing::find_item(menu().second, want) >= 0; }, 20s))
        << menu().second.dump();

    const auto seq = app->states().rec.card_gen.load();
    auto [path, layout] = menu();
    const int quit = tray_testing::find_item(layout, "Quit");
    ASSERT_GE(quit, 0);
    ASSERT_TRUE(tray_testing::click_item(dest, path, quit));
    ASSERT_TRUE(pump_until([&] { return exit_code != -1; }, 60s));
    // The tray goes while the fake watcher it is registered with still exists.
    destroy_tray();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path());
    // Exactly one file means that neither a temporary file nor an empty claimed name stayed
    // behind.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".m4a");
    EXPECT_GT(probe_duration(files[0].string()), 0.5) << files[0];
    pump_for(500ms);
    EXPECT_EQ(app->states().rec.card_gen.load(), seq) << "a card was shown on quit";
    EXPECT_FALSE(last_card().has_value());
}

TEST_F(Recording, AudioKeyShowsTheSetUpBarThenStartsWithTheStoredSource) {
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.record.audio_source = "sys"; }));
    prepare("recbar", kRecBarWidth, kRecBarHeight, {"rec:tick"});
    ModeFlags& f = app->action_targets().flags;

    // First press: the bar with the source choice; Escape takes it away.
    run_action(*app, ShortcutAction::Audio);
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recbar") && f.rec_bar.load(); }, 20s));
    ASSERT_TRUE(pump_until([&] { return !got("recbar", "rec:tick").empty(); }));
    Json setup = got("recbar", "rec:tick")[0][1];
    // The event is parsed into a Json that sorts its keys, so the whole text can be compared. The
    // level reads 0 and not 0.0 because the number went through the page's JavaScript.
    EXPECT_EQ(setup.dump(), R"({"kind":"audio","level":0,"mode":"setup","paused":false,"secs":0,"source":"sys"})");
    on_shortcut(*app, kEscapeId, true);
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "recbar"); }, 10s));
    EXPECT_FALSE(f.rec_bar.load());
    EXPECT_FALSE(recording_status(*app).kind.has_value());

    // Bar again, then the second press starts with the stored source in the same bar.
    run_action(*app, ShortcutAction::Audio);
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "recbar") && f.rec_bar.load(); }, 20s));
    // The same key has three meanings by state: it shows the bar, starts while rec_bar is set, and
    // stops a running recording.
    run_action(*app, ShortcutAction::Audio);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind == RecKind::Audio; }, 30s));
    EXPECT_FALSE(f.rec_bar.load());
    ASSERT_TRUE(pump_until([&] {
        Json t = got("recbar", "rec:tick");
        return !t.empty() && t[t.size() - 1][1]["mode"] == "recording";
    }));
    EXPECT_EQ(got("recbar", "rec:tick").back()[1]["source"], "sys");
    // The audio key stops it.
    run_action(*app, ShortcutAction::Audio);
    EXPECT_TRUE(pump_until([&] { return !recording_status(*app).kind && !rec_busy(*app); }, 60s));
}

TEST_F(Recording, CardsSwitchedOffHideASuccessButNeverAFailure) {
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.record.card = false; }));
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    pump_for(1000ms);
    ASSERT_TRUE(call(*app, "rec_stop").first);
    ASSERT_TRUE(pump_until([&] { return !rec_busy(*app); }, 60s));
    // Leaves time for a card that comes late, after the busy flag was cleared.
    pump_for(500ms);
    EXPECT_FALSE(last_card().has_value()) << "a card was shown with cards off";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    auto saved = app->store()->get("lastSaved");
    ASSERT_TRUE(saved.has_value());
    // The recording is stored as the last saved file even when no card is shown.
    EXPECT_EQ(*saved, files[0].string()) << "lastSaved is not the recording";

    // A failure (the folder cannot be made) shows its card all the same.
    ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.record.save_dir = (files[0] / "sub").string(); }));
    // The folder setting now points below a regular file, so create_directories fails and
    // make_recording_path returns an error before any name is claimed. With cards still switched
    // off, this failure must show one.
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return last_card().has_value(); }, 30s));
    EXPECT_EQ(last_card()->error, std::optional<std::string>("failed"));
    EXPECT_FALSE(rec_busy(*app));
}

TEST_F(Recording, NewRecordingFilesAreNamedLikeScreenshotsAndNeverShareAName) {
    const fs::path nested = folder / "a" / "b";
    ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.record.save_dir = nested.string(); }));
    // umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Two files in the same second: the second one carries " (2)". The stamp may turn over between the two
    // calls, so a few pairs are tried.
    bool same_second = false;
    for (int i = 0; i < 5 && !same_second; ++i) {
        auto a = make_recording_path(*app, "mp4");
        auto b = make_recording_path(*app, "mp4");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->parent_path(), nested);
        EXPECT_TRUE(a->filename().string().starts_with("Rec ")) << *a;
        EXPECT_EQ(a->extension(), ".mp4");
        // The first call leaves an empty file under its name, which makes the second move on: "Rec
        // X.mp4" is followed by "Rec X (2).mp4" when both get the same stamp.
        if (a->stem().string() + " (2).mp4" == b->filename().string())
            same_second = true;
    }
    EXPECT_TRUE(same_second) << "no pair in the same second got \" (2)\"";
    struct stat st {};
    ASSERT_EQ(::stat((folder / "a").c_str(), &st), 0);
    // With a mask of 022, for example, the folder must have 0755. The outer folder "a" is checked,
    // so the rule also holds for parents made on the way.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << "folders are made with 0777 before the umask";

    // A folder that cannot be made is an error text, and no file is claimed.
    ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.record.save_dir = "/proc/none/x"; }));
    EXPECT_FALSE(make_recording_path(*app, "m4a").has_value());
}

TEST_F(Recording, CameraBubbleBelongsToTheRecordingUntilItsFileIsFinished) {
    ScreenRecJob job{200, 200, 800, 500, 30, 0, false, true, true, false, false, false, false, false};
    ASSERT_TRUE(try_claim_rec_busy(*app));
    run_off_main([&] { start_screen_recording(*app, job); });
    ASSERT_TRUE(recording_status(*app).kind == RecKind::Screen);
    EXPECT_EQ(camera_overlay_shown(*app), kCamRecording);
    ASSERT_TRUE(call(*app, "rec_stop").first);
    ASSERT_TRUE(pump_until([&] { return !rec_busy(*app) && last_card().has_value(); }, 60s));
    // The bubble must be gone once the stop is through; it belongs to the recording and not to the
    // capture overlay.
    EXPECT_EQ(camera_overlay_shown(*app), kCamNone);
    EXPECT_EQ(last_card()->error, std::nullopt);

    // Without the camera option a bubble left by the capture overlay goes away.
    std::optional<std::string> shown = "not run";
    run_off_main([&] { shown = show_camera_overlay(*app, Rect{200, 200, 800, 500}, kCamCapture); });
    // `shown` starts as "not run", so an empty value proves that the call was made and reported no
    // error.
    ASSERT_EQ(shown, std::nullopt);
    job.camera = false;
    ASSERT_TRUE(try_claim_rec_busy(*app));
    run_off_main([&] { start_screen_recording(*app, job); });
    // This recording is left running; TearDown stops it.
    EXPECT_EQ(camera_overlay_shown(*app), kCamNone);
}

TEST_F(Recording, GifHandsTheRecordingToTheConverterAndAMovedFileIsOnlyHidden) {
    ASSERT_TRUE(call(*app, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(*app).kind.has_value(); }, 30s));
    pump_for(1000ms);
    ASSERT_TRUE(call(*app, "rec_stop").first);
    ASSERT_TRUE(pump_until([&] { return last_card().has_value() && !rec_busy(*app); }, 60s));
    const std::string path = last_card()->path;
    const auto gen = app->states().rec.card_gen.load();

    ASSERT_TRUE(call(*app, "rec_card_action", Json{{"action", "gif"}}).first);
    // Hiding or replacing a card raises this generation, by which an older hide timer sees that
    // its card is no longer the current one.
    EXPECT_GT(app->states().rec.card_gen.load(), gen);
    ASSERT_TRUE(pump_until([&] { return app->host().find("convert") != nullptr; }, 20s)) << "no converter window";
    auto pending = take_pending_convert(*app);
    ASSERT_TRUE(pending.has_value());
    // The converter window only gets opened; the file and format wait in the application until
    // they are taken, as done here in the window's place.
    EXPECT_EQ(pending->paths, std::vector<std::string>{path});
    EXPECT_EQ(pending->format, std::optional<std::string>("gif"));

    // The file moved away: "delete" removes nothing and only hides the card.
    const fs::path moved = folder / "moved.m4a";
    fs::rename(path, moved);
    // The card still names the old path, where nothing is left. The command succeeds all the same,
    // and the file under its new name must not be touched.
    ASSERT_TRUE(call(*app, "rec_card_action", Json{{"action", "delete"}}).first);
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "reccard"); }, 10s));
}

TEST_F(Recording, WithoutTheLibraryTheCardSaysUnsupportedWithTheNextNumber) {
    rec_testing::NoRecorderPlatform bare(platform());
    // A second application beside the fixture's, on the same main context, so pumping serves both.
    // It gets its own settings, commands and wiring, because those of SetUp belong to `app`.
    Application other(*s_context, bare);
    fakes::attach_settings(other, build_default_settings(Capabilities{}));
    ASSERT_TRUE(other.settings()->update([&](Settings& s) { s.record.save_dir = folder.string(); }));
    ASSERT_TRUE(register_record_commands(other));
    wire_recording(other);
    other.states().rec.next_seq = 4; // four recordings or failures before this one
    ASSERT_TRUE(call(other, "rec_audio_start", Json{{"source", "mic"}}).first);
    auto card = [&] {
        std::lock_guard lock(other.states().rec.card_mutex);
        return other.states().rec.last_card;
    };
    ASSERT_TRUE(pump_until([&] { return card().has_value(); }, 30s));
    // Compares the exact text, so the order of the keys counts as well. The fields finishing,
    // progress and waiting do not appear in a card that is not finishing.
    EXPECT_EQ(rec_card_json(*card()).dump(),
              R"({"seq":5,"kind":"audio","path":"","name":"","duration":0.0,"error":"unsupported","note":null,"parts":[]})");
    EXPECT_TRUE(pump_until([&] { return mapped(other, "reccard"); }, 20s)) << "the failure card is not shown";
    EXPECT_FALSE(rec_busy(other));
    EXPECT_FALSE(recording_status(other).kind.has_value());
    EXPECT_TRUE(fs::is_empty(folder)) << "the claimed name of a failed start was left behind";
    auto [ok, current] = call(other, "rec_card_current");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Json::parse(current)["error"], "unsupported");
    // TearDown looks after `app` alone, so the same farewell is done here by hand: a new card
    // generation, time for the threads to see it, and the windows destroyed before `other` goes.
    ++other.states().rec.card_gen;
    pump_for(700ms);
    for (const auto& l : other.host().labels())
        other.host().destroy(l);
    pump_for(100ms);
}

TEST_F(Recording, CardStaysWhileThePointerIsOnItAndANewerCardOutlivesTheOlderTimer) {
    RecCard first;
    first.seq = 1;
    first.kind = RecKind::Audio;
    run_off_main([&] { show_result_card(*app, first); });
    ASSERT_TRUE(pump_until([&] { return mapped(*app, "reccard"); }, 20s));
    // The newer card, shown while the first one's timer runs: the old timer must not hide it.
    RecCard second = first;
    second.seq = 2;
    run_off_main([&] { show_result_card(*app, second); });
    const Point at = reccard_position(Rect{0, 0, 1920, 1080});
    // A point 100 right of and 50 below the card's corner lies inside its 320 × 112.
    pointer_to(int(at.x) + 100, int(at.y) + 50);
    // Well past both cards' 5 s: the pointer holds the card.
    pump_for(7s);
    // Without error and note each card has 5 s, so both timers have run out by now and only the
    // pointer keeps the card up.
    EXPECT_TRUE(mapped(*app, "reccard")) << "the card went away under the pointer";
    EXPECT_EQ(last_card()->seq, 2u);
    pointer_to(10, 10);
    // Once the pointer has left, the newer card must still go by itself: being held does not
    // cancel its hiding.
    EXPECT_TRUE(pump_until([&] { return !mapped(*app, "reccard"); }, 30s));
}

} // namespace
} // namespace kr::e2e
