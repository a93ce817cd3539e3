// The batch converter end to end: its commands against a real application and the build tree's media
// library, and the real page in its WebKit window fed by a real drag from another program.
#include "desktop/testing/fake_file_manager.h"
#include "e2e/app_fixture.h"
#include "platform/linux/libraries.h"
#include "video/convert_commands.h"
#include "video/testing_drag.h"
#include "windows/window_opener.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Makes the clips on the first call only; later calls in the process return the same folder, and
// the process id in its name keeps parallel runs apart. long.mp4 lasts 40 seconds so that its
// conversion is still running when a test cancels it, while the other two last 2 seconds.
fs::path fixtures() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kr-convert-e2e-" + std::to_string(::getpid()));
        fs::create_directories(d);
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
            (d / "one.mp4").string() +
            "' && ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i color=c=red:size=160x120:rate=25:"
            "duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
            (d / "two clip.mov").string() +
            "' && ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=640x360:rate=30:"
            "duration=40 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
            (d / "long.mp4").string() + "'";
        (void)std::system(cmd.c_str());
        return d;
    }();
    return dir;
}

// Fills all ten fields that read_job requires, so a test gets a malformed job by erasing one.
// Height 0 adds no size to the output name.
Json job(const std::string& id, const fs::path& input, const std::string& format) {
    return {{"id", id},           {"input", input.string()},
            {"format", format},   {"height", 0},
            {"quality", "small"}, {"mute", false},
            {"start", 0.0},       {"end", 0.0},
            {"gifWidth", 160},    {"gifFps", 5}};
}

// Gives each test an application with its commands installed and a save folder of its own, so the
// folder's content shows what the jobs of that test did.
class ConvertApp : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        save_dir =
            fs::temp_directory_path() / ("kr-convert-saves-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removed but not created again: run_convert_job creates the folder, so its absence proves
        // that no job ran.
        fs::remove_all(save_dir);
        Settings s = build_default_settings(Capabilities{});
        s.shot.save_dir = save_dir.string();
        fakes::attach_settings(*app, s);
        ASSERT_TRUE(app->install_commands());
    }
    void TearDown() override {
        auto q = converter_queue(*app);
        // The job's thread reaches the application through ConvertEnv, so the job must be
        // cancelled and over before the fixture takes the application down.
        q->drop_all();
        pump_until([&] { return !q->running_id(); }, 120s);
        AppFixture::TearDown();
        fs::remove_all(save_dir);
    }
    // Null while the window is closed, so tests can wait for it to open or to go away.
    WebKitWebView* view() {
        HostWindow* w = app->host().find("convert");
        return w ? w->web_view() : nullptr;
    }
    Json js(const std::string& body) { return eval_async(view(), body); }
    // The double negation turns an element, a string or null into a boolean, so a selector alone
    // serves as a condition. An answer that is not a boolean counts as "not yet", and the
    // expression is evaluated again until the limit.
    bool poll_js(const std::string& expr, std::chrono::milliseconds limit = 60s) {
        return pump_until(
            [&] {
                Json r = eval_async(view(), "return !!(" + expr + ");", 5s);
                return r.is_boolean() && r.get<bool>();
            },
            limit);
    }
    fs::path save_dir;
};

// The first job is valid and only the second lacks gifFps, yet neither may run, because
// read_convert_jobs fails the whole list before start is called.
TEST_F(ConvertApp, AMalformedJobQueuesNothing) {
    Json bad = job("b", fixtures() / "one.mp4", "gif");
    bad.erase("gifFps");
    auto [ok, text] = call(*app, "convert_start", {{"jobs", {job("a", fixtures() / "one.mp4", "gif"), bad}}});
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("jobs"), std::string::npos) << text;
    auto q = converter_queue(*app);
    EXPECT_FALSE(q->running_id());
    EXPECT_EQ(q->waiting(), 0u);
    EXPECT_FALSE(fs::exists(save_dir)) << "no job ran";
}

// The long job takes the single slot and the GIF job waits behind it. Destroying the window leads
// to drop_all, which clears the queue as it sets the cancel flag, so the ending job's thread finds
// nothing more to start.
TEST_F(ConvertApp, ClosingTheWindowCancelsTheRunningJobAndDropsTheWaitingOnes) {
    ASSERT_NE(load_media_library(), nullptr) << "the build tree's libcvmedia";
    open_window(*app, WindowKind::Convert, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    auto [ok, text] =
        call(*app, "convert_start",
             {{"jobs",
               {job("long", fixtures() / "long.mp4", "hevc"), job("next", fixtures() / "one.mp4", "gif")}}});
    ASSERT_TRUE(ok) << text;
    auto q = converter_queue(*app);
    ASSERT_TRUE(pump_until([&] { return q->running_id() == "long"; }));
    EXPECT_EQ(q->waiting(), 1u);
    app->host().destroy("convert");
    ASSERT_TRUE(pump_until([&] { return !q->running_id(); }, 120s)) << "the running job was cancelled";
    EXPECT_EQ(q->waiting(), 0u);
    // The slot is freed just before the job's thread looks for more work, so a moment's wait is
    // needed to show that nothing follows.
    pump_for(200ms);
    EXPECT_FALSE(q->running_id()) << "the waiting job never started";
    // The folder may exist, since the job creates it before converting, but the claimed output and
    // its note must be gone.
    EXPECT_TRUE(!fs::exists(save_dir) || fs::is_empty(save_dir)) << "no file left behind";
}

// Tests the hand-over from both sides: first the page takes the files, then, with the window
// closed, the test takes them through the command.
TEST_F(ConvertApp, HandedFilesAreAnsweredOnceThenNullAndOpenTheWindow) {
    EXPECT_FALSE(hand_recording_to_converter(*app, (fixtures() / "gone.mp4").string()));
    // Opening is posted to the main thread, so the loop must run before a missing window means
    // anything.
    pump_for(200ms);
    EXPECT_EQ(view(), nullptr) << "a recording that is gone opens nothing";
    EXPECT_EQ(call(*app, "convert_pending").second, "null");
    ASSERT_TRUE(hand_recording_to_converter(*app, (fixtures() / "one.mp4").string()));
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    // The page asks at start; the test asks for itself only if the page has not yet.
    ASSERT_TRUE(poll_js("document.querySelector('[data-testid=row-c1]')"));
    // hand_recording_to_converter passes "gif", which the page must show as the chosen format.
    EXPECT_TRUE(poll_js("document.querySelector('[data-testid=fmt-gif]').classList.contains('on')"));
    auto [ok, text] = call(*app, "convert_pending");
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, "null");

    // With the page closed, the command sees the files itself.
    app->host().destroy("convert");
    pump_until([&] { return view() == nullptr; });
    // Fills the slot directly, because hand_to_converter would open the window and its page could
    // take the files first.
    app->states().video.with([&](VideoState& s) {
        s.pending_convert = PendingConvert{{(fixtures() / "one.mp4").string()}, std::nullopt};
    });
    auto [ok2, text2] = call(*app, "convert_pending");
    ASSERT_TRUE(ok2) << text2;
    Json r = Json::parse(text2);
    EXPECT_EQ(r["format"], nullptr);
    ASSERT_EQ(r["sources"].size(), 1u);
    EXPECT_EQ(r["sources"][0]["name"], "one.mp4");
    EXPECT_EQ(call(*app, "convert_pending").second, "null");
}

TEST_F(ConvertApp, PlayOpensTheResultInThePlayer) {
    ASSERT_TRUE(call(*app, "convert_play", {{"path", (fixtures() / "one.mp4").string()}}).first);
    EXPECT_TRUE(pump_until([&] { return app->host().find("video") != nullptr; })) << "the video player opens";
    EXPECT_FALSE(call(*app, "convert_play", Json::object()).first) << "the path is required";
}

// Follows the user's whole path: dropping two files, choosing GIF, converting both one after the
// other and showing a result in the file manager.
TEST_F(ConvertApp, TwoDroppedFilesBecomeGifsAndOneIsShownInTheFileManager) {
    ASSERT_NE(load_media_library(), nullptr);
    // Owning the file manager's bus name makes the reveal request arrive here instead of in a
    // desktop program.
    kr::testing::FakeFileManager fm;
    ASSERT_TRUE(fm.owned()) << "the test owns org.freedesktop.FileManager1 on the session bus";
    // The space in the second name must survive the drag, the conversion and the output name.
    const fs::path one = fixtures() / "one.mp4", two = fixtures() / "two clip.mov";
    ASSERT_TRUE(fs::exists(one) && fs::exists(two)) << "ffmpeg made no fixtures";

    open_window(*app, WindowKind::Convert, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('[data-testid=add]')"));
    HostWindow* w = app->host().find("convert");
    ASSERT_TRUE(pump_until([&] { return w->listens("kr://drag-drop"); })) << "the page routes file drops";
    GdkRectangle frame{};
    // The drop point is computed from the frame, so wait until the window has its real width. A
    // frame at x 90 with width 900 gives a drop at x 390.
    ASSERT_TRUE(pump_until([&] {
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &frame);
        return frame.width > 500;
    }));

    // Another program offers both files; a real drag through XTest lands them on the file area.
    DragSource source({one.string(), two.string()});
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(pump_until(DragSource::mapped, 20s));
    pump_for(300ms);
    drag_from_source_to(frame.x + frame.width / 3, frame.y + frame.height / 2);
    // The button is still held after the drag; releasing it drops the files.
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(poll_js("document.querySelectorAll('[data-testid^=row-]').length === 2"))
        << "both dropped files are listed";

    // GIF, then start.
    js("document.querySelector('[data-testid=fmt-gif]').click(); return true;");
    ASSERT_TRUE(
        poll_js("document.querySelector('[data-testid=start]').textContent.trim() === 'Convert (2)'"));
    js("document.querySelector('[data-testid=start]').click(); return true;");
    // The done element appears only when the job ends; the first half of the condition keeps
    // textContent from being read on null.
    EXPECT_TRUE(
        poll_js("document.querySelector('[data-testid=row-c1] [data-testid=done]') && "
                "document.querySelector('[data-testid=row-c1] [data-testid=done]').textContent.trim() === "
                "'✓ one.gif'",
                120s));
    EXPECT_TRUE(
        poll_js("document.querySelector('[data-testid=row-c2] [data-testid=done]') && "
                "document.querySelector('[data-testid=row-c2] [data-testid=done]').textContent.trim() === "
                "'✓ two clip.gif'",
                120s));
    EXPECT_TRUE(fs::exists(save_dir / "one.gif"));
    EXPECT_TRUE(fs::exists(save_dir / "two clip.gif"));

    // Show in Folder reaches the file manager with the result selected.
    js("document.querySelector('[data-testid=row-c1] [data-testid=reveal]').click(); return true;");
    // The reveal runs as a background task after the command has resolved, so its arrival has to
    // be waited for.
    EXPECT_TRUE(pump_until([&] { return !fm.shown().empty(); }, 20s));
    gchar* uri = g_filename_to_uri((save_dir / "one.gif").c_str(), nullptr, nullptr);
    EXPECT_EQ(fm.shown(), (std::vector<std::string>{uri}));
    g_free(uri);

    // A screenshot of the window for the record.
    GdkRectangle r{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &r);
    e2e::Screen shot = grab_screen();
    e2e::Screen crop;
    // A window may reach past the captured screen, so the crop is limited to it: at x 1000 with
    // width 600 on a screen 1280 wide, 280 columns remain.
    const int x = std::clamp(r.x, 0, shot.width - 1), y = std::clamp(r.y, 0, shot.height - 1);
    crop.width = std::min(r.width, shot.width - x);
    crop.height = std::min(r.height, shot.height - y);
    crop.rgba.resize(std::size_t(crop.width) * crop.height * 4);
    // The two images differ in row length, so each row is copied by itself, at four bytes a pixel.
    for (int row = 0; row < crop.height; ++row)
        std::memcpy(&crop.rgba[std::size_t(row) * crop.width * 4],
                    &shot.rgba[(std::size_t(y + row) * shot.width + x) * 4], std::size_t(crop.width) * 4);
    // An empty variable counts as unset, and the picture then goes to the build directory.
    const char* dir_env = std::getenv("KR_ARTIFACTS");
    const std::string out =
        std::string(dir_env && *dir_env ? dir_env : KR_BINARY_DIR) + "/convert-window.png";
    EXPECT_TRUE(save_png(crop, out)) << out;
}

} // namespace
