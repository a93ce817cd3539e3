// The four recording windows' pages in real WebKit windows on the test desktop, fed by core events: the
// countdown digits, the outline's dashed red band, the bar's faces and the card's faces. Each face must fit its
// window in every language, and each is kept as a screenshot.
#include "e2e/app_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

// Last: the X11 headers define macros that clash with the headers above.
#include <gdk/gdkx.h>

// Checks what the recording pages draw from hand-made event payloads, with no recorder running.
// The fixture opens a view under its own name as window label, and emit() later addresses the page
// by that label. The order matters: open() returns once the page listens, an event is sent,
// page_true() waits for the new face, and only then do the one-shot reads (eval, text_of,
// overflowing, whole) and the screenshot follow. The bar and card tests run their faces once per
// row of kLangs, and destroy the window after each round so that the label is free for the next.
extern char** environ;

namespace kr::e2e {
namespace {

using namespace std::chrono_literals;

// A compositing manager, so that the screenshots show the transparent corners as the desktop; started and
// stopped by its process id.
class Compositor {
  public:
    Compositor() {
        char prog[] = "xcompmgr";
        char* argv[] = {prog, nullptr};
        // posix_spawnp reports failure by its return value and leaves the pid unspecified then, so
        // it is set back to 0, which the other members take as "no process".
        if (posix_spawnp(&m_pid, "xcompmgr", nullptr, nullptr, argv, environ) != 0)
            m_pid = 0;
    }
    ~Compositor() {
        // The guard matters: kill() with pid 0 would signal the test's whole process group.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Blocks until the process has ended and reaps it, so no zombie stays and the next
            // test's compositor does not meet this one still running.
            waitpid(m_pid, nullptr, 0);
        }
    }
    // A successful spawn does not mean that compositing works yet. A compositing manager for
    // screen 0 announces itself by owning the _NET_WM_CM_S0 selection, so tests poll this before
    // they open a window.
    bool running() const {
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        return m_pid > 0 && XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
    }

  private:
    pid_t m_pid = 0;
};

class RecPages : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(app->install_commands());
        // The language is a stored setting, so each test starts from English whatever it switches
        // to later.
        set_language("en");
    }

    void set_language(const std::string& lang) {
        ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.ui_lang = lang; }));
    }

    // The view in a transparent, undecorated window at a given place, ready once the page listens to `event`.
    HostWindow* open(const std::string& view, int x, int y, int w, int h, const std::string& event) {
        // The view's name serves as label, title, URL parameter and the data-view-root value
        // waited for below, so all of them must stay the same string.
        WindowOptions o;
        o.label = view;
        o.url = "index.html?view=" + view;
        o.title = view;
        o.width = w;
        o.height = h;
        o.decorations = false;
        o.transparent = true;
        o.centered = false;
        o.focused = false;
        o.resizable = false;
        o.position = Point{double(x), double(y)};
        HostWindow* win = app->host().create_window(o);
        if (!win)
            return nullptr;
        // A null return covers three failures: no window, a page root that never appeared, or no
        // listener within 15 s. Callers assert on it before using the window.
        if (!wait_page(win->web_view(), "document.querySelector('[data-view-root=\"" + view + "\"]')"))
            return nullptr;
        // An event sent before the page has subscribed could be missed, so the wait comes before
        // the caller's first emit(). An empty name skips it, for a view that is fed no events.
        if (!event.empty() && !pump_until([&] { return win->listens(event); }, 15s))
            return nullptr;
        return win;
    }

    // The body runs as a function body, so it needs its own return. It reads the page once; use
    // page_true() for a state that is still to come.
    Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    bool page_true(HostWindow* w, const std::string& expression) {
        // Qualified because this member hides the free function of the same name.
        return kr::e2e::page_true(w->web_view(), expression, 15s);
    }

    std::string text_of(HostWindow* w, const std::string& selector) {
        Json v = eval(w, "return document.querySelector(" + Json(selector).dump() + ")?.textContent.trim() ?? null;");
        return v.is_string() ? v.get<std::string>() : "<none>";
    }

    // Elements of the face whose content is wider or taller than their box, or that stick out of the window.
    Json overflowing(HostWindow* w, const std::string& selector) {
        // The scroll test compares widths; whole() is the one that compares heights. The slack of
        // 1 and 0.5 absorbs rounding, since scrollWidth and clientWidth are whole numbers and the
        // box edges may be fractions. A selector that matches nothing gives an empty list, the
        // same as a perfect fit, so wait for the face first.
        return eval(w, "const out = []; for (const e of document.querySelectorAll(" + Json(selector).dump() +
                           ")) { const b = e.getBoundingClientRect();"
                           " if (e.scrollWidth > e.clientWidth + 1 || b.right > innerWidth + 0.5 ||"
                           " b.bottom > innerHeight + 0.5 || b.left < -0.5 || b.top < -0.5)"
                           " out.push(e.className + ': ' + e.textContent.trim()); } return out;");
    }

    // Whether a text that the layout cuts after two lines shows whole.
    bool whole(HostWindow* w, const std::string& selector) {
        // Text cut by the layout keeps its full scrollHeight, which then exceeds the visible
        // clientHeight. A missing element counts as not whole.
        return eval(w, "const e = document.querySelector(" + Json(selector).dump() +
                           "); return !!e && e.scrollHeight <= e.clientHeight + 1;") == Json(true);
    }

    static Screen window_pixels(HostWindow* w) { return view_pixels(w->web_view()); }

    static void keep(HostWindow* w, const std::string& name) {
        pump_for(500ms); // the entry animations and the meter's transition end first
        const std::string path = artifacts_dir() + "/rec-" + name + ".png";
        EXPECT_TRUE(save_png(window_pixels(w), path)) << path;
    }

    void emit(const std::string& label, const std::string& event, const Json& payload) {
        app->host().emit_to(label, event, payload.dump());
    }
};

// Builds the payload of one rec:tick event; `source` matters to the set-up face and can be left
// out elsewhere.
Json tick(const std::string& mode, const std::string& kind, int secs, bool paused, double level,
          const std::string& source = "mic") {
    return {{"mode", mode}, {"kind", kind}, {"secs", secs}, {"paused", paused}, {"level", level}, {"source", source}};
}

// Takes the first three bytes of an RGBA pixel. The limit on green keeps amber out: rgb(255, 179,
// 64) fails because 179 is not below 120.
bool reddish(const std::uint8_t* p) { return p[0] > 170 && p[1] < 120 && p[2] < 120; }

TEST_F(RecPages, TheOutlineIsADashedRedBandThatLetsThePointerThrough) {
    HostWindow* w = open("recframe", 200, 150, 406, 306, "");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(eval(w, "return getComputedStyle(document.querySelector('.recframe')).pointerEvents;"), "none");
    Screen s;
    int runs = 0, red = 0;
    // Dashes show as alternating runs of red and not-red along the top edge's first row.
    ASSERT_TRUE(pump_until(
        [&] {
            s = window_pixels(w);
            // Checked before any pixel is indexed, as the fixed offsets below need a picture of at
            // least this size.
            if (s.width < 406 || s.height < 306)
                return false;
            // Reset on every attempt, so that the counts describe the last picture alone, in the
            // checks below and in the failure message.
            runs = 0;
            red = 0;
            bool last = false;
            // Ten pixels at each end are left out to keep the corners from counting; a width of
            // 406 leaves 386 pixels.
            for (int x = 10; x < s.width - 10; ++x) {
                const bool r = reddish(&s.rgba[(std::size_t(0) * s.width + x) * 4]);
                red += r;
                // The first pixel has no neighbour to differ from; without this test a red start
                // would count as a change against the initial false.
                if (x > 10 && r != last)
                    ++runs;
                last = r;
            }
            return runs >= 20;
        },
        15s))
        << "red " << red << " of " << s.width - 20 << ", " << runs << " changes";
    // With 386 pixels the two bounds are 96 and 289, so a solid line fails as surely as a nearly
    // empty one.
    EXPECT_GT(red, (s.width - 20) / 4) << "the dashes are red";
    EXPECT_LT(red, (s.width - 20) * 3 / 4) << "with gaps between them";
    // The band is 2 units wide: the third row in and the middle hold no red.
    EXPECT_FALSE(reddish(&s.rgba[(std::size_t(s.height / 2) * s.width + s.width / 2) * 4]));
    int red_inside = 0;
    for (int x = 10; x < s.width - 10; ++x)
        red_inside += reddish(&s.rgba[(std::size_t(4) * s.width + x) * 4]);
    EXPECT_EQ(red_inside, 0);
    keep(w, "frame");
}

TEST_F(RecPages, TheCountdownShowsEachNumberAndAnEmptyDiscAtZero) {
    Compositor compositor;
    ASSERT_TRUE(pump_until([&] { return compositor.running(); }, 10s));
    HostWindow* w = open("countdown", 600, 400, 72, 72, "countdown");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(eval(w, "return !!document.querySelector('.digits');").get<bool>()) << "nothing before a number";
    for (int n : {3, 2, 1}) {
        emit("countdown", "countdown", n);
        // The wait for this exact number also keeps the screenshot from showing the previous one.
        ASSERT_TRUE(page_true(w, "document.querySelector('.digits')?.textContent === '" + std::to_string(n) + "'"));
        keep(w, "countdown-" + std::to_string(n));
    }
    emit("countdown", "countdown", 0);
    // Both halves are needed: the digits must go while the disc itself stays, so a page that went
    // blank would not pass.
    ASSERT_TRUE(page_true(w, "!document.querySelector('.digits') && document.querySelector('.countdown')"));
    keep(w, "countdown-0");
}

// The expected texts of one language. `setting` is the value stored as ui_lang and also ends the
// screenshot names.
struct Lang {
    const char* setting;
    const char* audio_title;
    const char* paused;
    const char* finishing;
};
// A new row is enough to run another language through both the bar and the card test. The texts
// are compared exactly, including the single "…" character.
constexpr Lang kLangs[] = {{"en", "Record audio", "Paused", "Finishing…"},
                           {"zh-CN", "录制音频", "已暂停", "正在完成…"},
                           {"ja", "音声を録音", "一時停止中", "仕上げ中…"}};

TEST_F(RecPages, EveryFaceOfTheBarFitsItsWindowInEveryLanguage) {
    Compositor compositor;
    ASSERT_TRUE(pump_until([&] { return compositor.running(); }, 10s));
    for (const Lang& lang : kLangs) {
        SCOPED_TRACE(lang.setting);
        set_language(lang.setting);
        HostWindow* w = open("recbar", 774, 36, 372, 52, "rec:tick");
        ASSERT_NE(w, nullptr);
        const std::string l = lang.setting;

        // The core's own start-up answer is a setup tick with the stored source; a setup that follows a
        // recording takes the source of its tick.
        ASSERT_TRUE(page_true(w, "document.querySelector('.bar')"));
        emit("recbar", "rec:tick", tick("recording", "audio", 1, false, 0));
        emit("recbar", "rec:tick", tick("setup", "audio", 0, false, 0, "both"));
        ASSERT_TRUE(page_true(w, "document.querySelector('.source.on')?.dataset.source === 'both'"));
        EXPECT_EQ(text_of(w, ".title"), lang.audio_title);
        EXPECT_EQ(overflowing(w, ".bar, .bar > *, .source"), Json::array());
        keep(w, "bar-setup-" + l);

        // A loud then quiet meter, read from the bars' real heights.
        for (double level : {0.04, 0.25, 0.64, 1.0, 0.49, 0.09})
            emit("recbar", "rec:tick", tick("recording", "screen", 3725, false, level));
        // 3725 s is 1 h, 2 min and 5 s; the hour appears only in this case, as the shorter times
        // below read mm:ss.
        ASSERT_TRUE(page_true(w, "document.querySelector('.time')?.textContent === '1:02:05'"));
        // The newest level is last, so the final six bars are the six ticks in order. The expected
        // heights follow 18 times the square root of the level: 0.25 gives 9, 0.64 gives 14.4,
        // rounded to 14, and 0.09 gives 5.4, rounded to 5.
        ASSERT_TRUE(page_true(w, "[...document.querySelectorAll('.level')].slice(-6).map(e => "
                                 "Math.round(e.getBoundingClientRect().height)).join() === '4,9,14,18,13,5'"));
        EXPECT_EQ(overflowing(w, ".bar, .bar > *"), Json::array());
        keep(w, "bar-recording-" + l);

        emit("recbar", "rec:tick", tick("recording", "audio", 75, true, 0));
        ASSERT_TRUE(page_true(w, "document.querySelector('.paused-text')"));
        EXPECT_EQ(text_of(w, ".paused-text"), lang.paused);
        EXPECT_EQ(text_of(w, ".time"), "01:15");
        EXPECT_EQ(eval(w, "return getComputedStyle(document.querySelector('.rec-dot')).backgroundColor;"),
                  "rgb(255, 179, 64)");
        // Paused, the dot must be steady as well as amber, so no animation may be left on it.
        EXPECT_EQ(eval(w, "return getComputedStyle(document.querySelector('.rec-dot')).animationName;"), "none");
        EXPECT_EQ(overflowing(w, ".bar, .bar > *"), Json::array());
        keep(w, "bar-paused-" + l);

        // A full disk ended the recording: the bar says so, whole, with the time recorded.
        emit("recbar", "rec:tick", tick("full", "screen", 754, false, 0));
        ASSERT_TRUE(page_true(w, "document.querySelector('.bar.full')"));
        EXPECT_EQ(text_of(w, ".time"), "12:34");
        EXPECT_TRUE(whole(w, ".full-text")) << text_of(w, ".full-text");
        EXPECT_EQ(overflowing(w, ".bar, .bar > *"), Json::array());
        keep(w, "bar-full-" + l);

        app->host().destroy("recbar");
        // Waits until the label is gone, because the next language opens a new window under the
        // same one.
        pump_until([&] { return app->host().find("recbar") == nullptr; }, 5s);
    }
}

// One payload for the card and the name that marks it in failure traces and screenshot files.
struct CardFace {
    const char* name;
    Json card;
};

TEST_F(RecPages, EveryFaceOfTheCardFitsItsWindowInEveryLanguage) {
    Compositor compositor;
    ASSERT_TRUE(pump_until([&] { return compositor.running(); }, 10s));
    const Json base = {{"seq", 1},           {"kind", "screen"}, {"path", "/tmp/x.mp4"},
                       {"name", "Corvane Capture 2026-12-16 10.20.30.mp4"},
                       {"duration", 83.4},   {"error", nullptr}, {"note", nullptr},
                       {"parts", Json::array()}};
    // Lays the given keys over a copy of the base card, so a face states just its differences and
    // still sends the full set of base keys.
    auto with = [&](Json more) {
        Json c = base;
        for (auto& [k, v] : more.items())
            c[k] = v;
        return c;
    };
    const CardFace faces[] = {
        {"screen", base},
        {"audio-parts-broken",
         with({{"kind", "audio"},
               {"name", "Corvane Capture 2026-12-16 10.20.30 with a very long name.m4a"},
               {"note", "broken"},
               {"parts", {"a", "b", "c"}}})},
        {"error-noScreen", with({{"error", "noScreen"}})},
        {"error-noMic", with({{"kind", "audio"}, {"error", "noMic"}})},
        {"error-unsupported", with({{"kind", "audio"}, {"error", "unsupported"}})},
        {"finishing", with({{"finishing", true}, {"progress", nullptr}, {"waiting", false}, {"name", ""}})},
        {"finishing-mix", with({{"finishing", true}, {"progress", 0.42}, {"waiting", false}, {"name", ""}})},
        {"finishing-waiting", with({{"finishing", true}, {"progress", 0.87}, {"waiting", true}, {"name", ""}})},
    };
    for (const Lang& lang : kLangs) {
        SCOPED_TRACE(lang.setting);
        set_language(lang.setting);
        HostWindow* w = open("reccard", 1584, 952, 320, 112, "rec:card");
        ASSERT_NE(w, nullptr);
        for (const CardFace& face : faces) {
            SCOPED_TRACE(face.name);
            emit("reccard", "rec:card", face.card);
            // The base card has no "finishing" key, so the default sends saved and failed cards on
            // to the checks further down.
            if (face.card.value("finishing", false)) {
                ASSERT_TRUE(page_true(w, "document.querySelector('.card.finishing')"));
                EXPECT_EQ(text_of(w, ".name"), lang.finishing);
                // The card is const here, and reading a missing key from a const Json is not
                // allowed; each finishing face must therefore carry "progress", null when there is
                // no figure.
                const Json& p = face.card["progress"];
                EXPECT_EQ(text_of(w, ".figure"), p.is_null() ? "" : std::to_string(int(p.get<double>() * 100)) + "%");
                EXPECT_TRUE(whole(w, ".finishing-text")) << text_of(w, ".finishing-text");
                EXPECT_EQ(overflowing(w, ".card, .progress, .figure"), Json::array());
                keep(w, std::string("card-") + face.name + "-" + lang.setting);
                continue;
            }
            const bool error = !face.card["error"].is_null();
            ASSERT_TRUE(page_true(w, std::string("document.querySelector('.card.") + (error ? "failed" : "done") +
                                         "') && document.querySelector('.name')?.textContent.trim() !== ''"));
            // The tooltip must hold the full file name, however much of it the card has room for.
            // Waiting for it also tells this saved face from an earlier one, which has the same
            // card class.
            if (!error) {
                ASSERT_TRUE(page_true(w, "document.querySelector('.name').title === " +
                                             Json(face.card["name"].get<std::string>()).dump()));
            }
            EXPECT_EQ(overflowing(w, ".actions, .actions button, .card"), Json::array());
            keep(w, std::string("card-") + face.name + "-" + lang.setting);
        }
        // The last face left the card finishing, so the base card is sent again to bring back the
        // button. Lang holds no text for it, hence English alone.
        if (std::string(lang.setting) == "en") {
            emit("reccard", "rec:card", base);
            ASSERT_TRUE(page_true(w, "document.querySelector('.reveal')?.textContent.trim() === 'Show in Folder'"))
                << "platform_info says linux";
        }
        app->host().destroy("reccard");
        pump_until([&] { return app->host().find("reccard") == nullptr; }, 5s);
    }
}

} // namespace
} // namespace kr::e2e
