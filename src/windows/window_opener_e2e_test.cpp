// The window opener with real windows on the test desktop.
#include "windows/window_opener.h"

#include "actions/action_targets.h"
#include "actions/run_action.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "shortcuts/testing/settings_fixture.h"
#include "texts/texts.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <cstdlib>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh Application with English settings, while the context is shared by the
// suite. The tests run on the GTK main thread, so windows, pages and posted steps make progress
// only while a pump helper runs the main loop.
class Opener : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        Settings s = build_default_settings(Capabilities{});
        s.ui_lang = "en";
        settings = &fakes::attach_settings(*app, s);
        // Puts the cursor at a known point, since the input box is placed on the cursor's display.
        ASSERT_EQ(std::system("xdotool mousemove 100 100"), 0);
    }
    void TearDown() override {
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        // Lets work queued by the destroyed windows run while the application still exists; the
        // window event handlers hold a reference to it.
        pump_for(50ms);
        app.reset();
    }

    // Opens a window and waits until it is mapped, not just known to the host, because the size,
    // hint and frame checks need a real X window. A timeout is not reported here: the result is
    // then what the last lookup gave, null when there is no window.
    HostWindow* open(WindowKind kind, std::optional<std::string> page = std::nullopt) {
        std::string label(window_kind_info(kind).label);
        open_window(*app, kind, std::move(page));
        HostWindow* w = nullptr;
        pump_until([&] {
            w = app->host().find(label);
            return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
        });
        return w;
    }

    static std::string uri(HostWindow* w) { return webkit_web_view_get_uri(w->web_view()); }

    // The frame's top-left corner, where the window manager put it.
    static GdkRectangle frame_of(HostWindow* w) {
        GdkRectangle r{};
        pump_for(100ms); // let the window manager finish placing it
        // The extents include the window manager's title bar and borders, which
        // gtk_window_get_size leaves out.
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &r);
        return r;
    }

    static inline AppContext* s_context = nullptr;
    // Replaces the current settings with a copy in another language. Windows built afterwards take
    // their title from it.
    void set_ui_lang(const char* lang) {
        Settings s = settings->clone_settings();
        s.ui_lang = lang;
        settings->replace(s, {});
    }

    std::unique_ptr<Application> app;
    // Not owned: it points at the state that SetUp attached to this test's application.
    SettingsState* settings = nullptr;
};

// Reads the size limits from the X server, as the window manager sees them. The window must be
// realised, or it has no GDK window to ask. The flags in the result tell which fields were set.
XSizeHints normal_hints(HostWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied);
    return hints;
}

} // namespace

TEST_F(Opener, EachKindOpensWithItsPageTitleSizeAndLimits) {
    for (int i = 0; i < kWindowKindCount; ++i) {
        auto kind = WindowKind(i);
        const auto& info = window_kind_info(kind);
        std::string label(info.label);
        HostWindow* w = open(kind);
        ASSERT_NE(w, nullptr) << label;
        // The settings window has a page of its own; every other kind shares index.html.
        const std::string page = kind == WindowKind::Settings ? "settings.html" : "index.html";
        EXPECT_EQ(uri(w), "app://localhost/" + page + "?view=" + label);
        EXPECT_EQ(std::string(gtk_window_get_title(w->gtk_window())), native_text("en", "window." + label));
        int width = 0, height = 0;
        gtk_window_get_size(w->gtk_window(), &width, &height);
        // The settings window matches its table size only at a text scale of 1.0 and with a work
        // area at least that large.
        EXPECT_EQ(width, info.width) << label;
        EXPECT_EQ(height, info.height) << label;
        EXPECT_EQ(bool(gtk_window_get_resizable(w->gtk_window())), info.resizable) << label;
        XSizeHints hints = normal_hints(w);
        // A zero minimum means that build set no limit, so there is nothing to compare.
        if (info.min_width) {
            EXPECT_TRUE(hints.flags & PMinSize) << label;
            EXPECT_EQ(hints.min_width, info.min_width) << label;
            EXPECT_EQ(hints.min_height, info.min_height) << label;
        }
        // The input box is placed from the cursor's display instead of being centred by the host,
        // and has a test of its own.
        if (kind != WindowKind::Input) {
            // Centred on the 1920 x 1080 screen (the window manager's frame adds a few pixels).
            GdkRectangle f = frame_of(w);
            EXPECT_NEAR(f.x + f.width / 2.0, 960, 8) << label;
            EXPECT_NEAR(f.y + f.height / 2.0, 540, 16) << label;
        }
        app->host().destroy(label);
        pump_for(30ms);
    }
}

TEST_F(Opener, TheTitleFollowsTheUiLanguageOfTheCurrentSettings) {
    // Set before the window opens, because the title is chosen while it is built.
    set_ui_lang("ja");
    HostWindow* w = open(WindowKind::Pins);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(gtk_window_get_title(w->gtk_window())), native_text("ja", "window.pins"));
}

TEST_F(Opener, ASecondOpenBuildsNothingBringsTheWindowBackAndSendsRefocus) {
    HostWindow* w = open(WindowKind::Settings, "general");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_page(w->web_view(), "window.__KR__"));
    // Registers the page as a listener for the event, then wraps the page's emit so that each
    // event is noted in __got and still passed on. This has to be in place before the second open,
    // or its event would be missed.
    ASSERT_EQ(eval_async(w->web_view(), R"(
        window.__got = [];
        JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event: 'window:refocus'}}));
        const orig = window.__KR__.emit.bind(window.__KR__);
        window.__KR__.emit = (n, p) => { window.__got.push([n, p]); orig(n, p); };
        return true;)"),
              true);
    std::string title = gtk_window_get_title(w->gtk_window());
    gtk_window_iconify(w->gtk_window());
    pump_for(200ms);
    set_ui_lang("ja"); // a new language does not re-title an existing window here

    // Asks for another page than the first open did, so the address checked below shows whether
    // the page was used.
    open_window(*app, WindowKind::Settings, std::string("menubar"));
    ASSERT_TRUE(pump_until([&] {
        Json got = eval_async(w->web_view(), "return window.__got;");
        return got.is_array() && !got.empty();
    }));
    // The whole list is compared: exactly one event, with a null payload. No "settings:page" is
    // expected, since that comes from open_settings_page and not from open_window.
    EXPECT_EQ(eval_async(w->web_view(), "return window.__got;"),
              Json::parse(R"([["window:refocus", null]])"));
    // The same pointer and a single label together show that no second window was built or swapped
    // in.
    EXPECT_EQ(app->host().find("settings"), w);
    EXPECT_EQ(app->host().labels().size(), 1u);
    EXPECT_EQ(std::string(gtk_window_get_title(w->gtk_window())), title);
    EXPECT_EQ(uri(w), "app://localhost/settings.html?view=settings&page=general")
        << "the page of a reopen is ignored";
    ASSERT_TRUE(pump_until(
        [&] {
            // The state changes only after the window manager has answered, so it is polled rather
            // than read once.
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
            return !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        },
        20s))
        << "un-minimised";
    EXPECT_TRUE(gtk_window_is_active(w->gtk_window()) ||
                pump_until([&] { return gtk_window_is_active(w->gtk_window()); }, 20s))
        << "focused";
}

TEST_F(Opener, OnlyAnAlphanumericPageReachesANewWindowsAddress) {
    const struct {
        std::optional<std::string> page;
        const char* address;
    } rows[] = {
        {"menubar", "app://localhost/settings.html?view=settings&page=menubar"},
        {"a-b", "app://localhost/settings.html?view=settings"},
        {"a/b", "app://localhost/settings.html?view=settings"},
        {"", "app://localhost/settings.html?view=settings&page="},
        {std::nullopt, "app://localhost/settings.html?view=settings"},
    };
    for (const auto& r : rows) {
        HostWindow* w = open(WindowKind::Settings, r.page);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(uri(w), r.address);
        // Without this the next row would bring the same window back with its old address, and its
        // page would be ignored.
        app->host().destroy("settings");
        pump_for(30ms);
    }
}

TEST_F(Opener, TheInputBoxIsCentredOnTheCursorsDisplay) {
    HostWindow* w = open(WindowKind::Input);
    ASSERT_NE(w, nullptr);
    GdkRectangle f = frame_of(w);
    // The frame's corner, not the content's, lands on the target, so the match is exact: (1920 -
    // 440) / 2 = 740 across and (1080 - 140) / 2 = 470 down.
    EXPECT_EQ(f.x, (1920 - 440) / 2);
    EXPECT_EQ(f.y, (1080 - 140) / 2);
    EXPECT_FALSE(gtk_window_get_resizable(w->gtk_window()));
}

TEST_F(Opener, TheInputAndPinsActionsOpenTheirWindows) {
    run_action(*app, ShortcutAction::Input);
    run_action(*app, ShortcutAction::Pins);
    EXPECT_TRUE(pump_until([&] { return app->host().find("input") && app->host().find("pins"); }));
}

TEST_F(Opener, OpeningFromAWorkerThreadBuildsOnTheMainThread) {
    // After the join the call has returned and its step is queued. The main loop has not run
    // since, so the check for no window does not depend on timing.
    std::thread([&] { open_window(*app, WindowKind::Feedback, std::nullopt); }).join();
    EXPECT_EQ(app->host().find("feedback"), nullptr) << "nothing is built before the main loop runs";
    EXPECT_TRUE(pump_until([&] { return app->host().find("feedback") != nullptr; }));
}

TEST_F(Opener, TheConvertWindowTellsTheConverterWhenItIsDestroyed) {
    std::vector<WindowEvent> seen;
    // The handler is looked up at each event, so the one set here is used by the window opened
    // next.
    app->action_targets().on_convert_window_event = [&](Application&, WindowEvent e) { seen.push_back(e); };
    ASSERT_NE(open(WindowKind::Convert), nullptr);
    app->host().destroy("convert");
    pump_for(50ms);
    ASSERT_FALSE(seen.empty());
    // Only the last event is compared, because others may come before it.
    EXPECT_EQ(seen.back(), WindowEvent::Destroyed);
}
