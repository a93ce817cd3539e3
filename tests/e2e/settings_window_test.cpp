// The settings window end to end: the real Application opens the real window, real clicks and key presses
// change a setting and a shortcut through the page, both land in settings.json, and the new shortcut works
// as a global shortcut. Also takes the General page's screenshots in three languages, light and dark.
#include "e2e/harness.h"
#include "lib/setup.h"
#include "settings/state.h"
#include "settings/store.h"
#include "shortcuts/keyboard_grab.h"
#include "texts/texts.h"
#include "windows/settings_page.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <atomic>

// Last: the X11 headers define macros (None, Bool) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;

namespace {

struct ScreenPoint {
    int x = 0, y = 0;
};

struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
};

class SettingsWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A data folder of this process alone: the test reads back only what its page wrote, and tests running
        // beside it keep their own settings.json.
        const char* work = std::getenv("KR_TEST_WORKDIR");
        fs::path data = fs::path(work && *work ? work : fs::temp_directory_path().string()) /
                        ("settings-window-" + std::to_string(::getpid()));
        fs::remove_all(data);
        fs::create_directories(data);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        ASSERT_TRUE(setup(*s_app, {}));
    }
    static void TearDownTestSuite() {
        delete s_app;
        delete s_context;
    }
    void SetUp() override {
        // The settings commands come with the settings store; until they are registered there is nothing to
        // drive: the window shows nothing without its settings.
        for (const char* name : {"get_settings", "save_settings", "default_settings"})
            if (s_app->commands().find(name) == nullptr) GTEST_SKIP() << "save_settings not registered yet";
    }
    void TearDown() override {
        set_dark(false);
        for (const auto& l : s_app->host().labels()) s_app->host().destroy(l);
        pump_for(std::chrono::milliseconds(100));
    }

    static void set_dark(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }

    static HostWindow* open_settings(const std::string& page) {
        open_window(*s_app, WindowKind::Settings, page);
        HostWindow* w = nullptr;
        pump_until([&] { return (w = s_app->host().find("settings")) != nullptr; });
        if (!w) return nullptr;
        gtk_window_present(w->gtk_window());
        if (!wait_page(w->web_view(), "document.querySelector('.settings-view nav .nav')")) return nullptr;
        return w;
    }

    static Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    // The element's centre on the screen, scrolled into view first.
    static std::optional<ScreenPoint> centre_of(HostWindow* w, const std::string& selector) {
        Json at = eval(w, "const e = document.querySelector(" + Json(selector).dump() +
                              "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                              "const b = e.getBoundingClientRect(); return {x: b.x + b.width / 2, y: b.y + b.height / 2};");
        if (!at.is_object()) return std::nullopt;
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &ox, &oy);
        return ScreenPoint{ox + static_cast<int>(at["x"].get<double>()), oy + static_cast<int>(at["y"].get<double>())};
    }

    // Real input goes to the window in front: bring ours there first.
    static void activate(HostWindow* w) {
        gtk_window_present(w->gtk_window());
        auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
        xdotool("windowactivate --sync " + std::to_string(xid));
        pump_for(std::chrono::milliseconds(100));
    }

    static bool click(HostWindow* w, const std::string& selector) {
        activate(w);
        auto at = centre_of(w, selector);
        if (!at) return false;
        click_at(at->x, at->y);
        pump_for(std::chrono::milliseconds(200));
        return true;
    }

    static bool page_true(HostWindow* w, const std::string& expression,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return kr::e2e::page_true(w->web_view(), expression, timeout);
    }

    // The "settings" member of settings.json as written now.
    static Json stored_settings() {
        auto folder = application_data_folder();
        if (!folder) return Json();
        std::ifstream in(*folder / std::string(kSettingsStoreName));
        if (!in) return Json();
        Json store = Json::parse(in, nullptr, false);
        return store.is_object() && store.contains("settings") ? store["settings"] : Json();
    }

    static int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
};

ScreenRect window_rect(HostWindow* w) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->web_view()));
    ScreenRect r;
    gdk_window_get_origin(gw, &r.x, &r.y);
    r.w = gdk_window_get_width(gw);
    r.h = gdk_window_get_height(gw);
    return r;
}

e2e::Screen crop(const e2e::Screen& s, const ScreenRect& r) {
    e2e::Screen out;
    int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    out.width = std::min(s.width, r.x + r.w) - x0;
    out.height = std::min(s.height, r.y + r.h) - y0;
    if (out.width <= 0 || out.height <= 0) return e2e::Screen{};
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(&out.rgba[std::size_t(y) * out.width * 4], &s.rgba[(std::size_t(y0 + y) * s.width + x0) * 4],
                    std::size_t(out.width) * 4);
    return out;
}

// A connection of its own, as another program (the window manager, a pager) sees our windows.
struct XConnection {
    ::Display* display = XOpenDisplay(nullptr);
    ~XConnection() {
        if (display) XCloseDisplay(display);
    }
};

bool viewable(::Display* x, ::Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
}

// Listed by the window manager (what taskbars, pagers and window lists read).
bool managed(::Display* x, ::Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success && data) {
        const auto* list = reinterpret_cast<const ::Window*>(data);
        found = std::find(list, list + n, w) != list + n;
    }
    if (data) XFree(data);
    return found;
}

// The window's pixels as the X server holds them now; empty when it is not viewable.
std::vector<std::uint32_t> window_pixels(::Display* x, ::Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, w, &a) || a.map_state != IsViewable) return {};
    XImage* image = XGetImage(x, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<std::uint32_t> out;
    out.reserve(std::size_t(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
        for (int xx = 0; xx < a.width; ++xx) out.push_back(std::uint32_t(XGetPixel(image, xx, y)));
    XDestroyImage(image);
    return out;
}

bool is_flat(const std::vector<std::uint32_t>& p) {
    return p.empty() || std::all_of(p.begin(), p.end(), [&](std::uint32_t v) { return v == p[0]; });
}

std::uint32_t pixel(const e2e::Screen& s, int x, int y) {
    const auto* p = &s.rgba[(std::size_t(y) * s.width + x) * 4];
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

} // namespace

TEST_F(SettingsWindow, AWindowMadeReadyOpensWithoutLoadingItsPageAndAClosedOneIsOnlyHidden) {
    keep_settings_window_ready(*s_app);
    struct StopKeeping {
        ~StopKeeping() { keep_settings_window_ready(*s_app, false); }
    } stop_keeping;
    // As when the status menu opens.
    prepare_settings_window(*s_app);
    HostWindow* w = s_app->host().find("settings");
    ASSERT_NE(w, nullptr) << "no settings window made ahead";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()))) << "a window made ahead showed by itself";
    ASSERT_TRUE(wait_page(w->web_view(), "document.querySelector('.settings-view nav .nav')"));
    const std::uint64_t generation = w->load_generation();

    open_window(*s_app, WindowKind::Settings, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }));
    EXPECT_EQ(s_app->host().find("settings"), w);
    EXPECT_EQ(w->load_generation(), generation) << "opening loaded the page again";
    ASSERT_TRUE(eval(w, "window.__kept = 1; return true;").get<bool>());

    // Closed as from its title bar: hidden, with its page as it was, and shown again by the next open.
    gtk_window_close(w->gtk_window());
    ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }));
    ASSERT_EQ(s_app->host().find("settings"), w) << "the closed window was destroyed";
    open_window(*s_app, WindowKind::Settings, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())); }));
    EXPECT_EQ(w->load_generation(), generation) << "the open after a close loaded the page again";
    EXPECT_EQ(eval(w, "return window.__kept === 1;"), Json(true));
    s_app->host().destroy("settings");
    ASSERT_TRUE(pump_until([&] { return s_app->host().find("settings") == nullptr; }));
}

// A closed settings window is kept for the next open, but nothing of it is left to the window manager (no
// entry in its client list, nothing viewable), and the next open shows the page's pixels in the very first
// frame the X server has for it, even before the program has painted: not a blank window filled a moment later.
TEST_F(SettingsWindow, AClosedWindowIsGoneForTheWindowManagerAndItsPageIsInTheFirstFrameAgain) {
    keep_settings_window_ready(*s_app);
    struct StopKeeping {
        ~StopKeeping() { keep_settings_window_ready(*s_app, false); }
    } stop_keeping;
    XConnection x;
    ASSERT_NE(x.display, nullptr);
    // Made ahead, as when the status menu opens, then shown by its item.
    prepare_settings_window(*s_app);
    HostWindow* w = open_settings("general");
    ASSERT_NE(w, nullptr);
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
    ASSERT_TRUE(pump_until([&] { return !is_flat(window_pixels(x.display, xid)); }, std::chrono::seconds(20)))
        << "the page never drew";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gtk_window_close(w->gtk_window());
        ASSERT_TRUE(pump_until([&] { return !viewable(x.display, xid) && !managed(x.display, xid); }))
            << "the closed window is still seen by the window manager";
        ASSERT_EQ(s_app->host().find("settings"), w) << "the closed window was destroyed";
        // Long enough for anything the engine drops from a hidden view after a while.
        pump_for(std::chrono::milliseconds(2500));
        EXPECT_FALSE(viewable(x.display, xid));
        EXPECT_FALSE(managed(x.display, xid));

        // Watched from another thread with its own connection, as another program sees it: the first frame is
        // taken as soon as the window is viewable, whatever this process's main loop is doing.
        std::atomic<bool> seen{false}, stop{false};
        std::vector<std::uint32_t> first;
        std::thread watch([&] {
            XConnection own;
            while (!stop && own.display) {
                if (viewable(own.display, xid)) {
                    first = window_pixels(own.display, xid);
                    if (!first.empty()) break;
                }
            }
            seen = true;
        });
        open_window(*s_app, WindowKind::Settings, std::nullopt);
        // The program's main loop held up right after the show (a busy moment): the window manager maps the
        // window meanwhile, and what it shows then must already be the page.
        gdk_display_flush(gdk_display_get_default());
        const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!seen && std::chrono::steady_clock::now() < held_until) g_usleep(1000);
        const bool shown = pump_until([&] { return seen.load(); }, std::chrono::seconds(20));
        stop = true;
        watch.join();
        ASSERT_TRUE(shown);
        EXPECT_FALSE(is_flat(first)) << "the window showed a blank frame before its page";
        EXPECT_TRUE(managed(x.display, xid));
    }
}

TEST_F(SettingsWindow, AClickedSwitchIsSavedWholeInSettingsJson) {
    HostWindow* w = open_settings("translate");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-field=\"recordTitle\"]')"));
    const bool before = eval(w, "return document.querySelector('[data-field=\"recordTitle\"]')"
                                ".getAttribute('aria-checked') === 'true';")
                            .get<bool>();

    ASSERT_TRUE(click(w, "[data-field=\"recordTitle\"]"));
    const std::string want = before ? "false" : "true";
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-field=\"recordTitle\"]').getAttribute('aria-checked') === '" +
                                 want + "'"))
        << "the switch never showed the saved value";

    Json stored = stored_settings();
    ASSERT_TRUE(stored.is_object()) << "settings.json has no settings record";
    EXPECT_EQ(stored["recordTitle"], !before);
    // The whole record went through the save: every group is there.
    for (const char* key : {"shortcuts", "shot", "pin", "frame", "clip", "menubar", "record", "triggerSkip"})
        EXPECT_TRUE(stored.contains(key)) << key;
    EXPECT_EQ(eval(w, "return document.querySelector('.error-line') === null;"), true);
}

TEST_F(SettingsWindow, ARecordedShortcutIsSavedAndWorksAsAGlobalShortcut) {
    HostWindow* w = open_settings("translate");
    ASSERT_NE(w, nullptr);
    const std::string key_button = ".key-row[data-action=\"input\"] .key";
    ASSERT_TRUE(page_true(w, "document.querySelector('.key-row[data-action=\"input\"] .key')"));

    // A real click starts recording; the window has the keyboard focus from then on.
    ASSERT_TRUE(click(w, key_button));
    ASSERT_TRUE(page_true(w, "document.querySelector('.key-row[data-action=\"input\"] .key.recording')"))
        << "recording did not start";
    activate(w);
    ASSERT_EQ(xdotool("key --clearmodifiers ctrl+alt+k"), 0);
    ASSERT_TRUE(page_true(w, "document.querySelector('.key-row[data-action=\"input\"] .key').textContent.trim() === "
                             "'Ctrl+Alt+K'"))
        << eval(w, "return document.querySelector('.key-row[data-action=\"input\"]').textContent;").dump();

    Json stored = stored_settings();
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["shortcuts"]["input"], "Ctrl+Alt+K");

    // The logo key is read as Super, and written and shown by its Linux name.
    ASSERT_TRUE(click(w, ".key-row[data-action=\"capture\"] .key"));
    ASSERT_TRUE(page_true(w, "document.querySelector('.key-row[data-action=\"capture\"] .key.recording')"));
    activate(w);
    ASSERT_EQ(xdotool("key --clearmodifiers super+alt+j"), 0);
    EXPECT_TRUE(page_true(w, "document.querySelector('.key-row[data-action=\"capture\"] .key').textContent.trim() === "
                             "'Alt+Super+J'"))
        << eval(w, "return document.querySelector('.key-row[data-action=\"capture\"]').textContent;").dump();
    EXPECT_EQ(stored_settings()["shortcuts"]["capture"], "Alt+Super+J");

    // The core registered the new set: the combination now opens the look-up input from anywhere.
    ASSERT_EQ(s_app->host().find("input"), nullptr);
    ASSERT_EQ(xdotool("key --clearmodifiers ctrl+alt+k"), 0);
    EXPECT_TRUE(pump_until([] { return s_app->host().find("input") != nullptr; }, std::chrono::seconds(10)))
        << "the new shortcut did not run its action";
}

// One change on each page that has settings, made the way a user makes it: switches and choice boxes by a real
// click, lists by choosing an entry.
struct PageChange {
    const char* page;
    const char* tab; // a tab to choose first, or nullptr
    const char* selector;
    const char* choose; // the list entry to choose, or nullptr for a click
    const char* pointer; // where the change lands in the stored record
    const char* stored;  // the stored value as JSON
};

const PageChange kPageChanges[] = {
    {"general", nullptr, "[data-field=\"uiLang\"]", "en", "/uiLang", "\"en\""},
    {"translate", nullptr, "[data-trigger=\"auto\"]", nullptr, "/trigger", "\"auto\""},
    {"shot", nullptr, "[data-field=\"shot.cursor\"]", nullptr, "/shot/cursor", "true"},
    {"shot", "save", "[data-field=\"shot.format\"]", "jpg", "/shot/format", "\"jpg\""},
    {"annot", nullptr, "[data-field=\"shot.keys.arrow\"]", "5", "/shot/keys/pen", "\"4\""},
    {"pin", nullptr, "[data-field=\"pin.thisSpace\"]", nullptr, "/pin/thisSpace", "true"},
    {"color", nullptr, "[data-field=\"shot.colorFormat\"]", "rgb", "/shot/colorFormat", "\"rgb\""},
    {"record", nullptr, "[data-field=\"record.mic\"]", nullptr, "/record/mic", "true"},
    {"audio", nullptr, "[data-field=\"record.audioSource\"]", "both", "/record/audioSource", "\"both\""},
    {"clip", nullptr, "[data-field=\"clip.maxItems\"]", "1000", "/clip/maxItems", "1000"},
    {"menubar", nullptr, "[data-field=\"menubar.hideSelf\"]", nullptr, "/menubar/hideSelf", "true"},
};

TEST_F(SettingsWindow, AChangeOnEachPageLandsInSettingsJson) {
    HostWindow* w = open_settings("general");
    ASSERT_NE(w, nullptr);
    for (const PageChange& c : kPageChanges) {
        SCOPED_TRACE(std::string(c.page) + " " + c.selector);
        // The core's own way to a page, as the tray menu and open_settings use it.
        open_settings_page(*s_app, c.page);
        ASSERT_TRUE(page_true(w, std::string("document.querySelector('.page-") + c.page + "')"));
        if (c.tab) {
            ASSERT_TRUE(click(w, std::string("[data-tab=\"") + c.tab + "\"]"));
        }
        ASSERT_TRUE(page_true(w, "document.querySelector(" + Json(std::string(c.selector)).dump() + ")"));
        if (c.choose) {
            eval(w, "const s = document.querySelector(" + Json(std::string(c.selector)).dump() + "); s.value = " +
                        Json(std::string(c.choose)).dump() + "; s.dispatchEvent(new Event('change')); return true;");
        } else {
            ASSERT_TRUE(click(w, c.selector));
        }
        const Json want = Json::parse(c.stored);
        const Json::json_pointer at(c.pointer);
        EXPECT_TRUE(pump_until(
            [&] {
                Json stored = stored_settings();
                return stored.is_object() && stored.contains(at) && stored[at] == want;
            },
            std::chrono::seconds(10)))
            << "settings.json holds " << stored_settings().value(at, Json()).dump();
        EXPECT_EQ(eval(w, "return document.querySelector('.error-line') === null;"), true);
    }
    // The icon comes back, and the language returns to its default for the tests that follow.
    ASSERT_TRUE(click(w, "[data-field=\"menubar.hideSelf\"]"));
    open_settings_page(*s_app, "general");
    ASSERT_TRUE(page_true(w, "document.querySelector('.page-general')"));
    eval(w, "const s = document.querySelector('[data-field=\"uiLang\"]'); s.value = 'auto';"
            "s.dispatchEvent(new Event('change')); return true;");
    pump_for(std::chrono::milliseconds(300));
}

TEST_F(SettingsWindow, ThemeFollowsTheDesktopsDarkPreferenceLive) {
    HostWindow* w = open_settings("general");
    ASSERT_NE(w, nullptr);
    const std::string bg = "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()";
    ASSERT_TRUE(page_true(w, bg + " === '#f6f7fb'"));
    // A listener proves the change arrives while the page is open, without a reload.
    ASSERT_EQ(eval(w, "window.__schemes = []; matchMedia('(prefers-color-scheme: dark)')"
                      ".addEventListener('change', (e) => window.__schemes.push(e.matches)); return true;"),
              true);
    set_dark(true);
    EXPECT_TRUE(page_true(w, "matchMedia('(prefers-color-scheme: dark)').matches && " + bg + " === '#17181f'"))
        << "the page did not turn dark";
    EXPECT_EQ(eval(w, "return window.__schemes;"), Json::parse("[true]"));
    set_dark(false);
    EXPECT_TRUE(page_true(w, bg + " === '#f6f7fb'"));
}

TEST_F(SettingsWindow, GeneralPageScreenshotsInThreeLanguagesLightAndDark) {
    HostWindow* w = open_settings("general");
    ASSERT_NE(w, nullptr);
    struct Lang {
        const char* setting;
        const char* name;
        const char* title; // the General page's title in that language
    };
    const Lang langs[] = {{"zh-CN", "zh-CN", "通用"}, {"en", "en", "General"}, {"ja", "ja", "一般"}};
    for (const Lang& lang : langs) {
        // Chosen through the page's own language list, so the change goes through the save.
        eval(w, std::string("const s = document.querySelector('[data-field=\"uiLang\"]'); s.value = '") + lang.setting +
                    "'; s.dispatchEvent(new Event('change')); return true;");
        ASSERT_TRUE(page_true(w, std::string("document.documentElement.lang === '") + lang.name +
                                     "' && document.querySelector('h1.title').textContent === '" + lang.title + "'"))
            << lang.name;
        for (bool dark : {false, true}) {
            set_dark(dark);
            const std::string bg = dark ? "#17181f" : "#f6f7fb";
            ASSERT_TRUE(page_true(w, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim() === '" +
                                         bg + "'"));
            // The page's pixels, not just its style: wait until the main column shows the palette's background.
            const std::uint32_t want = dark ? 0x17181f : 0xf6f7fb;
            ScreenRect r = window_rect(w);
            e2e::Screen shot;
            bool painted = pump_until(
                [&] {
                    shot = crop(grab_screen(), r);
                    return shot.width > 0 && pixel(shot, shot.width - 24, shot.height - 4) == want;
                },
                std::chrono::seconds(10));
            pump_for(std::chrono::milliseconds(300));
            shot = crop(grab_screen(), r);
            std::string path = artifacts_dir() + "/settings-general-" + lang.name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(save_png(shot, path)) << path;
            EXPECT_TRUE(painted) << "the window never showed the " << (dark ? "dark" : "light") << " background in "
                                 << lang.name;
        }
        set_dark(false);
    }
    // Back to the default so other tests start from it.
    eval(w, "const s = document.querySelector('[data-field=\"uiLang\"]'); s.value = 'auto';"
            "s.dispatchEvent(new Event('change')); return true;");
    pump_for(std::chrono::milliseconds(300));
}

// Another program holds Ctrl+Alt+M. While a row records, the window holds the whole keyboard, so the press
// reaches the page (it used to run the other program's grab and the row waited on), and the row says the
// combination is taken. Escape, a save and the window going away each give the keyboard back.
TEST_F(SettingsWindow, ACombinationGrabbedByAnotherProgramReachesTheRecorderAndIsReportedTaken) {
    ForeignGrab other("ctrl+alt+m");
    HostWindow* w = open_settings("translate");
    ASSERT_NE(w, nullptr);
    const std::string row = ".key-row[data-action=\"input\"]";
    ASSERT_TRUE(page_true(w, "document.querySelector('" + row + " .key')"));
    const std::string before = stored_settings()["shortcuts"]["input"].get<std::string>();

    // Escape ends the recording and the grab.
    ASSERT_TRUE(click(w, row + " .key"));
    ASSERT_TRUE(page_true(w, "document.querySelector('" + row + " .key.recording')"));
    EXPECT_TRUE(pump_until([] { return keyboard_grabbed(); }, std::chrono::seconds(5)));
    activate(w);
    ASSERT_EQ(xdotool("key --clearmodifiers Escape"), 0);
    ASSERT_TRUE(page_true(w, "!document.querySelector('" + row + " .key.recording')"));
    EXPECT_TRUE(pump_until([] { return !keyboard_grabbed(); }, std::chrono::seconds(5)));

    ASSERT_TRUE(click(w, row + " .key"));
    ASSERT_TRUE(page_true(w, "document.querySelector('" + row + " .key.recording')"));
    activate(w);
    ASSERT_EQ(xdotool("key --clearmodifiers ctrl+alt+m"), 0);
    const std::string taken = native_text(s_app->settings()->current_ui_language(), "settings.keyError.taken");
    EXPECT_TRUE(page_true(w, "document.querySelector('" + row + "').textContent.includes(" + Json(taken).dump() + ")"))
        << eval(w, "return document.querySelector('" + row + "').textContent;").dump();
    EXPECT_EQ(stored_settings()["shortcuts"]["input"], before);
    EXPECT_TRUE(pump_until([] { return !keyboard_grabbed(); }, std::chrono::seconds(5)));

    // The window going away mid-recording leaves no grab behind.
    ASSERT_TRUE(click(w, row + " .key"));
    ASSERT_TRUE(page_true(w, "document.querySelector('" + row + " .key.recording')"));
    EXPECT_TRUE(pump_until([] { return keyboard_grabbed(); }, std::chrono::seconds(5)));
    s_app->host().destroy("settings");
    EXPECT_TRUE(pump_until([] { return !keyboard_grabbed(); }, std::chrono::seconds(5)));
}
