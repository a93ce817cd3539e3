// The framed screenshot's commands with the screen, the overlays and the desktop stood in for: which picks
// are refused and what they leave open, the scale and payload kept, the desktop-picture deadline, and the
// output of the finished picture.
#include "frame/commands.h"

#include "actions/action_targets.h"
#include "e2e/harness.h"
#include "shortcuts/testing/fake_backend.h"
#include "shot/testing/images.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "snip/testing/fake_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

using namespace kr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Pixel and point sizes are given separately so that a test can choose the scale. The position
// (10, 20) differs from the windows' places in the session list, which exposes code that takes the
// centre from the shot.
WindowShot shot_of(std::uint32_t px_w, std::uint32_t px_h, double w, double h) {
    WindowShot s;
    s.image = fakes::pattern_image(px_w, px_h);
    s.x = 10, s.y = 20, s.w = w, s.h = h;
    return s;
}

struct FrameRecord {
    std::mutex m;
    std::vector<std::string> shown;
    int raised = 0;
    std::vector<Point> lookups;
    std::function<std::optional<std::string>(Point)> lookup = [](Point) { return std::nullopt; };
};

// Drives the commands through the real registry and session code, while a fake shell supplies
// windows and captures and recording services take the place of the desktop.
class Frame : public ::testing::Test {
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
        auto services = std::make_shared<FrameServices>();
        services->wallpaper_for_point = [r = rec](Point p) {
            // Copied out so that it runs without the lock. The deadline test blocks inside its
            // lookup until open_frame_window returns, and that needs the same lock in emit_show;
            // calling it while locked would hang both threads.
            std::function<std::optional<std::string>(Point)> f;
            {
                std::lock_guard l(r->m);
                r->lookups.push_back(p);
                f = r->lookup;
            }
            return f(p);
        };
        services->emit_show = [r = rec](std::string payload) {
            std::lock_guard l(r->m);
            r->shown.push_back(std::move(payload));
        };
        services->raise_window = [r = rec] {
            std::lock_guard l(r->m);
            ++r->raised;
        };
        // Must come before registration, which installs the real services when it finds none.
        app->states().frame.services = services;
        ASSERT_TRUE(register_frame_commands(*app));
        ActionTargets& t = app->action_targets();
        // Reads the fixture's member at call time, so a test can change the settings after SetUp.
        t.current_settings = [this](Application&) { return settings; };
        t.hide_ocr_panel = [](Application&) {};
        t.camera_overlay_mode = [](Application&) { return std::uint8_t(0); };
        t.hide_camera_overlay = [](Application&) {};
        shell->with([](fakes::ShellRecord& r) {
            // Window 11 is 800 points wide with 1600 pixels; window 12 is half a point wide, which
            // reaches the lower limit in frame_scale.
            r.windows = {{"a", "", 100, 50, 800, 600, 11}, {"b", "", 0, 0, 0.5, 30, 12}};
            r.window_shots[11] = shot_of(1600, 1200, 800, 600);
            r.window_shots[12] = shot_of(100, 60, 0.5, 30);
        });
    }
    void TearDown() override {
        shell->release_capture();
        // Ended and pumped while the Application is alive, because work still queued may refer to
        // it.
        end_snip_session(*app);
        e2e::pump_for(50ms);
        app.reset();
    }
    // Opens a session and returns the number that snip_frame must quote. The overlay opens
    // asynchronously, so the number can be read just after the wait.
    std::uint64_t open() {
        start_capture_session(*app, SnipPurpose::Frame, SnipStart::Select);
        EXPECT_TRUE(e2e::pump_until([&] { return session_open(); }));
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current->seq; });
    }
    bool session_open() {
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); });
    }
    // Sends JSON arguments, so the command sees no raw body; gives back whether it resolved, and
    // the parsed reply.
    std::pair<bool, Json> cmd(const std::string& name, Json args) {
        auto [ok, text] = e2e::call(*app, name, std::move(args));
        return {ok, parse_json(text)};
    }
    std::pair<bool, Json> raw(const std::string& name, std::vector<std::uint8_t> bytes,
                              std::map<std::string, std::string> headers) {
        // Shared with the responder, so an answer that comes after the wait has given up still has
        // somewhere to go. The text is written before the atomic flag is set, so the waiting
        // thread never reads it half written.
        auto reply = std::make_shared<std::pair<bool, std::string>>(false, "<no answer>");
        auto answered = std::make_shared<std::atomic<bool>>(false);
        Invoke inv{name, "frame", RawBody{std::move(bytes), std::move(headers)},
                   Responder([reply, answered](bool ok, std::string text) {
                       *reply = {ok, std::move(text)};
                       *answered = true;
                   })};
        EXPECT_TRUE(app->commands().dispatch(std::move(inv)));
        e2e::pump_until([&] { return answered->load(); });
        return {reply->first, parse_json(reply->second)};
    }
    std::vector<std::string> shown() {
        std::lock_guard l(rec->m);
        return rec->shown;
    }
    int raised() {
        std::lock_guard l(rec->m);
        return rec->raised;
    }
    int window_captures() {
        return shell->with([](fakes::ShellRecord& r) { return r.capture_window_calls; });
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    std::shared_ptr<fakes::ShellRecord> shell;
    std::shared_ptr<FrameRecord> rec = std::make_shared<FrameRecord>();
    Settings settings;
};

// The checks must come before the capture: after each refusal the session is still open, and at
// the end nothing has been captured, shown or stored.
TEST_F(Frame, StaleSessionOrUnlistedWindowIsRefusedWithoutCapturingOrEndingTheSession) {
    const std::uint64_t seq = open();
    struct Row {
        const char* name;
        std::uint64_t seq;
        std::uint32_t id;
        const char* error;
    };
    // One thing is wrong per row: the first two name a listed window under a neighbouring session
    // number, the third an unlisted window under the right number.
    const Row rows[] = {
        {"finished session", seq - 1, 11, "gone"},
        {"newer session", seq + 1, 11, "gone"},
        {"window not in the list", seq, 99, "no window"},
    };
    for (const auto& r : rows) {
        auto [ok, reply] = cmd("snip_frame", {{"i", 0}, {"seq", r.seq}, {"id", r.id}});
        EXPECT_FALSE(ok) << r.name;
        EXPECT_EQ(reply, r.error) << r.name;
        EXPECT_TRUE(session_open()) << r.name << ": the overlay must stay for another pick";
    }
    EXPECT_EQ(window_captures(), 0);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(cmd("frame_current", Json::object()).second, nullptr);
}

TEST_F(Frame, CaptureFailureRejectsInDebugFormAndKeepsTheOverlay) {
    // One session serves all three rows, which works just because a failed capture leaves it open.
    const std::uint64_t seq = open();
    struct Row {
        PlatformError error;
        const char* text;
    };
    const Row rows[] = {
        {PlatformError::no_permission("screen"), "NoPermission(\"screen\")"},
        {PlatformError::failed("window gone"), "Failed(\"window gone\")"},
        {PlatformError::unsupported("x"), "Unsupported(\"x\")"},
    };
    for (const auto& r : rows) {
        // The error is copied into the function, which stays installed after the loop's turn is
        // over.
        app->states().snip.shell->capture_window = [e = r.error](std::uint32_t, bool) -> PResult<WindowShot> {
            return fail(e);
        };
        auto [ok, reply] = cmd("snip_frame", {{"i", 0}, {"seq", seq}, {"id", 11}});
        EXPECT_FALSE(ok);
        EXPECT_EQ(reply, r.text);
        EXPECT_TRUE(session_open()) << r.text;
        // Checks that the overlays were not even hidden for a moment, which session_open alone
        // would not show.
        EXPECT_EQ(shell->with([](fakes::ShellRecord& x) { return x.hides; }), 0) << r.text;
    }
    EXPECT_EQ(cmd("frame_current", Json::object()).second, nullptr);
}

// Here the capture succeeds, so the session is over before the encoder fails. The pick is lost,
// but no entry is stored and nothing is announced.
TEST_F(Frame, EncoderFailureRejectsEncodeAfterTheSessionEnded) {
    const std::uint64_t seq = open();
    app->states().snip.shell->encode_png = [](const BgraImage&) -> std::optional<std::vector<std::uint8_t>> {
        return std::nullopt;
    };
    auto [ok, reply] = cmd("snip_frame", {{"i", 0}, {"seq", seq}, {"id", 11}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, "encode");
    EXPECT_FALSE(session_open());
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(cmd("frame_current", Json::object()).second, nullptr);
}

// Checks scale and centre by hand: 1600 / 800 = 2 and 100 / max(0.5, 1) = 100; the centres are 100
// + 800 / 2 = 500 by 50 + 600 / 2 = 350, and 0.25 by 15.
TEST_F(Frame, PickedWindowEndsTheSessionAndIsKeptWithItsPixelScale) {
    struct Row {
        std::uint32_t id;
        std::uint32_t width, height;
        double scale;
        Point centre;
    };
    // A window reported narrower than one point counts as one point wide.
    const Row rows[] = {{11, 1600, 1200, 2.0, {500, 350}}, {12, 100, 60, 100.0, {0.25, 15}}};
    // The counter belongs to the Application, which is new for each test, so the first picture is
    // number 1.
    std::uint64_t last_seq = 0;
    for (const auto& r : rows) {
        // A successful pick closes its session, so each row needs a new one.
        const std::uint64_t seq = open();
        auto [ok, reply] = cmd("snip_frame", {{"i", 0}, {"seq", seq}, {"id", r.id}});
        ASSERT_TRUE(ok) << reply;
        EXPECT_EQ(reply, nullptr);
        EXPECT_FALSE(session_open()) << "the overlays close once the window is captured";
        Json payload = cmd("frame_current", Json::object()).second;
        EXPECT_EQ(payload, (Json{{"seq", last_seq + 1},
                                 {"width", r.width},
                                 {"height", r.height},
                                 {"scale", r.scale},
                                 {"wallpaper", false}}));
        last_seq = payload["seq"].get<std::uint64_t>();
        ASSERT_FALSE(shown().empty());
        EXPECT_EQ(parse_json(shown().back()), payload) << "frame:show carries what frame_current answers";
        // Locked after the calls to shown(), which take the same non-recursive mutex; it is
        // released at the end of the turn, before raised() needs it.
        std::lock_guard l(rec->m);
        EXPECT_DOUBLE_EQ(rec->lookups.back().x, r.centre.x);
        EXPECT_DOUBLE_EQ(rec->lookups.back().y, r.centre.y);
    }
    EXPECT_EQ(raised(), 2);
    // The payload's keys go out in the record's order.
    EXPECT_EQ(shown().front(), R"({"seq":1,"width":1600,"height":1200,"scale":2.0,"wallpaper":false})");
}

// Takes a picture with a desktop picture and then one without, so that anything left over from the
// first would be seen in the second.
TEST_F(Frame, SecondScreenshotReplacesTheWholeEntry) {
    rec->lookup = [](Point p) -> std::optional<std::string> {
        // Window 11 has its centre at x 500 and gets the path; window 12, at 0.25, gets none.
        if (p.x > 100)
            return "/walls/first.png";
        return std::nullopt;
    };
    cmd("snip_frame", {{"i", 0}, {"seq", open()}, {"id", 11}});
    auto first = app->states().frame.current.with([](const std::optional<FrameEntry>& e) { return *e; });
    EXPECT_TRUE(first.payload.wallpaper);
    EXPECT_EQ(first.wallpaper_path, "/walls/first.png");

    shell->with([](fakes::ShellRecord& r) { r.window_shots[12] = shot_of(64, 30, 32, 15); });
    cmd("snip_frame", {{"i", 0}, {"seq", open()}, {"id", 12}});
    auto second = app->states().frame.current.with([](const std::optional<FrameEntry>& e) { return *e; });
    EXPECT_EQ(second.payload.seq, first.payload.seq + 1);
    EXPECT_FALSE(second.payload.wallpaper);
    EXPECT_EQ(second.wallpaper_path, std::nullopt) << "the first picture's path must not outlive its entry";
    // The copy in first still holds its image, so the new buffer cannot have reused that address.
    EXPECT_NE(second.image, first.image);
    EXPECT_EQ(cmd("frame_current", Json::object()).second["seq"], second.payload.seq);
}

TEST_F(Frame, DesktopPictureFoundAfterTheDeadlineIsDropped) {
    // The main thread is held until the worker has given up waiting, so the answer is late by construction.
    auto gave_up = std::make_shared<std::promise<void>>();
    auto gave_up_future = gave_up->get_future().share();
    // A shared future, because std::function needs a callable that can be copied.
    rec->lookup = [gave_up_future](Point) -> std::optional<std::string> {
        gave_up_future.wait();
        return "/walls/late.png";
    };
    std::atomic<bool> done{false};
    FramePayload payload;
    // On its own thread because the call waits for the main thread, which has to be pumping here
    // to take up the lookup.
    std::thread worker([&] {
        // The three bytes are no PNG, which does not matter: the function stores them without
        // decoding. The wait is cut to 300 ms to keep the test short.
        payload = open_frame_window(*app, {1, 2, 3}, 4, 3, Rect{0, 0, 2, 2}, 2, 300ms);
        // Releases the lookup after the call has returned, so its answer cannot arrive within the
        // deadline.
        gave_up->set_value();
        done = true;
    });
    ASSERT_TRUE(e2e::pump_until([&] { return done.load(); }));
    worker.join();
    // Gives anything the late answer may have queued a chance to run before the entry is read.
    e2e::pump_for(50ms);
    EXPECT_FALSE(payload.wallpaper);
    auto entry = app->states().frame.current.with([](const std::optional<FrameEntry>& e) { return *e; });
    EXPECT_EQ(entry.wallpaper_path, std::nullopt);
    EXPECT_FALSE(entry.payload.wallpaper);
    EXPECT_EQ(shown().size(), 1u);
}

TEST_F(Frame, OutputNeedsARawBodyAndDropsANonAsciiStamp) {
    // The process id keeps test runs at the same time from sharing a directory.
    const fs::path dir = fs::temp_directory_path() / ("kr-frame-out-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    e2e::fresh_xdg_dirs("frame-output");
    settings.shot.save_dir = dir.string();
    settings.shot.prefix = "F ";
    settings.shot.reveal = false;

    // The header's name inside JSON arguments does not make a raw body, so the command stops at
    // its first check.
    auto [ok, reply] = cmd("frame_output", {{"x-action", "save"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, "no image");

    const auto png = test_images::png_of(test_images::gradient(4, 3));
    struct Row {
        const char* stamp;
        const char* file;
    };
    // The file name is prefix, stamp and ".png". One non-ASCII character drops the whole stamp,
    // not just that character: "2026 " goes too, leaving "F .png".
    const Row rows[] = {{"2026-05-01 09.30", "F 2026-05-01 09.30.png"}, {"2026 \xC3\xA9t\xC3\xA9", "F .png"}};
    for (const auto& r : rows) {
        auto [saved, text] = raw("frame_output", png, {{"x-action", "save"}, {"x-stamp", r.stamp}});
        ASSERT_TRUE(saved) << text;
        EXPECT_TRUE(fs::exists(dir / r.file)) << r.stamp;
    }
    // Output neither stores an entry nor needs one; the picture comes entirely from the request's
    // body.
    EXPECT_FALSE(
        app->states().frame.current.with([](const std::optional<FrameEntry>& e) { return e.has_value(); }));
    EXPECT_EQ(raised(), 0) << "output leaves the frame window as it is";
    fs::remove_all(dir);
}

} // namespace
