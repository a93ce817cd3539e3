// The video player end to end: the commands against a real application on the test desktop, and the real
// page in a WebKit window playing a real H.264 file through the loopback media server.
#include "actions/action_targets.h"
#include "e2e/app_fixture.h"
#include "lookup/panel.h"
#include "lookup/panel_layout.h"
#include "video/player.h"
#include "video/testing_drag.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds the media files on the first call and hands the same folder to later calls, since a
// function-local static is initialised once per process. The process id in the name keeps two runs
// at the same time apart. The encoder's exit status is discarded here, so a failed encode shows up
// later, where a test asserts that its file exists.
fs::path fixtures() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kr-player-e2e-" + std::to_string(::getpid()));
        fs::create_directories(d);
        // A solid colour, so a saved frame has one known pixel value everywhere. Both have sound, as most
        // videos do: the web engine lets only silent media start on its own unless the view allows it.
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "
            "color=c=0x3366cc:size=320x240:rate=25:duration=60 -f lavfi -i sine=frequency=440:duration=60 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
            (d / "blue.mp4").string() +
            "' && ffmpeg -nostdin "
            "-hide_banner -v error -y -f lavfi -i color=c=0xcc3333:size=160x120:rate=25:"
            "duration=4 -f lavfi -i sine=frequency=660:duration=4 -c:v libx264 -preset ultrafast "
            "-pix_fmt yuv420p -c:a aac -shortest '" +
            (d / "red clip.mp4").string() + "'";
        (void)std::system(cmd.c_str());
        // A command of its own: an ffmpeg without libx265 fails here and leaves the H.264 files
        // above in place, so the HEVC test alone loses its input. This clip has no sound track.
        const std::string hevc =
            "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=320x240:rate=25:"
            "duration=6 -c:v libx265 -preset ultrafast -tag:v hvc1 -x265-params log-level=error "
            "-pix_fmt yuv420p '" +
            (d / "hevc.mp4").string() + "'";
        (void)std::system(hevc.c_str());
        // It shares the stem of "red clip.mp4", which is what makes it the subtitle that comes
        // with that video in the pending-video test. The closing destructor runs at the end of the
        // statement, so the text is on disk before anything reads it.
        std::ofstream(d / "red clip.srt") << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
        // The usual soft-subtitle MP4: an English and a Chinese text track (mov_text) beside picture and sound.
        std::ofstream(d / "track-en.srt") << "1\n00:00:00,500 --> 00:00:02,000\nHello there\n";
        // The two track files must be complete before the next command, which takes them as its
        // inputs 2 and 3.
        std::ofstream(d / "track-zh.srt") << "1\n00:00:00,500 --> 00:00:02,000\n你好\n";
        // Inputs are numbered in order: 0 the picture, 1 the sound, 2 the English text, 3 the
        // Chinese text. The four -map options keep them all, where ffmpeg would otherwise pick one
        // stream of a kind. In the metadata options s:s:0 and s:s:1 count subtitle streams of the
        // output, so they follow the order of the maps; swapping the inputs would swap the
        // languages.
        const std::string soft =
            "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i color=c=0x33cc66:size=320x240:rate=25:"
            "duration=30 -f lavfi -i sine=frequency=550:duration=30 -i '" +
            (d / "track-en.srt").string() + "' -i '" + (d / "track-zh.srt").string() +
            "' -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
            "-c:s mov_text -metadata:s:s:0 language=eng -metadata:s:s:1 language=chi -shortest '" +
            (d / "soft subtitles.mp4").string() + "'";
        (void)std::system(soft.c_str());
        return d;
    }();
    return dir;
}

// Sends a command whose argument is raw bytes with headers instead of JSON, then runs the main
// loop until the answer arrives or 20 seconds pass. A time-out gives false and "<no answer>"; the
// text is otherwise the reply exactly as sent, so a string error still has its JSON quotes.
std::pair<bool, std::string> call_raw(Application& app, const std::string& command,
                                      std::vector<std::uint8_t> bytes,
                                      std::map<std::string, std::string> headers) {
    // Both are shared and captured by value, so an answer that arrives after the time-out still
    // writes to live memory and not to a stack frame that has gone.
    auto reply = std::make_shared<std::pair<bool, std::string>>(false, "<no answer>");
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Invoke inv{command, "video", RawBody{std::move(bytes), std::move(headers)},
               Responder([reply, answered](bool ok, std::string text) {
                   *reply = {ok, std::move(text)};
                   // Set after the text is written: the waiting side reads the pair as soon as it
                   // sees the flag, possibly while the responder runs on another thread.
                   answered->store(true);
               })};
    // A false result means no command took the request, so no answer would ever set the flag;
    // returning here avoids waiting out the 20 seconds.
    if (!app.commands().dispatch(std::move(inv)))
        return {false, "not registered"};
    pump_until([&] { return answered->load(); }, 20s);
    return *reply;
}

// The first 24 bytes of a PNG and nothing more: the eight-byte signature, the IHDR length 13, the
// chunk name, then width 4 and height 3 as big-endian 32-bit numbers. There is no pixel data, so
// it serves for code that reads the size from the header but cannot be decoded as a picture.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                        'I',  'H', 'D', 'R', 0,    0,    0,    4,    0, 0, 0, 3};

// Runs the commands with no page: each test starts with an application whose commands are
// installed and calls them directly. Tests may replace the video output and the panel builder,
// which are set through free functions and not through the application object, so they have to be
// put back by hand.
class PlayerCommands : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
    }
    // The hooks go first, because the one installed by the frame test captures that test's local
    // variables by reference and they are gone by now.
    void TearDown() override {
        set_video_output_for_tests(nullptr);
        set_panel_window_builder(nullptr);
        AppFixture::TearDown();
    }
};

// The path is placed straight into the shared state, as if a video had been handed over, and then
// fetched twice. The value has to be taken and cleared in one go, or a page that asks again would
// open the same video again.
TEST_F(PlayerCommands, PendingVideoIsAnsweredOnceThenNull) {
    const std::string path = (fixtures() / "red clip.mp4").string();
    app->states().video.with([&](VideoState& s) { s.pending_video = path; });
    auto [ok, text] = call(*app, "video_pending");
    ASSERT_TRUE(ok) << text;
    Json v = Json::parse(text);
    EXPECT_EQ(v["path"], path);
    EXPECT_EQ(v["name"], "red clip.mp4");
    EXPECT_EQ(v["subtitle"]["name"], "red clip.srt");
    auto [ok2, text2] = call(*app, "video_pending");
    ASSERT_TRUE(ok2);
    EXPECT_EQ(text2, "null") << "the pending video is taken by the first call";

    // This file does not exist, so the load fails after the path has been taken. The error comes
    // back as a JSON string, hence the quotes inside the expected text.
    app->states().video.with([&](VideoState& s) { s.pending_video = (fixtures() / "gone.mp4").string(); });
    auto [bad, why] = call(*app, "video_pending");
    EXPECT_FALSE(bad);
    EXPECT_EQ(why, "\"notFound\"");
    EXPECT_EQ(call(*app, "video_pending").second, "null") << "the pending path is gone after a failure too";
}

// One command serves both kinds of file, and the caller tells them apart by the single key in the
// answer: "subtitle" or "video". Failures come back as a quoted error word instead.
TEST_F(PlayerCommands, DroppedFilesAnswerTheirKind) {
    const fs::path dir = fixtures();
    // One byte is enough here, as the expected answer for this file is the "format" error and not
    // a video.
    std::ofstream(dir / "movie.mkv") << "x";
    // The styled file is converted from the real .srt, so it has the header and event lines that
    // ffmpeg writes. An assertion guards it, since the second row is meaningless without the file.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + (dir / "red clip.srt").string() + "' '" +
                           (dir / "red clip.ass").string() + "'")
                              .c_str()),
              0);
    // The last field has two uses: for a row that succeeds it is the key the object must hold, and
    // for a row that fails it is the whole reply text with its quotes.
    struct Row {
        const char* name;
        std::string path;
        bool ok;
        std::string key_or_error;
    } rows[] = {
        {"a subtitle", (dir / "red clip.srt").string(), true, "subtitle"},
        {"a styled subtitle", (dir / "red clip.ass").string(), true, "subtitle"},
        {"a video", (dir / "red clip.mp4").string(), true, "video"},
        {"an mkv", (dir / "movie.mkv").string(), false, "\"format\""},
        {"a missing mp4", (dir / "missing.mp4").string(), false, "\"notFound\""},
    };
    for (const auto& r : rows) {
        auto [ok, text] = call(*app, "video_drop", {{"path", r.path}});
        ASSERT_EQ(ok, r.ok) << r.name << ": " << text;
        if (ok) {
            Json j = Json::parse(text);
            // Exactly one key, so an answer that carried both a subtitle and a video would fail
            // even though the expected key is present.
            EXPECT_EQ(j.size(), 1u) << r.name;
            EXPECT_TRUE(j.contains(r.key_or_error)) << r.name << ": " << text;
        } else {
            EXPECT_EQ(text, r.key_or_error) << r.name;
        }
    }
}

TEST_F(PlayerCommands, FrameRequestsFollowTheirAction) {
    std::vector<std::tuple<std::size_t, std::string, std::string>> outputs;
    // Records the size and not the bytes, together with the stamp and action after the command has
    // read the headers. Returning an empty result reports success, which the command answers as
    // "null".
    set_video_output_for_tests(
        [&](std::vector<std::uint8_t> png, std::string stamp, std::string action) -> Result<void> {
            outputs.emplace_back(png.size(), stamp, action);
            return {};
        });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ocr_calls{0};
    OcrHandOff seen;
    std::mutex seen_mutex;
    // The future is copied into the lambda while the rest is captured by reference. The locals are
    // used before the wait and none after it, so it does not matter if the call returns when the
    // test body has already ended.
    app->action_targets().show_ocr_result = [&, released](Application&, OcrHandOff h) {
        {
            std::lock_guard lock(seen_mutex);
            seen = h;
        }
        ++ocr_calls;
        released.wait(); // recognition still running
    };
    // Fails either way, but with different words. The "pin" row expects "pin refused", so it
    // passes only if the command handed over no rectangle; with one, the other message would
    // appear.
    app->action_targets().pin_image = [](Application&, std::vector<std::uint8_t>,
                                         std::optional<Rect> box) -> Result<void> {
        if (box)
            return fail(std::string("a frame pin has no placement"));
        return fail(std::string("pin refused"));
    };
    struct Row {
        const char* name;
        std::vector<std::uint8_t> body;
        std::map<std::string, std::string> headers;
        bool ok;
        std::string answer;
    } rows[] = {
        {"no body", {}, {{"x-action", "copy"}}, false, "\"no image\""},
        {"both is no action", kPng, {{"x-action", "both"}}, false, "\"action\""},
        {"copyKeep is no action", kPng, {{"x-action", "copyKeep"}}, false, "\"action\""},
        {"no action", kPng, {}, false, "\"action\""},
        {"a non-ASCII action counts as absent", kPng, {{"x-action", "s\xC3\xA4ve"}}, false, "\"action\""},
        {"copy", kPng, {{"x-action", "copy"}, {"x-stamp", "2026-01-02 10.11.12"}}, true, "null"},
        {"save with a non-ASCII stamp",
         kPng,
         {{"x-action", "save"}, {"x-stamp", "2026 \xC3\xA9"}},
         true,
         "null"},
        {"pin answers the pin's error", kPng, {{"x-action", "pin"}}, false, "\"pin refused\""},
        {"translate answers before recognition ends", kPng, {{"x-action", "translate"}}, true, "null"},
    };
    for (const auto& r : rows) {
        auto [ok, text] = call_raw(*app, "video_frame", r.body, r.headers);
        EXPECT_EQ(ok, r.ok) << r.name << ": " << text;
        EXPECT_EQ(text, r.answer) << r.name;
    }
    // Nine rows, two records: the refused requests, the pin and the translation must not reach the
    // output hook.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0],
              std::make_tuple(kPng.size(), std::string("2026-01-02 10.11.12"), std::string("copy")));
    // The stamp with a non-ASCII byte arrives as an empty string. The save itself still goes
    // ahead, so a bad stamp costs the name and not the frame.
    EXPECT_EQ(outputs[1], std::make_tuple(kPng.size(), std::string(), std::string("save")));
    // The reply does not wait for the hand-off, so the count may still be zero at this point.
    // Waiting for it also makes sure that the fields read below have been written.
    ASSERT_TRUE(pump_until([&] { return ocr_calls.load() == 1; }, 20s));
    {
        std::lock_guard lock(seen_mutex);
        // The one flag separates the two uses of the hand-off: true would be plain recognition,
        // false is translation. The 4 by 3 size below comes from the header bytes of kPng.
        EXPECT_FALSE(seen.ocr) << "translate";
        EXPECT_EQ(seen.width, 4u);
        EXPECT_EQ(seen.height, 3u);
        EXPECT_EQ(std::make_tuple(seen.x, seen.y, seen.w, seen.h),
                  std::make_tuple(200.0, 200.0, 640.0, 360.0))
            << "without a video window the stand-in anchor";
    }
    release.set_value();
}

// Covers two commands that act on the window. The look-up turns a line given in page coordinates
// into a band on the screen, which needs the window's real position; the top flag is checked
// against what the window manager publishes.
TEST_F(PlayerCommands, LookupAnchorsThePanelToTheLineAndTopFollowsTheFlag) {
    HostWindow* w = host_window("video", 300, 100, 500, 400);
    ASSERT_NE(w, nullptr);
    // The window is placed asynchronously, and until its content sits at y 100 the sums below
    // would be wrong. The origin is that of the web view and not of the frame, because lines are
    // measured from the top of the page.
    ASSERT_TRUE(pump_until([&] {
        GdkWindow* content = gtk_widget_get_window(GTK_WIDGET(w->web_view()));
        int x = 0, y = 0;
        if (content)
            gdk_window_get_origin(content, &x, &y);
        return content && y == 100;
    }));
    pump_for(300ms); // the window manager may still place it once more
    // No panel window: the anchor stays where the test can read it.
    set_panel_window_builder(
        [](Application&) -> Result<HostWindow*> { return fail(std::string("no panel")); });
    (void)take_panel_anchor();
    auto [ok, text] =
        call(*app, "video_lookup", {{"text", "hello"}, {"title", "clip.mp4"}, {"line", {400, 430}}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(take_panel_anchor(), (PanelBand{500, 530}));
    auto [ok2, _] = call(*app, "video_lookup", {{"text", "hello"}});
    ASSERT_TRUE(ok2);
    EXPECT_EQ(take_panel_anchor(), std::nullopt) << "without a line the anchor is left alone";
    // Arguments of the wrong shape. Each must be refused, with a message that names the command so
    // the caller can tell where the fault lies.
    struct Bad {
        const char* name;
        Json args;
    } bad[] = {
        {"no text", Json{{"title", "x"}}},
        {"text not a string", Json{{"text", 3}}},
        {"three numbers", Json{{"text", "a"}, {"line", {1, 2, 3}}}},
        {"title not a string", Json{{"text", "a"}, {"title", 5}}},
    };
    for (const auto& b : bad) {
        auto [okb, why] = call(*app, "video_lookup", b.args);
        EXPECT_FALSE(okb) << b.name;
        EXPECT_NE(why.find("video_lookup"), std::string::npos) << b.name << ": " << why;
    }

    // The window manager's own record of the flag.
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
    // Asks the X server through xprop, so the test sees the published state and not what the
    // application believes it has set. A failed popen leaves the text empty and reads as "not
    // above".
    auto above = [&] {
        char cmd[128];
        std::snprintf(cmd, sizeof cmd, "xprop -id 0x%lx _NET_WM_STATE", xid);
        std::string out;
        if (FILE* p = ::popen(cmd, "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, p))
                out += buf;
            ::pclose(p);
        }
        return out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
    };
    ASSERT_TRUE(call(*app, "video_top", {{"on", true}}).first);
    // Polled, because the request goes to the window manager and the property changes some time
    // after the command has answered.
    EXPECT_TRUE(pump_until(above));
    ASSERT_TRUE(call(*app, "video_top", {{"on", false}}).first);
    EXPECT_TRUE(pump_until([&] { return !above(); }));
}

// The real page ------------------------------------------------------------------------------------------

class PlayerPage : public AppFixture {
  protected:
    // Adds to the base set-up a settings object whose save folder is private to this run, so that
    // the PNG found there later can only come from the test. Left-over files under the same
    // process id are cleared first for the same reason.
    void SetUp() override {
        AppFixture::SetUp();
        save_dir = fs::temp_directory_path() / ("kr-player-saves-" + std::to_string(::getpid()));
        fs::remove_all(save_dir);
        fs::create_directories(save_dir);
        Settings s = build_default_settings(Capabilities{});
        s.shot.save_dir = save_dir.string();
        fakes::attach_settings(*app, s);
        ASSERT_TRUE(app->install_commands());
    }
    // The application goes down before its save folder is deleted, so the folder is still there
    // for anything that ends during the shutdown.
    void TearDown() override {
        AppFixture::TearDown();
        fs::remove_all(save_dir);
    }
    // Looks the window up again on each call and gives null until it exists. Tests therefore wait
    // for a non-null view before they run any script in it.
    WebKitWebView* view() {
        HostWindow* w = app->host().find("video");
        return w ? w->web_view() : nullptr;
    }
    Json js(const std::string& body) { return eval_async(view(), body); }
    // Gives -1 when the script yields no number, a value that a playing position or a track count
    // never has, so a failed evaluation shows up in the comparison that follows.
    double number(const std::string& expr) {
        Json r = js("return " + expr + ";");
        return r.is_number() ? r.get<double>() : -1;
    }
    // Repeats the expression until it is truthy. The double negation turns elements, strings and
    // null into a boolean; a result that is no boolean, such as that of a failed or timed-out
    // evaluation, counts as "not yet". The inner 5 seconds limit one evaluation, the outer limit
    // the whole wait.
    bool poll_js(const std::string& expr, std::chrono::milliseconds limit = 30s) {
        return pump_until(
            [&] {
                Json r = eval_async(view(), "return !!(" + expr + ");", 5s);
                return r.is_boolean() && r.get<bool>();
            },
            limit);
    }
    // Sends a made-up event to the page's window object, so it needs no keyboard focus. The key
    // goes through the JSON writer to get its quotes and escapes: a single backslash becomes a
    // quoted double backslash, which the script reads back as one.
    void key(const std::string& k) {
        js("window.dispatchEvent(new KeyboardEvent('keydown', {key: " + Json(k).dump() +
           ", bubbles: true, cancelable: true})); return true;");
    }
    fs::path save_dir;
};

// One long pass through the page with one window. The steps build on each other: the loop needs a
// playing video, the saved frame needs a decoded one, and the drop at the end replaces the file
// that the earlier steps used.
TEST_F(PlayerPage, AVideoHandedOverByTheTrayPathPlaysSeeksLoopsAndSavesItsFrame) {
    const fs::path blue = fixtures() / "blue.mp4";
    ASSERT_TRUE(fs::exists(blue)) << "ffmpeg made no fixture";
    open_video_player(*app, blue.string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('video')"));
    const std::string v = "document.querySelector('video')";
    EXPECT_TRUE(js("return " + v + ".src;").get<std::string>().starts_with("http://127.0.0.1:"));
    ASSERT_TRUE(poll_js(v + ".currentTime > 0.4 && !" + v + ".paused"))
        << "the video plays: " << js("return " + v + ".error && " + v + ".error.code;").dump();
    EXPECT_EQ(js("return document.title;"), "blue.mp4 · Video Player");

    // Seeking forward by the key map.
    const double before = number(v + ".currentTime");
    key("ArrowRight");
    EXPECT_TRUE(poll_js(v + ".currentTime >= " + std::to_string(before + 4.5)));

    // A-B: A now, B a second later; the element comes back to A by itself.
    key("[");
    // Read after the key was handled, so it may lie slightly beyond the real point A. The check
    // after the loop allows 0.3 seconds below it for that reason.
    const double a = number(v + ".currentTime");
    ASSERT_TRUE(poll_js(v + ".currentTime > " + std::to_string(a + 1.0)));
    // Counts backward steps of more than half a second. With the loop about one second long, a
    // return from a + 1.0 to a is a step of -1.0 and counts, while ordinary playback moves forward
    // and does not. It must be in place before B is set, or the first jump could be missed.
    js("window.__jumps = 0; const el = " + v +
       "; let last = el.currentTime;"
       "el.addEventListener('timeupdate', () => { if (el.currentTime < last - 0.5) window.__jumps++;"
       " last = el.currentTime; }); return true;");
    key("]");
    EXPECT_TRUE(poll_js("window.__jumps >= 2")) << "the loop jumped back to A twice";
    EXPECT_GE(number(v + ".currentTime"), a - 0.3);
    EXPECT_TRUE(js("return document.querySelector('[data-testid=ab-label]').textContent;")
                    .get<std::string>()
                    .find(" → B ") != std::string::npos);
    key("\\");

    // The current frame saved through the capture menu is a PNG of the video's own pixels.
    js("document.querySelector('[data-testid=shot]').click(); return true;");
    // The menu entry does not exist until the button's click has been rendered, so the second
    // click has to wait for it.
    ASSERT_TRUE(poll_js("document.querySelector('[data-action=save]')"));
    js("document.querySelector('[data-action=save]').click(); return true;");
    fs::path saved;
    ASSERT_TRUE(pump_until(
        [&] {
            // A file counts once it can be decoded, not once it exists: a PNG that is still being
            // written already has its name in the folder. The scan starts afresh on each poll.
            for (const auto& e : fs::directory_iterator(save_dir))
                if (e.path().extension() == ".png") {
                    GdkPixbuf* pb = gdk_pixbuf_new_from_file(e.path().c_str(), nullptr);
                    if (pb) {
                        g_object_unref(pb);
                        saved = e.path();
                        return true;
                    }
                }
            return false;
        },
        30s))
        << "no PNG saved";
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(saved.c_str(), nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pb), 320);
    EXPECT_EQ(gdk_pixbuf_get_height(pb), 240);
    // The middle pixel, row 120 and column 160 of 320 by 240. Rows are stepped by the row stride,
    // which may include padding, and columns by the channel count, which is 3 or 4 depending on
    // alpha.
    const guchar* px =
        gdk_pixbuf_get_pixels(pb) + 120 * gdk_pixbuf_get_rowstride(pb) + 160 * gdk_pixbuf_get_n_channels(pb);
    // The source colour is 0x3366cc. The trip through YUV and a lossy encoder shifts values a
    // little, so each channel may be off by 10.
    EXPECT_NEAR(px[0], 0x33, 10);
    EXPECT_NEAR(px[1], 0x66, 10);
    EXPECT_NEAR(px[2], 0xcc, 10);
    g_object_unref(pb);
    EXPECT_TRUE(poll_js("document.querySelector('[data-testid=toast]') && "
                        "document.querySelector('[data-testid=toast]').textContent === 'Frame saved'"));

    // Picture in picture is offered only where the web view has it: record which way it went.
    const bool pip = js("return !!document.querySelector('[data-testid=pip]');").get<bool>();
    RecordProperty("picture_in_picture", pip ? "offered" : "not offered");
    std::printf("picture in picture: %s\n", pip ? "offered" : "not offered");

    // A screenshot of the window for the record.
    GdkRectangle r{};
    // The extents include the window manager's border and are in screen coordinates, so they can
    // index straight into the full-screen grab.
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(app->host().find("video")->gtk_window())),
                                 &r);
    e2e::Screen shot = grab_screen();
    e2e::Screen crop;
    // A window partly off the screen would index outside the grab. With r.x at -5 the crop starts
    // at 0, and the width is cut to what remains to the right of it.
    const int x = std::clamp(r.x, 0, shot.width - 1), y = std::clamp(r.y, 0, shot.height - 1);
    crop.width = std::min(r.width, shot.width - x);
    crop.height = std::min(r.height, shot.height - y);
    crop.rgba.resize(std::size_t(crop.width) * crop.height * 4);
    // Copied row by row, since a row of the grab is longer than a row of the crop. Each pixel
    // takes four bytes.
    for (int row = 0; row < crop.height; ++row)
        std::memcpy(&crop.rgba[std::size_t(row) * crop.width * 4],
                    &shot.rgba[(std::size_t(y + row) * shot.width + x) * 4], std::size_t(crop.width) * 4);
    // A variable that is set but empty counts as unset and falls back to the build folder.
    const char* dir_env = std::getenv("KR_ARTIFACTS");
    const std::string out = std::string(dir_env && *dir_env ? dir_env : KR_BINARY_DIR) + "/video-window.png";
    EXPECT_TRUE(save_png(crop, out)) << out;

    // A file dropped on the window opens in place of the first.
    const std::string red = (fixtures() / "red clip.mp4").string();
    // The event is sent straight to the page with no real drag; the drag test below covers the way
    // there. The width 160 afterwards tells the second clip from the first, which is 320 wide.
    app->host().emit_to("video", "kr://drag-drop",
                        Json{{"paths", {red}}, {"position", {{"x", 10}, {"y", 10}}}});
    EXPECT_TRUE(poll_js("document.title === 'red clip.mp4 · Video Player'"));
    EXPECT_TRUE(poll_js(v + ".videoWidth === 160 && " + v + ".currentTime > 0.2"));
}

// Uses a file with sound on purpose: a silent or muted video could start by itself even where
// autoplay with sound is blocked, and the test would prove nothing.
TEST_F(PlayerPage, AVideoWithSoundPlaysWhenOpenedAndSpaceTogglesIt) {
    const fs::path blue = fixtures() / "blue.mp4";
    ASSERT_TRUE(fs::exists(blue)) << "ffmpeg made no fixture";
    open_video_player(*app, blue.string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('video')"));
    const std::string v = "document.querySelector('video')";
    // No key, click or script play: the page starts it on its own, with its sound.
    ASSERT_TRUE(poll_js(v + ".currentTime > 0.3 && !" + v + ".paused"))
        << "the video with sound sits at " << number(v + ".currentTime");
    EXPECT_EQ(number(v + ".audioTracks.length"), 1) << "it has its sound";
    EXPECT_FALSE(js("return " + v + ".muted;").get<bool>());

    // Real Space presses on the focused window pause and resume it.
    GtkWindow* win = app->host().find("video")->gtk_window();
    // Real key presses go to whichever window has the focus, so activation is requested again on
    // each poll until GTK reports the window active.
    ASSERT_TRUE(pump_until([&] {
        if (!gtk_window_is_active(win))
            activate_window(win);
        return gtk_window_is_active(win);
    }, 30s));
    xdotool({"key", "space"});
    ASSERT_TRUE(poll_js(v + ".paused")) << "the first Space pauses";
    // Taken while paused, so it stands still. Resuming is proved by passing it by 0.3 seconds, not
    // merely by the flag changing.
    const double held = number(v + ".currentTime");
    xdotool({"key", "space"});
    EXPECT_TRUE(poll_js("!" + v + ".paused && " + v + ".currentTime > " + std::to_string(held + 0.3)))
        << "the second Space plays again";
}

// Opens the player with no video and brings the file in by a real drag, so the whole way from the
// X server to the page is used. Each wait before the drag removes one thing that could swallow it.
TEST_F(PlayerPage, AFileDraggedFromAnotherProgramOpens) {
    const std::string red = (fixtures() / "red clip.mp4").string();
    ASSERT_TRUE(fs::exists(red));
    open_video_player(*app, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('[data-testid=drop-card]')"));
    HostWindow* w = app->host().find("video");
    // An event sent before the page has subscribed would have no receiver, so the drag must not
    // start earlier.
    ASSERT_TRUE(pump_until([&] { return w->listens("kr://drag-drop"); })) << "the page routes file drops";
    GdkRectangle frame{};
    // The drop point is computed from this rectangle, so it must be the final frame and not the
    // small one a window may have before it is laid out.
    ASSERT_TRUE(pump_until([&] {
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &frame);
        return frame.width > 500;
    }));

    // The stand-in file manager, left of the player.
    DragSource source({red});
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(pump_until(DragSource::mapped, 20s));
    pump_for(300ms);

    // A real drag through XTest: press on the source, move in steps onto the player, release.
    drag_from_source_to(frame.x + frame.width / 2, frame.y + frame.height / 2);
    // Checked while the button is still held down: the class marks a drag in progress and must be
    // gone again after the release that follows.
    EXPECT_TRUE(poll_js("document.querySelector('[data-testid=stage]').classList.contains('dragging')", 10s))
        << "the drag over the window reached the page";
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(poll_js("document.title === 'red clip.mp4 · Video Player'"));
    EXPECT_TRUE(poll_js("!document.querySelector('[data-testid=stage]').classList.contains('dragging')"));
    EXPECT_TRUE(
        poll_js("document.querySelector('video') && document.querySelector('video').videoWidth === 160"));

    // A video handed over while the window is open reaches it through "video:pending".
    play_media_file(*app, (fixtures() / "blue.mp4").string());
    EXPECT_TRUE(poll_js("document.title === 'blue.mp4 · Video Player'"));
    EXPECT_EQ(app->host().labels().size(), 1u) << "the open window is reused";
}

// Width 320 shows that a picture was decoded, and the moving position that it plays; a codec that
// is not available would leave the width at 0. The message carries the media element's error code.
TEST_F(PlayerPage, AnHevcRecordingPlaysToo) {
    const fs::path hevc = fixtures() / "hevc.mp4";
    ASSERT_TRUE(fs::exists(hevc)) << "ffmpeg made no HEVC fixture";
    open_video_player(*app, hevc.string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('video')"));
    const std::string v = "document.querySelector('video')";
    EXPECT_TRUE(poll_js(v + ".videoWidth === 320 && " + v + ".currentTime > 0.3"))
        << "error: " << js("return " + v + " && " + v + ".error && " + v + ".error.code;").dump();
}

// Text tracks inside the file add streams the engine must cope with before it can show a picture.
// On failure the message also prints the text of the drop card, if the page is showing one.
TEST_F(PlayerPage, AnMp4WithSubtitleTracksPlays) {
    const fs::path soft = fixtures() / "soft subtitles.mp4";
    ASSERT_TRUE(fs::exists(soft)) << "ffmpeg made no fixture";
    open_video_player(*app, soft.string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('video')"));
    const std::string v = "document.querySelector('video')";
    EXPECT_TRUE(poll_js(v + " && " + v + ".videoWidth === 320 && " + v + ".currentTime > 0.3"))
        << "error: " << js("return " + v + " && " + v + ".error && " + v + ".error.code;").dump()
        << ", card: " << js("const c = document.querySelector('[data-testid=drop-card]'); return c && c.textContent;").dump();
}

} // namespace
