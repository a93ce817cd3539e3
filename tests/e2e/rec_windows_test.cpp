// The recording windows as a user meets them: on a display and a sound server of the test's own (with openbox),
// the audio shortcut pressed through XTest, the bar's and the card's buttons clicked with real pointer clicks,
// the countdown and the outline of a screen recording, and the card of a build without the media library.
#include "record/flows.h"
#include "record/recording.h"

#include "desktop/testing/fake_file_manager.h"
#include "e2e/app_fixture.h"
#include "record/testing/no_recorder_platform.h"
#include "record_rig.h"
#include "settings/state.h"
#include "settings/store.h"
#include "shortcuts/shortcuts.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

// Last: the X11 headers define macros that clash with the headers above.
#include <gdk/gdkx.h>

namespace kr::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace record_rig;

// The test's own X server and PulseAudio (from the recorder's rig) and a window manager on that display.
struct Desk {
    Rig rig;
    pid_t wm = -1;
    bool up = false;
    Desk() {
        if (!rig.ready())
            return;
        wm = spawn({"openbox", "--sm-disable"}, (rig.dir / "openbox.log").string());
        up = poll_until([] {
            return run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos;
        });
    }
    ~Desk() { stop_pid(wm); }
};
Desk* g_desk = nullptr;

class RecWindows : public AppFixture {
  protected:
    static void SetUpTestSuite() {
        // Before GTK opens its display: the rig points DISPLAY and PULSE_SERVER at its own servers.
        if (!g_desk)
            g_desk = new Desk;
        AppFixture::SetUpTestSuite();
    }
    // Every server the suite started goes with it; nothing may outlive the test process.
    static void TearDownTestSuite() {
        delete g_desk;
        g_desk = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(g_desk->up) << "the test's own X server, window manager or PulseAudio did not start";
        AppFixture::SetUp();
        char tmpl[] = "/tmp/kr-recwin.XXXXXX";
        folder = mkdtemp(tmpl);
        ASSERT_TRUE(app->settings()->update([&](Settings& s) {
            s.ui_lang = "en";
            s.record.save_dir = folder.string();
            s.record.audio_source = "mic";
        }));
        ASSERT_TRUE(app->install_commands());
        g_desk->rig.warp(300, 300);
    }
    void TearDown() override {
        run_off_main([&] { stop_recording_on_exit(*app); });
        pump_until([&] { return !rec_busy(*app); }, 20s);
        AppFixture::TearDown();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // A second application on a platform of the test's own, in English, recording into the test's folder.
    bool set_up(Application& other) {
        fakes::attach_settings(other, build_default_settings(Capabilities{}));
        return other.settings()->update([&](Settings& s) {
            s.ui_lang = "en";
            s.record.save_dir = folder.string();
        }) && other.install_commands();
    }

    template <class F> void run_off_main(F f) {
        auto done = std::async(std::launch::async, f);
        EXPECT_TRUE(pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 60s));
    }

    bool mapped(const std::string& label) {
        HostWindow* w = app->host().find(label);
        return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
    }

    // True once the page of the window `label` holds `expression`.
    bool page_true(const std::string& label, const std::string& expression, std::chrono::milliseconds limit = 20s) {
        return pump_until(
            [&] {
                HostWindow* w = app->host().find(label);
                if (!w)
                    return false;
                Json r = eval_async(w->web_view(), "return !!(" + expression + ");", 5s);
                return r.is_boolean() && r.get<bool>();
            },
            limit);
    }
    Json eval(const std::string& label, const std::string& body) {
        HostWindow* w = app->host().find(label);
        return w ? eval_async(w->web_view(), body) : Json();
    }
    std::string text_of(const std::string& label, const std::string& selector) {
        Json v = eval(label, "return document.querySelector(" + Json(selector).dump() +
                                 ")?.textContent.trim() ?? '<none>';");
        return v.is_string() ? v.get<std::string>() : "<none>";
    }

    // A real click in the middle of the element, once the window shows on the screen (a window just shown may not
    // be there yet, and a click before that is lost).
    bool click(const std::string& label, const std::string& selector) {
        HostWindow* w = app->host().find(label);
        if (!w || !wait_shown(w->gtk_window(), w->web_view()))
            return false;
        Json at = eval(label, "const e = document.querySelector(" + Json(selector).dump() +
                                  "); if (!e) return null; const b = e.getBoundingClientRect();"
                                  "return {x: b.x + b.width / 2, y: b.y + b.height / 2};");
        if (!at.is_object())
            return false;
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &ox, &oy);
        click_at(ox + int(at["x"].get<double>()), oy + int(at["y"].get<double>()));
        pump_for(150ms);
        return true;
    }

    static Screen pixels_of(HostWindow* w) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
        int x = 0, y = 0;
        gdk_window_get_origin(gw, &x, &y);
        const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
        Screen all = grab_screen();
        Screen shot;
        shot.width = std::max(0, std::min(all.width - x, width));
        shot.height = std::max(0, std::min(all.height - y, height));
        shot.rgba.resize(std::size_t(shot.width) * shot.height * 4);
        for (int row = 0; row < shot.height; ++row)
            std::memcpy(&shot.rgba[std::size_t(row) * shot.width * 4],
                        &all.rgba[(std::size_t(y + row) * all.width + x) * 4], std::size_t(shot.width) * 4);
        return shot;
    }
    // A screenshot for the record, after the entry animations. A window the flow hid meanwhile (the countdown
    // goes just before the recording starts) is skipped: the pictures are not what the tests check.
    void keep(const std::string& label, const std::string& name, std::chrono::milliseconds settle = 400ms) {
        pump_for(settle);
        HostWindow* w = app->host().find(label);
        if (!w || !mapped(label))
            return;
        Screen shot = pixels_of(w);
        if (shot.width == 0 || shot.height == 0)
            return;
        const char* dir_env = std::getenv("KR_ARTIFACTS");
        const std::string dir = dir_env && *dir_env ? dir_env : KR_BINARY_DIR;
        EXPECT_TRUE(save_png(shot, dir + "/recwin-" + name + ".png")) << name;
    }

    std::optional<RecCard> last_card() {
        std::lock_guard lock(app->states().rec.card_mutex);
        return app->states().rec.last_card;
    }

    fs::path folder;
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RecWindows, AudioFromTheShortcutThroughTheBarToTheCardAndItsActions) {
    testing::FakeFileManager fm;
    ASSERT_TRUE(fm.owned()) << "the test owns org.freedesktop.FileManager1 on the session bus";
    const Settings now = app->settings()->clone_settings();
    ASSERT_EQ(now.shortcuts.by_action[std::size_t(ShortcutAction::Audio)], "Alt+E");
    auto registered = register_shortcuts(*app, now.shortcuts);
    ASSERT_TRUE(registered.has_value());

    // The audio shortcut, pressed for real, shows the set-up bar with the stored source.
    xdotool({"key", "alt+e"});
    ASSERT_TRUE(pump_until([&] { return mapped("recbar"); }, 20s)) << "Alt+E showed no bar";
    ASSERT_TRUE(page_true("recbar", "document.querySelector('.bar.setup .source.on')?.dataset.source === 'mic'"));
    EXPECT_EQ(text_of("recbar", ".title"), "Record audio");
    keep("recbar", "setup");

    // Choosing "both" stores it in the settings file.
    ASSERT_TRUE(click("recbar", "[data-source=both]"));
    ASSERT_TRUE(page_true("recbar", "document.querySelector('.source.on')?.dataset.source === 'both'"));
    const fs::path settings_file = app->store()->path();
    ASSERT_TRUE(pump_until([&] { return app->settings()->clone_settings().record.audio_source == "both"; }, 10s));
    ASSERT_TRUE(pump_until(
        [&] {
            Json j = Json::parse(file_text(settings_file), nullptr, false);
            const Json* rec = j.is_object() && j.contains("settings") ? &j["settings"] : &j;
            return rec->is_object() && rec->contains("record") && (*rec)["record"].value("audioSource", "") == "both";
        },
        10s))
        << file_text(settings_file);

    // Start: the bar turns to recording, with the blinking dot, the time, and a meter above 2 units.
    g_desk->rig.play_tone(440, "kr_speakers", 4);
    g_desk->rig.play_tone(660, "kr_mic", 4);
    ASSERT_TRUE(click("recbar", ".start"));
    ASSERT_TRUE(page_true("recbar", "document.querySelector('.bar.recording')", 30s)) << "no recording mode";
    EXPECT_EQ(text_of("recbar", ".title"), "Recording audio");
    // Scoped keyframes carry a suffix; the blink repeats every 1.2 s.
    EXPECT_EQ(eval("recbar", "const s = getComputedStyle(document.querySelector('.rec-dot'));"
                             "return s.animationName.startsWith('rec-blink') + ' ' + s.animationDuration + ' ' +"
                             " s.animationIterationCount;"),
              "true 1.2s infinite");
    EXPECT_EQ(eval("recbar", "return getComputedStyle(document.querySelector('.rec-dot')).backgroundColor;"),
              "rgb(255, 69, 58)");
    ASSERT_TRUE(page_true("recbar", "[...document.querySelectorAll('.level')].some(e => "
                                    "e.getBoundingClientRect().height > 2.5)"))
        << "the meter never rose while the tone played";
    ASSERT_TRUE(page_true("recbar", "/^00:0[1-9]$/.test(document.querySelector('.time').textContent)"));
    keep("recbar", "recording");

    // Pause: amber, steady, "Paused"; then resume.
    ASSERT_TRUE(click("recbar", ".pause"));
    ASSERT_TRUE(page_true("recbar", "document.querySelector('.paused-text')?.textContent === 'Paused'"));
    EXPECT_EQ(eval("recbar", "return getComputedStyle(document.querySelector('.rec-dot')).backgroundColor;"),
              "rgb(255, 179, 64)");
    EXPECT_EQ(eval("recbar", "return getComputedStyle(document.querySelector('.rec-dot')).animationName;"), "none");
    EXPECT_EQ(eval("recbar", "return document.querySelector('.pause').dataset.action;"), "resume");
    keep("recbar", "paused");
    const std::string frozen = text_of("recbar", ".time");
    ASSERT_TRUE(click("recbar", ".pause"));
    ASSERT_TRUE(page_true("recbar", "!document.querySelector('.paused-text') && "
                                    "document.querySelector('.pause').dataset.action === 'pause'"));

    // Stop at three seconds of recording: the card tells the file.
    ASSERT_TRUE(page_true("recbar", "document.querySelector('.time').textContent === '00:03'", 30s))
        << "stuck at " << text_of("recbar", ".time") << " (paused at " << frozen << ")";
    ASSERT_TRUE(click("recbar", ".stop"));
    ASSERT_TRUE(pump_until([&] { return mapped("reccard"); }, 60s)) << "no card";
    ASSERT_TRUE(page_true("reccard", "document.querySelector('.summary')"));
    EXPECT_FALSE(mapped("recbar"));
    const std::optional<RecCard> card = last_card();
    ASSERT_TRUE(card.has_value());
    // Stopped as the bar read 00:03; the click's way to the recorder on a loaded machine may add a little.
    EXPECT_GE(card->duration, 2.5);
    EXPECT_LT(card->duration, 4.5);
    EXPECT_EQ(text_of("reccard", ".summary"),
              card->duration < 3.5 ? "Audio 00:03 · saved" : "Audio 00:04 · saved");
    const fs::path file = card->path;
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(text_of("reccard", ".name"), file.filename().string());
    EXPECT_EQ(text_of("reccard", ".reveal"), "Show in Folder");
    EXPECT_FALSE(eval("reccard", "return !!document.querySelector('.gif');").get<bool>()) << "GIF for audio";
    keep("reccard", "saved");

    // Show in Folder reaches the file manager and hides the card.
    g_desk->rig.warp(10, 10);
    ASSERT_TRUE(click("reccard", ".reveal"));
    ASSERT_TRUE(pump_until([&] { return !fm.shown().empty(); }, 20s)) << "the file manager was not asked";
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
    g_free(uri);
    EXPECT_TRUE(pump_until([&] { return !mapped("reccard"); }, 10s));

    // The card again: delete takes two clicks, then the file is gone and the card hidden.
    run_off_main([&] { show_result_card(*app, *card); });
    ASSERT_TRUE(pump_until([&] { return mapped("reccard"); }, 20s));
    ASSERT_TRUE(page_true("reccard", "document.querySelector('.delete')?.textContent.trim() === 'Delete'"));
    ASSERT_TRUE(click("reccard", ".delete"));
    ASSERT_TRUE(page_true("reccard", "document.querySelector('.delete.armed')?.textContent.trim() === 'Really delete'"));
    keep("reccard", "delete-armed");
    pump_for(300ms);
    EXPECT_TRUE(fs::exists(file)) << "one click deleted the file";
    ASSERT_TRUE(click("reccard", ".delete"));
    EXPECT_TRUE(pump_until([&] { return !fs::exists(file); }, 20s)) << "the file is still there";
    EXPECT_TRUE(pump_until([&] { return !mapped("reccard"); }, 10s));
}

TEST_F(RecWindows, TheCountdownCountsThreeTwoOneAndTheOutlineIsARedDashedBand) {
    run_off_main([&] { (void)build_recording_window(*app, "countdown", 72, 72); });
    ASSERT_TRUE(page_true("countdown", "document.querySelector('[data-view-root=countdown]')"));
    // Every number the page shows, in order, as the page sees it.
    eval("countdown", "window.__shown = []; new MutationObserver(() => { const d = document.querySelector("
                      "'.digits'); if (d && window.__shown.at(-1) !== d.textContent) window.__shown.push("
                      "d.textContent); }).observe(document.body, {subtree: true, childList: true, "
                      "characterData: true}); return true;");

    const Rect region{500, 300, 640, 360};
    ScreenRecJob job{int(region.x), int(region.y), int(region.w), int(region.h), 30, 0, false, false, true,
                     false, true, false, false, false};
    ASSERT_TRUE(try_claim_rec_busy(*app));
    auto flow = std::async(std::launch::async, [&] { start_screen_recording(*app, job); });
    bool kept = false;
    ASSERT_TRUE(pump_until(
        [&] {
            if (!kept && mapped("countdown") &&
                text_of("countdown", ".digits") == "2") { // the middle number, for the screenshot
                keep("countdown", "countdown-2", 0ms);
                kept = true;
            }
            return flow.wait_for(0ms) == std::future_status::ready;
        },
        60s));
    EXPECT_EQ(eval("countdown", "return window.__shown;"), Json({"3", "2", "1"}));
    ASSERT_TRUE(recording_status(*app).kind == RecKind::Screen);
    ASSERT_TRUE(pump_until([&] { return mapped("recframe"); }, 10s));
    HostWindow* frame = app->host().find("recframe");
    ASSERT_NE(frame, nullptr);

    // The band around the region: red dashes along the top edge, nothing red inside the region.
    auto reddish = [](const std::uint8_t* p) { return p[0] > 170 && p[1] < 120 && p[2] < 120; };
    Screen s;
    int red = 0, changes = 0;
    ASSERT_TRUE(pump_until(
        [&] {
            s = grab_screen();
            red = 0;
            changes = 0;
            bool last = false;
            const int y = int(region.y) - 3; // the band's outer row
            for (int x = int(region.x) + 10; x < int(region.x + region.w) - 10; ++x) {
                const bool r = reddish(&s.rgba[(std::size_t(y) * s.width + x) * 4]);
                red += r;
                changes += x > int(region.x) + 10 && r != last;
                last = r;
            }
            return changes >= 20;
        },
        20s))
        << red << " red pixels, " << changes << " changes";
    EXPECT_GT(red, int(region.w - 20) / 4);
    EXPECT_LT(red, int(region.w - 20) * 3 / 4) << "no gaps between the dashes";
    int inside = 0;
    for (int x = int(region.x); x < int(region.x + region.w); ++x)
        inside += reddish(&s.rgba[(std::size_t(region.y + 2) * s.width + x) * 4]);
    EXPECT_EQ(inside, 0) << "the outline reaches into the region";
    keep("recframe", "outline");
    if (mapped("recbar"))
        keep("recbar", "screen");
}

TEST_F(RecWindows, WithoutTheLibraryTheCardSaysUnsupportedAndOffersNoSettings) {
    rec_testing::NoRecorderPlatform bare(platform());
    Application other(*s_context, bare);
    ASSERT_TRUE(set_up(other));
    ASSERT_TRUE(call(other, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until(
        [&] {
            HostWindow* w = other.host().find("reccard");
            return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
        },
        30s));
    WebKitWebView* view = other.host().find("reccard")->web_view();
    ASSERT_TRUE(pump_until(
        [&] {
            Json r = eval_async(view, "return !!document.querySelector('.card.failed');", 5s);
            return r.is_boolean() && r.get<bool>();
        },
        20s));
    EXPECT_EQ(eval_async(view, "return document.querySelector('.name').textContent.trim();"),
              "Audio recording didn’t start");
    EXPECT_EQ(eval_async(view, "return document.querySelector('.error-text').textContent.trim();"),
              "Recording isn’t available on this computer yet.");
    EXPECT_EQ(eval_async(view, "return !!document.querySelector('.settings');"), false);
    EXPECT_EQ(eval_async(view, "return document.querySelectorAll('.actions button').length;"), 0);
    pump_for(400ms);
    {
        const char* dir_env = std::getenv("KR_ARTIFACTS");
        const std::string dir = dir_env && *dir_env ? dir_env : KR_BINARY_DIR;
        EXPECT_TRUE(save_png(pixels_of(other.host().find("reccard")), dir + "/recwin-unsupported.png"));
    }
    ++other.states().rec.card_gen;
    for (const auto& l : other.host().labels())
        other.host().destroy(l);
    pump_for(100ms);
}

// A recorder whose stop takes a while, as a long file's does, and which counts how often it is asked how it is.
class SlowStopPlatform : public rec_testing::NoRecorderPlatform {
  public:
    using NoRecorderPlatform::NoRecorderPlatform;
    PResult<void> recorder_start(const RecordingRequest&) override { return {}; }
    RecorderStatus recorder_status() override {
        ++asked;
        return {.finishing = stopping.load()};
    }
    PResult<RecordingResult> recorder_stop() override {
        stopping = true;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        stopping = false;
        return std::unexpected(PlatformError::unsupported("media"));
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    std::atomic<int> asked{0};
    std::atomic<bool> stopping{false};

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

// A slow stop shows "Finishing…"; once the stop has returned nothing asks the recorder again: a poll left
// running would wake the idle program forever and outlive the application.
TEST_F(RecWindows, ASlowStopsFinishingCardStopsAskingOnceTheStopReturns) {
    SlowStopPlatform slow(platform());
    Application other(*s_context, slow);
    ASSERT_TRUE(set_up(other));
    ASSERT_TRUE(call(other, "rec_audio_start", Json{{"source", "mic"}}).first);
    ASSERT_TRUE(pump_until([&] { return recording_status(other).kind.has_value(); }, 30s));
    ASSERT_TRUE(call(other, "rec_stop").first);
    auto card_shows = [&](const char* selector) {
        return pump_until(
            [&] {
                HostWindow* w = other.host().find("reccard");
                if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())))
                    return false;
                Json r = eval_async(w->web_view(), std::string("return !!document.querySelector('") + selector +
                                                       "');", 5s);
                return r.is_boolean() && r.get<bool>();
            },
            30s);
    };
    ASSERT_TRUE(card_shows(".card.finishing")) << "no Finishing card while the stop took long";
    slow.release();
    ASSERT_TRUE(card_shows(".card.failed"));
    ASSERT_TRUE(pump_until([&] { return !rec_busy(other); }, 10s));
    const int after = slow.asked.load();
    pump_for(1500ms); // the poll asked every 200 ms
    EXPECT_EQ(slow.asked.load(), after) << "the recorder is still asked after its stop returned";
    ++other.states().rec.card_gen;
    for (const auto& l : other.host().labels())
        other.host().destroy(l);
    pump_for(100ms);
}

} // namespace
} // namespace kr::e2e
