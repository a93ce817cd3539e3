// alert/confirm of a page in the real settings window: a native modal dialog on that window, titled like it,
// with the buttons in the UI language; the page gets true only for OK.
#include "e2e/harness.h"

#include "lib/setup.h"
#include "texts/texts.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

// Last: the X11 headers define macros (None, Bool) that clash with the headers above.
#include <gdk/gdkx.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

GtkMessageDialog* shown_message_dialog() {
    GList* all = gtk_window_list_toplevels();
    GtkMessageDialog* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_MESSAGE_DIALOG(l->data);
    g_list_free(all);
    return found;
}

std::string button_label(GtkMessageDialog* d, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
    return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

void activate(GtkWindow* w) {
    gtk_window_present(w);
    auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w)));
    xdotool({"windowactivate", "--sync", std::to_string(xid)});
    pump_for(100ms);
}

class PageDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void TearDown() override {
        if (app)
            for (const auto& l : app->host().labels()) app->host().destroy(l);
        pump_for(100ms);
        app.reset();
    }

    HostWindow* start_settings(const std::string& stored) {
        fresh_xdg_dirs("dialogs");
        fs::create_directories(app_data_dir());
        std::ofstream(app_data_dir() / "settings.json") << stored;
        app = std::make_unique<Application>(*s_context, platform());
        EXPECT_TRUE(app->install_commands());
        EXPECT_TRUE(setup(*app, {"--autostart"}));
        open_window(*app, WindowKind::Settings, std::string("general"));
        HostWindow* w = nullptr;
        pump_until([&] { return (w = app->host().find("settings")) != nullptr; });
        if (!w || !wait_page(w->web_view(), "document.querySelector('.reset-all button:not([disabled])')"))
            return nullptr;
        return w;
    }

    // A real click on the element's centre.
    void click(HostWindow* w, const std::string& selector) {
        activate(w->gtk_window());
        Json at = eval_async(w->web_view(), "const e = document.querySelector(" + Json(selector).dump() +
                                                "); e.scrollIntoView({block: 'center'});"
                                                "const b = e.getBoundingClientRect(); return {x: b.x + b.width / 2, y: b.y + b.height / 2};");
        ASSERT_TRUE(at.is_object()) << at.dump();
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->web_view())), &ox, &oy);
        click_at(ox + static_cast<int>(at["x"].get<double>()), oy + static_cast<int>(at["y"].get<double>()));
    }

    Json stored_ui_lang() {
        Json store = Json::parse(read_file(app_data_dir() / "settings.json"), nullptr, false);
        return store.is_object() && store["settings"].is_object() ? store["settings"]["uiLang"] : Json();
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
};

} // namespace

TEST_F(PageDialogs, ResetAllAsksWithANativeDialogOnTheWindowAndOnlyOkConfirms) {
    HostWindow* w = start_settings(R"({"settings":{"uiLang":"ja"}})");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(stored_ui_lang(), "ja");

    struct Case {
        const char* answer; // the key pressed in the dialog
        Json ui_lang_after;
    };
    // Escape dismisses (false: nothing is reset); Return takes the default, OK (true: the defaults are saved).
    const Case cases[] = {{"Escape", "ja"}, {"Return", "auto"}};
    for (const auto& c : cases) {
        click(w, ".reset-all button");
        GtkMessageDialog* d = nullptr;
        ASSERT_TRUE(pump_until([&] { return (d = shown_message_dialog()) != nullptr; }, 10s))
            << "no native dialog for " << c.answer;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), gtk_window_get_title(w->gtk_window()));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), w->gtk_window());
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
        EXPECT_EQ(button_label(d, GTK_RESPONSE_OK), "OK");
        EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "キャンセル");
        gchar* text = nullptr;
        g_object_get(d, "text", &text, nullptr);
        EXPECT_STREQ(text, native_text("ja", "settings.resetAllConfirm").c_str());
        g_free(text);

        activate(GTK_WINDOW(d));
        xdotool({"key", c.answer});
        ASSERT_TRUE(pump_until([&] { return shown_message_dialog() == nullptr; }, 10s)) << c.answer;
        EXPECT_TRUE(pump_until([&] { return stored_ui_lang() == c.ui_lang_after; }, 10s))
            << c.answer << ": uiLang " << stored_ui_lang().dump();
        pump_for(300ms);
        EXPECT_EQ(stored_ui_lang(), c.ui_lang_after) << c.answer;
    }
}

// The page's window goes away while its dialog is open: the dialog goes with it and nothing is left hanging.
TEST_F(PageDialogs, ClosingTheWindowWithAnOpenDialogTakesTheDialogAlong) {
    HostWindow* w = start_settings(R"({"settings":{"uiLang":"en"}})");
    ASSERT_NE(w, nullptr);
    webkit_web_view_evaluate_javascript(w->web_view(), "setTimeout(() => alert('hello'), 0)", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    GtkMessageDialog* d = nullptr;
    ASSERT_TRUE(pump_until([&] { return (d = shown_message_dialog()) != nullptr; }, 10s));
    EXPECT_EQ(button_label(d, GTK_RESPONSE_OK), "OK");
    EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL), nullptr);
    app->host().destroy("settings");
    EXPECT_TRUE(pump_until([&] { return shown_message_dialog() == nullptr && !app->host().find("settings"); }, 10s));
    // The web process is free again: a new window's page answers.
    open_window(*app, WindowKind::Settings, std::string("general"));
    HostWindow* again = nullptr;
    ASSERT_TRUE(pump_until([&] { return (again = app->host().find("settings")) != nullptr; }));
    EXPECT_TRUE(wait_page(again->web_view(), "document.querySelector('.reset-all button')"));
}

// A failing button shows the page's own words, never the core's text; the save-folder row names the default
// folder and offers no chooser while the core has no folder commands.
TEST_F(PageDialogs, FailuresShowThePagesOwnWordsInTheRealWindow) {
    HostWindow* w = start_settings(R"({"settings":{"uiLang":"en"}})");
    ASSERT_NE(w, nullptr);
    // A window whose command the core does not have yet: the dispatcher's "Command … not found" must not show.
    if (app->commands().find("open_feedback") == nullptr) {
        click(w, "nav .feedback");
        Json line;
        ASSERT_TRUE(pump_until([&] {
            line = eval_async(w->web_view(), "const e = document.querySelector('.error-line'); return e && e.textContent;");
            return line.is_string();
        }, 10s));
        EXPECT_EQ(line, native_text("en", "settings.openFailed"));
    }

    if (app->commands().find("default_save_dir") == nullptr) {
        eval_async(w->web_view(), "document.querySelector('nav .nav[data-page=\"shot\"]').click(); return 0;");
        ASSERT_TRUE(wait_page(w->web_view(), "document.querySelector('[data-tab=\"save\"]')"));
        click(w, "[data-tab=\"save\"]");
        ASSERT_TRUE(wait_page(w->web_view(), "document.querySelector('[data-action=\"dir-pick\"]')"));
        EXPECT_EQ(eval_async(w->web_view(), "return document.querySelector('.path').textContent.trim();"),
                  native_text("en", "settings.shot.dirDefault"));
        EXPECT_EQ(eval_async(w->web_view(), "return document.querySelector('[data-action=\"dir-pick\"]').disabled;"), true);
    }
    Json html = eval_async(w->web_view(), "return document.body.innerText;");
    ASSERT_TRUE(html.is_string());
    EXPECT_EQ(html.get<std::string>().find("not found"), std::string::npos);
    EXPECT_EQ(html.get<std::string>().find("{\""), std::string::npos);
}

// With "System default" the window title (the core) and the page (WebKit) speak one language, also where the
// locale variables disagree or the C library lacks the locale (none of these is generated on the test
// machine).
// Changing the environment while GTK and WebKit threads run can crash the process, so each language setting
// is its own run of this test with its environment given at start (tests/CMakeLists.txt): LANGUAGE=ja with
// LANG=en_US, LANG=ja_JP with LC_MESSAGES=en_US, LANG=zh_TW alone. KR_EXPECT_UI_LANG names the language the
// window title and the page must both show.
TEST_F(PageDialogs, SystemDefaultLanguageIsOneLanguageForTitleAndPage) {
    const char* expected = std::getenv("KR_EXPECT_UI_LANG");
    if (!expected) GTEST_SKIP() << "runs with a language environment of its own";
    HostWindow* w = start_settings(R"({"settings":{"uiLang":"auto"}})");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w->gtk_window()), native_text(expected, "window.settings").c_str());
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('h1.title') && document.querySelector('h1.title').textContent.trim() === " +
                                              Json(native_text(expected, "settings.page.general")).dump()))
        << "the page shows "
        << eval_async(w->web_view(), "return document.querySelector('h1.title').textContent.trim();").dump();
}

// Desktop text at 125 %: the settings window opens larger by as much (the work area of the test screen is
// 1920×1080, so nothing caps it).
TEST_F(PageDialogs, SettingsWindowOpensAtASizeThatFollowsTheTextScale) {
    GtkSettings* gs = gtk_settings_get_default();
    int before = 0;
    g_object_get(gs, "gtk-xft-dpi", &before, nullptr);
    g_object_set(gs, "gtk-xft-dpi", 120 * 1024, nullptr);
    HostWindow* w = start_settings(R"({"settings":{"uiLang":"en"}})");
    g_object_set(gs, "gtk-xft-dpi", before, nullptr);
    ASSERT_NE(w, nullptr);
    int width = 0, height = 0;
    gtk_window_get_default_size(w->gtk_window(), &width, &height);
    EXPECT_EQ(width, 950);
    EXPECT_EQ(height, 775);
}

// The settings window as a keyboard user and a maximised window meet it: the page list is one tab stop moved by
// Down, the new page starts at its top, the column stays readable, and Japanese tutorial key lines stay inside
// their cards.
TEST_F(PageDialogs, MaximisedWindowKeyboardPageListAndJapaneseTutorial) {
    HostWindow* w = start_settings(R"({"settings":{"uiLang":"ja"}})");
    ASSERT_NE(w, nullptr);
    gtk_window_maximize(w->gtk_window());
    ASSERT_TRUE(pump_until([&] {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
        return gw && gdk_window_get_width(gw) > 1500;
    }, 10s));
    ASSERT_TRUE(wait_page(w->web_view(), "window.innerWidth > 1500"));
    Json box = eval_async(w->web_view(), "const c = document.querySelector('.content').getBoundingClientRect();"
                                         "const m = document.querySelector('.main').getBoundingClientRect();"
                                         "return {width: c.width, left: c.left - m.left, right: m.right - c.right};");
    ASSERT_TRUE(box.is_object()) << box.dump();
    EXPECT_LE(box["width"].get<double>(), 760.5);
    EXPECT_NEAR(box["left"].get<double>(), box["right"].get<double>(), 20.0) << box.dump();

    // Real keys: focus the current page's entry, then Down.
    eval_async(w->web_view(), "document.querySelector('.main').scrollTop = 400; "
                              "document.querySelector('nav .nav.current').focus(); return 0;");
    activate(w->gtk_window());
    eval_async(w->web_view(), "document.querySelector('nav .nav.current').focus(); return 0;");
    xdotool({"key", "Down"});
    EXPECT_TRUE(wait_page(w->web_view(), "document.querySelector('nav .nav.current') !== document.querySelector('nav .nav[data-page]') && "
                                         "document.activeElement === document.querySelector('nav .nav.current')"));
    EXPECT_EQ(eval_async(w->web_view(), "return document.querySelectorAll('nav .nav[data-page][tabindex=\"0\"]').length;"), 1);
    EXPECT_EQ(eval_async(w->web_view(), "return document.querySelector('.main').scrollTop;"), 0);
    // The keyboard focus ring and native controls take the brand colour.
    Json colours = eval_async(w->web_view(),
                              "const probe = document.createElement('i'); probe.style.color = 'var(--brand)';"
                              "document.querySelector('.settings-view').append(probe);"
                              "const brand = getComputedStyle(probe).color; probe.remove();"
                              "const f = getComputedStyle(document.activeElement);"
                              "return {brand, outline: f.outlineColor, style: f.outlineStyle,"
                              " accent: getComputedStyle(document.querySelector('.settings-view')).accentColor};");
    ASSERT_TRUE(colours.is_object()) << colours.dump();
    EXPECT_EQ(colours["outline"], colours["brand"]) << colours.dump();
    EXPECT_EQ(colours["style"], "solid") << colours.dump();
    EXPECT_EQ(colours["accent"], colours["brand"]) << colours.dump();

    eval_async(w->web_view(), "document.querySelector('nav .nav[data-page=\"tutorial\"]').click(); return 0;");
    gtk_window_unmaximize(w->gtk_window());
    gtk_window_resize(w->gtk_window(), 640, 600);
    // Large desktop text, as the window's first size allows for: the page at 160 %.
    webkit_web_view_set_zoom_level(w->web_view(), 1.6);
    ASSERT_TRUE(wait_page(w->web_view(), "window.innerWidth < 500 && document.querySelector('.tutorial-card .pair')"));
    Json overflow = eval_async(w->web_view(),
                               "return [...document.querySelectorAll('.tutorial-card')].filter(card => "
                               "[...card.querySelectorAll('.pair')].some(p => p.getBoundingClientRect().right > "
                               "card.getBoundingClientRect().right + 0.5)).map(c => c.dataset.feature);");
    EXPECT_EQ(overflow, Json::array()) << "key lines run out of these cards";
}
