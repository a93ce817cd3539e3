// The subtitle study panel end to end: a generated video with an SRT beside it, opened in the real page.
// The line follows playback, the keys step and repeat lines, and a word click reaches the core's look-up.
#include "e2e/app_fixture.h"
#include "lookup/panel.h"
#include "lookup/panel_layout.h"
#include "video/player.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds the fixture once per process: the static local runs its initialiser on the first call and
// later calls return the same path. The process id in the directory name keeps runs that overlap
// apart. ffmpeg's exit status is dropped, so a caller must check that study.mp4 exists before
// relying on it.
fs::path study_dir() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kr-subtitle-e2e-" + std::to_string(::getpid()));
        fs::create_directories(d);
        // The path stands in single quotes because the string goes through the shell. The 30 s
        // duration leaves room for the last cue, which ends at 29 s.
        const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "
                                "testsrc=size=320x240:rate=25:duration=30 -c:v libx264 -preset ultrafast "
                                "-pix_fmt yuv420p '" +
                                (d / "study.mp4").string() + "'";
        (void)std::system(cmd.c_str());
        // Long cues, so the checks have time on a loaded machine.
        std::ofstream(d / "study.srt") << "1\r\n00:00:00,000 --> 00:00:08,000\r\n<i>Good morning</i>, don't-stop\r\n\r\n"
                                          "2\r\n00:00:12,000 --> 00:00:20,000\r\nSecond line here\r\n\r\n"
                                          "3\r\n00:00:22,000 --> 00:00:29,000\r\n私は学生です\r\n";
        return d;
    }();
    return dir;
}

class SubtitlePage : public AppFixture {
  protected:
    // The base fixture goes first because it provides the app that install_commands is called on.
    // A fatal failure here keeps the test body from running.
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
    }
    // The panel window builder outlives a single test, so it is reset here; otherwise the failing
    // builder set by the first test would still be in place for the next one in the same process.
    void TearDown() override {
        set_panel_window_builder(nullptr);
        AppFixture::TearDown();
    }
    // Looked up afresh on each call and null until the video window exists, so tests wait for a
    // non-null view before they run any script.
    WebKitWebView* view() {
        HostWindow* w = app->host().find("video");
        return w ? w->web_view() : nullptr;
    }
    Json js(const std::string& body) { return eval_async(view(), body); }
    // Takes a JavaScript expression, not statements, since it is wrapped in !!( ). An element
    // therefore counts as true and null as false. An answer that is not a boolean means "not yet",
    // and the polling goes on until the limit.
    bool poll_js(const std::string& expr, std::chrono::milliseconds limit = 30s) {
        return pump_until(
            [&] {
                Json r = eval_async(view(), "return !!(" + expr + ");", 5s);
                return r.is_boolean() && r.get<bool>();
            },
            limit);
    }
    std::string text_of(const std::string& selector) {
        Json r = js("const e = document.querySelector(" + Json(selector).dump() +
                    "); return e ? e.textContent.trim() : null;");
        return r.is_string() ? r.get<std::string>() : "<none>";
    }
    // The window as it looks now, for the record.
    void keep_screenshot(const std::string& name) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(app->host().find("video")->gtk_window())), &r);
        Screen shot = grab_screen();
        Screen crop;
        // Keeps the corner on the screen, then the size is cut to what remains: a 200 px wide
        // window at x = 1200 on a 1280 px screen gives an 80 px crop. Without this the row copy
        // could read outside the grabbed image.
        const int x = std::clamp(r.x, 0, shot.width - 1), y = std::clamp(r.y, 0, shot.height - 1);
        crop.width = std::min(r.width, shot.width - x);
        crop.height = std::min(r.height, shot.height - y);
        crop.rgba.resize(std::size_t(crop.width) * crop.height * 4);
        // Copied row by row because the crop and the screen have different row lengths; each pixel
        // takes 4 bytes.
        for (int row = 0; row < crop.height; ++row)
            std::memcpy(&crop.rgba[std::size_t(row) * crop.width * 4],
                        &shot.rgba[(std::size_t(y + row) * shot.width + x) * 4], std::size_t(crop.width) * 4);
        // An unset and an empty KR_ARTIFACTS are treated alike: both fall back to the build
        // directory.
        const char* dir = std::getenv("KR_ARTIFACTS");
        EXPECT_TRUE(save_png(crop, std::string(dir && *dir ? dir : KR_BINARY_DIR) + "/" + name));
    }
    // Dispatches on window itself, so the key does not depend on which element has the focus.
    void key(const std::string& k) {
        js("window.dispatchEvent(new KeyboardEvent('keydown', {key: " + Json(k).dump() +
           ", bubbles: true, cancelable: true})); return true;");
    }
};

// These are source fragments, not values: they are joined into longer scripts and evaluated anew
// each time, so they see the page's current elements.
const std::string kVideo = "document.querySelector('video')";
const std::string kLine = "document.querySelector('[data-testid=sub-line]')";

TEST_F(SubtitlePage, TheLineFollowsTheVideoAndTheKeysStepAndRepeatLines) {
    const fs::path video = study_dir() / "study.mp4";
    ASSERT_TRUE(fs::exists(video)) << "ffmpeg made no fixture";
    // No panel window: the band the look-up was anchored to stays readable.
    set_panel_window_builder([](Application&) -> Result<HostWindow*> { return fail(std::string("no panel")); });
    (void)take_panel_anchor();

    open_video_player(*app, video.string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), kVideo));
    ASSERT_TRUE(poll_js(kVideo + ".currentTime > 0.2")) << "the video plays";
    EXPECT_EQ(js("return document.querySelectorAll('[data-testid=cue]').length;"), 3);
    EXPECT_EQ(text_of("[data-testid=sub-name]"), "study.srt");

    // The first cue shows with its tags gone; its words are clickable, "don't-stop" whole.
    ASSERT_TRUE(poll_js(kLine));
    EXPECT_EQ(text_of("[data-testid=sub-line]"), "Good morning, don't-stop");
    EXPECT_EQ(js("return [...document.querySelectorAll('[data-testid=sub-word]')].map(w => w.textContent);"),
              Json({"Good", "morning", "don't-stop"}));

    // ArrowDown seeks to the next cue's start and the line and the list follow.
    key("ArrowDown");
    // A range, because playback goes on after the seek: 12 is the second cue's start, and stopping
    // short of 20 keeps the line on screen for the next checks.
    ASSERT_TRUE(poll_js(kVideo + ".currentTime >= 12 && " + kVideo + ".currentTime < 19"));
    // The element is tested first because there may be no line between cues, and reading
    // textContent of null would throw.
    ASSERT_TRUE(poll_js(kLine + " && " + kLine + ".textContent.trim() === 'Second line here'"));
    EXPECT_EQ(text_of("[data-testid=cue].lit .cue-text"), "Second line here");
    keep_screenshot("video-subtitles.png");

    // R repeats the line as the A-B range; R again stops.
    key("R");
    // The range is the second cue's own start and end, 12 s and 20 s. The key is sent once as "R"
    // and once as "r", so both cases are covered.
    ASSERT_TRUE(poll_js("document.querySelector('[data-testid=ab-label]').textContent === "
                        "'A 0:12.0 → B 0:20.0'"));
    EXPECT_TRUE(poll_js("document.querySelector('[data-testid=loop-line]').classList.contains('lit')"));
    key("r");
    ASSERT_TRUE(poll_js("document.querySelector('[data-testid=ab-label]').textContent === ''"));
    EXPECT_TRUE(poll_js("document.querySelector('[data-testid=toast]') && "
                        "document.querySelector('[data-testid=toast]').textContent === 'Repeat off'"));

    // A click on a word pauses and sends the look-up with the line's band.
    js(kVideo + ".pause(); return true;");
    ASSERT_TRUE(poll_js(kLine));
    Json box = js("const r = " + kLine + ".getBoundingClientRect(); return [r.top, r.bottom];");
    ASSERT_TRUE(box.is_array());
    js("document.querySelectorAll('[data-testid=sub-word]')[1].click(); return true;");
    std::optional<PanelBand> band;
    // The predicate stores the band it takes, so the value that ends the wait is the one compared
    // below.
    ASSERT_TRUE(pump_until([&] { return (band = take_panel_anchor()).has_value(); })) << "no look-up arrived";
    // Only heights are compared, within one pixel, so the check does not depend on where the
    // band's coordinates start.
    EXPECT_NEAR(band->bottom - band->top, box[1].get<double>() - box[0].get<double>(), 1.0);
    EXPECT_TRUE(js("return " + kVideo + ".paused;").get<bool>());
}

TEST_F(SubtitlePage, JapaneseLinesAreCutIntoWordsByTheWebViewsSegmenter) {
    const fs::path video = study_dir() / "study.mp4";
    ASSERT_TRUE(fs::exists(video)) << "ffmpeg made no fixture";
    open_video_player(*app, video.string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), kVideo));
    const bool segmenter = js("return typeof Intl.Segmenter === 'function';").get<bool>();
    // Recorded before the assertion, so the test report holds the answer even when the test stops
    // there.
    RecordProperty("intl_segmenter", segmenter ? "offered" : "not offered");
    ASSERT_TRUE(segmenter) << "the web view offers no word segmenter";
    ASSERT_TRUE(poll_js(kVideo + ".currentTime > 0.2")) << "the video plays";
    ASSERT_TRUE(poll_js("document.querySelectorAll('[data-testid=cue]').length === 3"));
    js("document.querySelectorAll('[data-testid=cue]')[2].click(); return true;");
    ASSERT_TRUE(poll_js(kLine + " && " + kLine + ".textContent.trim() === '私は学生です'"));
    Json words = js("return [...document.querySelectorAll('[data-testid=sub-word]')].map(w => w.textContent);");
    ASSERT_TRUE(words.is_array());
    // The exact cut is left to the segmenter; a line left whole would give 1 and fail. Joining the
    // pieces then shows that no character was lost, repeated or moved.
    EXPECT_GE(words.size(), 3u) << words.dump();
    std::string joined;
    for (const auto& w : words)
        joined += w.get<std::string>();
    EXPECT_EQ(joined, "私は学生です") << words.dump();
}

// A 50,000-cue file (about 5 MiB, the most the core hands over): the list makes only the rows near its view,
// so the page stays with the user while it loads; a cue far down is lit and shown when the video reaches it.
TEST_F(SubtitlePage, AFiftyThousandCueFileListsOnlyTheRowsInView) {
    // A directory of its own, so the long subtitle file and a video of the same base name sit side
    // by side, away from the short pair.
    const fs::path dir = study_dir() / "long";
    fs::create_directories(dir);
    fs::copy_file(study_dir() / "study.mp4", dir / "long.mp4", fs::copy_options::overwrite_existing);
    {
        // Cue i from i ms to i + 1 ms: 20 s into the video is cue 20000.
        std::ofstream srt(dir / "long.srt");
        char stamp[2][32];
        for (int i = 0; i < 50000; ++i) {
            for (int k = 0; k < 2; ++k) {
                // The end stamp of a cue is the start of the next: cue 20000 runs from
                // 00:00:20,000 to 00:00:20,001.
                const int ms = i + k;
                std::snprintf(stamp[k], sizeof stamp[k], "00:%02d:%02d,%03d", ms / 60000, ms / 1000 % 60, ms % 1000);
            }
            // The printed number counts from 1, while the text uses i, which matches the page's
            // zero-based data-index.
            srt << i + 1 << "\n" << stamp[0] << " --> " << stamp[1] << "\nLine " << i << " of the film\n\n";
        }
    }
    // The block above closes the stream first, so the whole file is on disk when it is measured
    // and opened. With five-digit numbers a cue takes 60 bytes, which puts the file near 3,000,000
    // bytes against a limit of 5,242,880.
    ASSERT_LT(fs::file_size(dir / "long.srt"), 5u << 20);
    open_video_player(*app, (dir / "long.mp4").string());
    ASSERT_TRUE(pump_until([&] { return view() != nullptr; }));
    ASSERT_TRUE(wait_page(view(), "document.querySelector('video')"));
    ASSERT_TRUE(poll_js("document.querySelector('[data-index=\"0\"]')", 120s));
    // Counts the rows that exist in the page, not the cues: the lower bound shows that the list
    // was filled, the upper one that it was not filled in full.
    const int made = js("return document.querySelectorAll('[data-testid=cue]').length;").get<int>();
    EXPECT_GT(made, 5);
    EXPECT_LT(made, 200) << "rows made for a list of 50,000";

    // Once it plays on its own, paused and sought to 20 s.
    ASSERT_TRUE(poll_js(kVideo + ".currentTime > 0.2"));
    js(kVideo + ".pause(); return true;");
    ASSERT_TRUE(poll_js(kVideo + ".paused"));
    // Half a millisecond into the cue, since a seek to exactly 20 s would sit on the border with
    // cue 19999, where rounding could light the wrong row.
    js(kVideo + ".currentTime = 20.0005; return true;");
    ASSERT_TRUE(poll_js("document.querySelector('[data-testid=cue].lit') && "
                        "document.querySelector('[data-testid=cue].lit').dataset.index === '20000'"))
        << "lit: " << js("const e = document.querySelector('[data-testid=cue].lit'); const rows = document.querySelectorAll('[data-testid=cue]');"
                         " const s = document.querySelector('.cue-scroll'); return [e && e.dataset.index, " + kVideo + ".currentTime, " + kVideo + ".paused,"
                         " rows.length, rows[0] && rows[0].dataset.index, s.scrollTop, s.scrollHeight, s.clientHeight];");
    EXPECT_EQ(text_of("[data-testid=cue].lit .cue-text"), "Line 20000 of the film");
    // Wrapped in a function called on the spot because poll_js needs a single expression. The 1 px
    // margin allows for fractional layout positions.
    EXPECT_TRUE(poll_js("(() => { const r = document.querySelector('[data-testid=cue].lit').getBoundingClientRect();"
                        " const s = document.querySelector('.cue-scroll').getBoundingClientRect();"
                        " return r.top >= s.top - 1 && r.bottom <= s.bottom + 1; })()"))
        << "the lit row is in view";

    // The browser limits scrollTop to its largest valid value, so this lands at the very end. Cue
    // 49999 starts after the 30 s video is over, so scrolling is the way to reach it.
    js("const s = document.querySelector('.cue-scroll'); s.scrollTop = s.scrollHeight; return true;");
    EXPECT_TRUE(poll_js("document.querySelector('[data-index=\"49999\"]')")) << "the end of the list shows the last cue";
    // Counted again after the jump, to show that rows out of view are not piling up.
    EXPECT_LT(js("return document.querySelectorAll('[data-testid=cue]').length;").get<int>(), 200);
}

} // namespace

