// Paste back on the test desktop, as a user does it: another program's entry has the focus, the clip hot
// key opens the popup beside the pointer with the keyboard in its search field, and Enter (or Ctrl+2) puts
// the clip into that entry. The popup hides first, the clip moves to the top, and the watcher records no new
// row for the program's own write.
#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "clips/clips.h"
#include "clips/clipboard_shared.h"
#include "clips/clip_test_support.h"
#include "clips/key_strokes.h"
#include "clips/x11_clipboard.h"
#include "clips/popup.h"
#include "e2e/harness.h"
#include "image/encode.h"
#include "lib/application.h"
#include "lib/setup.h"
#include "settings/state.h"
#include "shortcuts/hotkey_facility.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Target {
public:
    Target(const fs::path& out, const std::string& wm_class) : m_out(out) {
        const std::string exe = std::string(KR_BINARY_DIR) + "/src/clips/clip_paste_target";
        std::vector<std::string> args = {exe, out.string(), wm_class};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &m_pid, nullptr);
    }
    ~Target() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            g_spawn_close_pid(m_pid);
        }
    }
    std::string text() const { return read_file(m_out); }

private:
    fs::path m_out;
    GPid m_pid = 0;
};

// One Application for the suite: the set-up hook starts the clipboard watcher, which lives as long as the
// process.
class PasteBack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        m_dir = fresh_xdg_dirs("paste");
        init_gtk();
        m_context = new AppContext(build_context());
        app = new Application(*m_context, platform());
        ASSERT_TRUE(app->install_commands());
        ASSERT_TRUE(setup(*app, {}));
        ASSERT_TRUE(app->settings()->update([](Settings& s) {
            s.clip.enabled = true;
            s.clip.paste_back = true;
            s.clip.max_days = 0; // the test clock lies in the past
        }));
        store = clip_store(*app).get();
        ASSERT_TRUE(store);
        // The first run opens the account window: it must not hold the focus the tests give their target.
        pump_for(300ms);
        for (const char* label : {"account", "settings"})
            if (HostWindow* w = app->host().find(label)) app->platform().hide_window_or_panel(*w);
        pump_for(200ms);
    }
    void SetUp() override {
        ASSERT_TRUE(app && store);
        store->clear();
        app->action_targets().flags.clip_visible = false;
    }
    void TearDown() override {
        if (app && app->action_targets().flags.clip_visible) call(*app, "clips_hide");
        pump_for(200ms);
    }

    std::int64_t add_text(const std::string& text) {
        EXPECT_NE(store->store_clip(cliptest::text_record(text, ++m_clock)), StoreOutcome::Failed);
        return store->list("", "")[0]["id"].get<std::int64_t>();
    }

    WebKitWebView* popup_view() {
        HostWindow* w = app->host().find("clips");
        return w ? w->web_view() : nullptr;
    }
    Json page(const std::string& js) { return eval_async(popup_view(), js); }
    bool page_true(const std::string& js) {
        return pump_until([&] { return popup_view() && page("return !!(" + js + ");") == Json(true); }, 20s);
    }

    // The hot key with the pointer at a known place; waits until the popup is on screen with its rows.
    void open_popup(int x, int y, std::size_t rows) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        xdotool({"key", "alt+v"});
        ASSERT_TRUE(pump_until([&] { return app->action_targets().flags.clip_visible.load(); }, 20s));
        ASSERT_TRUE(page_true("document.querySelectorAll('.row').length === " + std::to_string(rows)));
    }

    static inline std::string m_dir;
    static inline AppContext* m_context = nullptr;
    static inline Application* app = nullptr;
    static inline ClipStore* store = nullptr;
    static inline std::int64_t m_clock = 1'700'000'000'000;
};

} // namespace

TEST_F(PasteBack, EnterPastesTheSelectedClipIntoTheWindowInFront) {
    const auto older = add_text("older clip");
    const auto newer = add_text("newer clip");
    const fs::path out = fs::path(m_dir) / "entry.txt";
    Target target(out, "paste-target");
    ASSERT_TRUE(pump_until([&] { return target.text() == "ready"; }, 20s)) << "the target window never got the focus";

    open_popup(300, 200, 2);
    // Placed beside the pointer; the keyboard is in the search field.
    GtkWindow* popup = app->host().find("clips")->gtk_window();
    EXPECT_TRUE(pump_until([&] {
        gint x = 0, y = 0;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(popup));
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        return x == 312 && y == 216;
    }, 10s)) << "the popup is not at the pointer + (12, 16)";
    ASSERT_TRUE(page_true("document.activeElement && document.activeElement.classList.contains('search')"));
    xdotool({"type", "--delay", "30", "newer"});
    EXPECT_TRUE(page_true("document.querySelector('input.search').value === 'newer'")) << "typing did not land";
    EXPECT_TRUE(page_true("document.querySelectorAll('.row').length === 1"));
    xdotool({"key", "Escape"}); // clears the search
    EXPECT_TRUE(page_true("document.querySelectorAll('.row').length === 2"));

    const std::int64_t changes = clipboard_change_count();
    xdotool({"key", "Return"});
    EXPECT_TRUE(pump_until([&] { return target.text() == "newer clip"; }, 20s)) << target.text();
    EXPECT_FALSE(app->action_targets().flags.clip_visible);
    wait_clipboard_change(changes, 5s);
    EXPECT_TRUE(pump_until([&] { return store->counts().total >= 2; }, 20s)) << "our own write was recorded";
    pump_for(500ms); // a second record of it would have come by now
    EXPECT_EQ(store->counts().total, 2);

    // Ctrl+2: the second row, the older clip, which then moves to the top.
    open_popup(300, 200, 2);
    xdotool({"key", "ctrl+2"});
    EXPECT_TRUE(pump_until([&] { return target.text() == "newer clipolder clip"; }, 20s)) << target.text();
    EXPECT_TRUE(pump_until([&] { return store->list("", "")[0]["id"] == older; }, 5s));
    EXPECT_EQ(store->counts().total, 2);
    (void)newer;
}

// A quick typist presses Enter right after the last letter of the search, before the list has caught up with
// it: what is pasted is the first match of the search, not the row that was first before it.
TEST_F(PasteBack, EnterRightAfterTypingPastesTheFirstMatchOfTheSearch) {
    add_text("older clip");
    add_text("newer clip");
    const fs::path out = fs::path(m_dir) / "quick.txt";
    Target target(out, "paste-target");
    ASSERT_TRUE(pump_until([&] { return target.text() == "ready"; }, 20s)) << "the target window never got the focus";
    open_popup(300, 200, 2);
    ASSERT_TRUE(page_true("document.activeElement && document.activeElement.classList.contains('search')"));
    // Return follows the last letter at once.
    xdotool({"type", "--delay", "30", "older"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(pump_until([&] { return target.text() != "ready"; }, 20s)) << "nothing was pasted";
    pump_for(300ms); // a second paste would have come by now
    EXPECT_EQ(target.text(), "older clip");
    EXPECT_FALSE(app->action_targets().flags.clip_visible);
}

// A real XTerm running `cat > file`: Ctrl+Shift+V would type a literal ^V there; paste back puts the clip on
// PRIMARY and sends Shift+Insert, and the clip arrives byte for byte.
TEST_F(PasteBack, AnXTermGetsTheClipByteForByte) {
    const std::string clip = "first line\tcol €ü 中文\nsecond line $HOME `x` 'q' \"dq\" \\ end\n";
    const auto id = add_text(clip);
    const fs::path out = fs::path(m_dir) / "xterm.txt";
    const fs::path ready = fs::path(m_dir) / "xterm.ready";
    fs::remove(out);
    fs::remove(ready);
    const std::string script = "printf ready > '" + ready.string() + "'; exec cat > '" + out.string() + "'";
    const gchar* argv[] = {"xterm", "-u8", "-fa", "Monospace", "-title", "paste-xterm", "-e", "sh", "-c", script.c_str(), nullptr};
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid, nullptr));
    struct Stop {
        GPid pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            g_spawn_close_pid(pid);
        }
    } stop{pid};
    auto io = connect_key_io();
    ASSERT_TRUE(io);
    ASSERT_TRUE(pump_until([&] {
        const std::uint32_t w = active_window();
        return fs::exists(ready) && w != 0 && io->window_class(w).find("XTerm") != std::string::npos;
    }, 30s)) << "the XTerm never got the focus";

    open_popup(300, 200, 1);
    xdotool({"key", "Return"});
    EXPECT_TRUE(pump_until([&] { return read_file(out) == clip; }, 20s)) << "got: " << read_file(out);
    EXPECT_FALSE(app->action_targets().flags.clip_visible);
    EXPECT_TRUE(pump_until([&] { return store->list("", "")[0]["id"] == id; }, 5s));
}

TEST_F(PasteBack, AWindowThatIsGoneGetsNothingAndTheClipIsOnlyCopied) {
    const auto id = add_text("kept on the clipboard");
    const fs::path out = fs::path(m_dir) / "gone.txt";
    auto target = std::make_unique<Target>(out, "paste-target");
    ASSERT_TRUE(pump_until([&] { return target->text() == "ready"; }, 20s));
    open_popup(300, 200, 1);
    target.reset(); // the window in front goes away
    pump_for(300ms);
    auto [ok, reply] = call(*app, "clips_paste", {{"id", id}, {"plain", false}});
    EXPECT_TRUE(ok) << reply;
    EXPECT_EQ(reply, "\"copied\"");
}

TEST_F(PasteBack, ThePageShowsRealRowsImagesAndBannersAndClipTextOnlyAsText) {
    std::vector<std::uint8_t> rgba(40 * 30 * 4, 255);
    auto png = encode_png_rgba(rgba, 40, 30);
    ASSERT_TRUE(png);
    ClipRecord image = cliptest::image_record(std::string(png->begin(), png->end()), ++m_clock);
    image.w = 40;
    image.h = 30;
    ASSERT_NE(store->store_clip(image), StoreOutcome::Failed);
    const std::string hostile = "<img src=x onerror=\"document.title='owned'\"><b>bold</b>";
    add_text(hostile);

    open_popup(200, 150, 2);
    // The image through the snip scheme's clip/ID, decoded at its size.
    EXPECT_TRUE(page_true("(() => { const i = document.querySelector('.thumb img');"
                          " return i && i.complete && i.naturalWidth === 40 && i.naturalHeight === 30; })()"));
    // The hostile text is text: no element made from it, nothing ran.
    EXPECT_EQ(page("const t = document.querySelector('.row[data-kind=\"text\"] .text');"
                   " return [t.textContent, t.children.length, document.title !== 'owned'];"),
              Json::array({hostile, 0, true}));

    // Paused: the banner, and its link resumes.
    ASSERT_TRUE(call(*app, "clips_pause", {{"on", true}}).first);
    EXPECT_TRUE(page_true("document.querySelector('.banner[data-banner=\"paused\"]')"));
    page("document.querySelector('[data-action=\"resume\"]').click(); return true;");
    EXPECT_TRUE(pump_until([&] { return !clips_paused(*app); }, 10s));
    EXPECT_TRUE(page_true("!document.querySelector('.banner')"));

    // History off: the off screen; Enter there turns it on and the rows come back.
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.clip.enabled = false; }));
    EXPECT_TRUE(page_true("document.querySelector('[data-screen=\"off\"]')"));
    xdotool({"key", "Return"});
    EXPECT_TRUE(pump_until([&] { return app->settings()->clone_settings().clip.enabled; }, 10s));
    EXPECT_TRUE(page_true("document.querySelectorAll('.row').length === 2"));
}

TEST_F(PasteBack, ShiftEnterPastesOnlyThePlainText) {
    ClipRecord rich = cliptest::text_record("plain words", ++m_clock);
    rich.html = "<b>plain</b> words";
    rich.hash = cliptest::fingerprint("text", "rich plain words");
    ASSERT_NE(store->store_clip(rich), StoreOutcome::Failed);
    const fs::path out = fs::path(m_dir) / "plain.txt";
    Target target(out, "paste-target");
    ASSERT_TRUE(pump_until([&] { return target.text() == "ready"; }, 20s));
    open_popup(300, 200, 1);
    xdotool({"key", "shift+Return"});
    EXPECT_TRUE(pump_until([&] { return target.text() == "plain words"; }, 20s)) << target.text();
    // What was offered: the text targets and the marker, no HTML.
    auto targets = std::async(std::launch::async, [] {
        gchar* out_text = nullptr;
        const gchar* argv[] = {"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o", nullptr};
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out_text,
                     nullptr, nullptr, nullptr);
        std::string s = out_text ? out_text : "";
        g_free(out_text);
        return s;
    });
    ASSERT_TRUE(pump_until([&] { return targets.wait_for(0ms) == std::future_status::ready; }, 20s));
    const std::string names = targets.get();
    EXPECT_NE(names.find(kClipMarkerType), std::string::npos) << names;
    EXPECT_NE(names.find("UTF8_STRING"), std::string::npos) << names;
    EXPECT_EQ(names.find("text/html"), std::string::npos) << names;
}

// The popup's events are sent to its own page: another page that listens for the same names hears none.
TEST_F(PasteBack, ThePopupsEventsReachThePopupPageOnly) {
    add_text("first");
    open_popup(300, 200, 1);
    // Another of the program's pages (one allowed to listen), listening for the same names.
    ASSERT_FALSE(app->host().find("settings"));
    WindowOptions o;
    o.label = "settings";
    o.url = "index.html?view=settings";
    o.title = o.label;
    o.width = 400;
    o.height = 300;
    HostWindow* other = app->host().create_window(o);
    ASSERT_TRUE(other);
    ASSERT_TRUE(wait_page(other->web_view(), "window.__KR__ && document.querySelector('#app')"));
    const std::string record = R"(
        window.__got = [];
        for (const event of ['clips:show', 'clips:hidden', 'clips:changed']) {
            const r = JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event}}));
            if (r && r.ok === false) return r;
        }
        const orig = window.__KR__.emit.bind(window.__KR__);
        window.__KR__.emit = (n, p) => { if (n.startsWith('clips:')) window.__got.push(n); orig(n, p); };
        return true;)";
    ASSERT_EQ(eval_async(popup_view(), record), true);
    ASSERT_EQ(eval_async(other->web_view(), record), true);

    ASSERT_TRUE(call(*app, "clips_hide").first);
    add_text("second"); // the store announces the new row
    ASSERT_TRUE(call(*app, "clips_pause", {{"on", true}}).first);
    ASSERT_TRUE(call(*app, "clips_pause", {{"on", false}}).first);
    open_popup(300, 200, 2);

    auto got = [](WebKitWebView* v) { return eval_async(v, "return window.__got;"); };
    auto has = [&](const Json& list, const char* name) {
        return std::find(list.begin(), list.end(), Json(name)) != list.end();
    };
    ASSERT_TRUE(pump_until([&] {
        const Json g = got(popup_view());
        return has(g, "clips:hidden") && has(g, "clips:changed") && has(g, "clips:show");
    }, 20s)) << got(popup_view());
    pump_for(300ms);
    EXPECT_EQ(got(other->web_view()), Json::array());
    app->host().destroy(o.label);
}

// A popup shown for a hot-key press asks for the focus with that press's X time (so the window manager treats it
// as the user's own act), however late the show comes: a loaded machine, or a page not ready yet whose fallback
// shows it seconds later. A show from the menu, even right after a press, asks with the server's time of the
// moment.
TEST_F(PasteBack, TheFocusRequestCarriesTheHotKeysTimeHoweverLateTheShowComes) {
    add_text("focus");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const char name[] = "_NET_ACTIVE_WINDOW";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_TRUE(atom);
    const xcb_atom_t active = atom->atom;
    std::free(atom);
    xcb_flush(c);

    // The times of the focus requests made for the popup window since the last call.
    auto requests = [&](xcb_window_t popup) {
        std::vector<std::uint32_t> times;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
                if (m->type == active && m->window == popup)
                    times.push_back(m->data.data32[1]);
            }
            std::free(ev);
        }
        return times;
    };
    auto popup_xid = [&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(app->host().find("clips")->gtk_window()));
        return gdk ? xcb_window_t(gdk_x11_window_get_xid(gdk)) : xcb_window_t(0);
    };
    auto next_request = [&] {
        std::vector<std::uint32_t> seen;
        EXPECT_TRUE(pump_until([&] {
            auto more = requests(popup_xid());
            seen.insert(seen.end(), more.begin(), more.end());
            return !seen.empty();
        }, 20s)) << "no focus request";
        return seen.empty() ? 0u : seen.back();
    };
    auto hidden = [&] {
        call(*app, "clips_hide");
        GtkWidget* popup = GTK_WIDGET(app->host().find("clips")->gtk_window());
        ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(popup); }, 10s));
        (void)requests(popup_xid());
    };
    open_popup(300, 200, 1); // the page is ready from here on
    hidden();

    ModeFlags& flags = app->action_targets().flags;
    struct Row {
        const char* name;
        bool page_ready;   // false: the show waits for the fallback (2 s)
        bool loop_held;    // the main loop is held 3 s after the press, as on a loaded machine
    };
    const Row rows[] = {
        {"the press handled 3 s late", true, true},
        {"shown by the fallback while the page is not ready", false, false},
        {"shown at once", true, false}, // last: the menu's show below follows it closely
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        flags.clip_ready = row.page_ready;
        const std::uint32_t before = last_hotkey_time();
        xdotool({"mousemove", "300", "200"});
        xdotool({"key", "alt+v"});
        if (row.loop_held)
            std::this_thread::sleep_for(3s); // the press waits unread on the hot-key connection
        const std::uint32_t time = next_request();
        flags.clip_ready = true;
        const std::uint32_t pressed = last_hotkey_time();
        ASSERT_NE(pressed, before) << "the press was not seen";
        EXPECT_EQ(time, pressed) << "the focus request does not carry the press's time";
        ASSERT_TRUE(pump_until([&] { return flags.clip_visible.load(); }, 20s));
        hidden();
    }

    // From the menu, shortly after a press: the time of the moment, not the press's.
    const std::uint32_t pressed = last_hotkey_time();
    pump_for(300ms);
    run_action(*app, ShortcutAction::Clip);
    const std::uint32_t time = next_request();
    EXPECT_GE(time - pressed, 300u) << "an earlier press's time was reused";
    EXPECT_LT(time - pressed, 60'000u) << "not the server's time of the moment";
    xcb_disconnect(c);
}
