// The look-up panel's page end to end: the real Application with its real panel window, the loopback stand-in
// of the service for the word lists, the cloud translation and the sign-in, and the real translation bridge of
// the build (Apertium, en → es) for on-device translation. Payloads come from the core's own show.
#include "account/app_account.h"
#include "account/secret.h"
#include "account/test_store.h"
#include "actions/action_targets.h"
#include "e2e/harness.h"
#include "lib/setup.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel.h"
#include "lookup/panel_layout.h"
#include "platform/linux/libraries.h"
#include "support/service_stub.h"
#include "testing/fake_system.h"
#include "testing/x_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Last: the X11 headers define macros (None, Bool) that clash with the headers above.
#include <gdk/gdkx.h>

using namespace kr;
using namespace kr::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kPassword = "secret-1";

// Builds one entry of the English list. The brief is the translation up to its first line break:
// "你好\n喂" gives "你好". A translation without a break is taken whole, since find then returns npos
// and substr runs to the end.
Json english(int id, const std::string& word, const std::string& translation, Json exchange = Json::array()) {
    return Json{{"id", id},
                {"word", word},
                {"pos", "v."},
                {"ipaUk", "rʌn"},
                {"ipaUs", "rʌn"},
                {"translation", translation},
                {"brief", translation.substr(0, translation.find('\n'))},
                {"exchange", std::move(exchange)},
                {"aid", Json{{"examples", Json::array({Json{{"en", "Run fast."}, {"zh", "快跑。"}}})}}},
                {"starred", false}};
}

// An 8 x 8 PNG, as a word picture of the service.
std::string tiny_png() {
    kr::e2e::Screen s;
    s.width = s.height = 8;
    // Four bytes per pixel, so 8 * 8 * 4 = 256 bytes, each set to 200.
    s.rgba.assign(8 * 8 * 4, 200);
    const fs::path path = fs::temp_directory_path() / ("lookup-tiny-" + std::to_string(::getpid()) + ".png");
    // A failed write gives an empty string. The hello test then reports it, because the served
    // picture never reaches a natural width of 8.
    if (!save_png(s, path.string()))
        return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return bytes;
}

// Saves the panel's pixels as <name>.png in the artifacts folder.
void shoot(HostWindow* w, const std::string& name) {
    // EXPECT only records a failed shot, so the tests that take a series of pictures go on with
    // the rest.
    EXPECT_TRUE(save_view_shot(w->web_view(), name)) << name;
}

class LookupPage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* work = std::getenv("KR_TEST_WORKDIR");
        // An empty KR_TEST_WORKDIR counts as unset, and the system's temporary folder is used
        // instead.
        s_data = fs::path(work && *work ? work : fs::temp_directory_path().string()) /
                 ("lookup-page-" + std::to_string(::getpid()));
        // Process ids come round again, so a folder left by an earlier run under the same id is
        // emptied first.
        fs::remove_all(s_data);
        fs::create_directories(s_data);
        ::setenv("XDG_DATA_HOME", s_data.c_str(), 1);
        // The service base is read once per process: the stand-in is up before anything reads it.
        s_stub = new test_support::ServiceStub();
        ::setenv("KR_DESKTOP_API", s_stub->api_base().c_str(), 1);
        s_stub->add_user(kEmail, kPassword, Json{{"id", 7}, {"email", kEmail}, {"nickname", "Ann"}});
        // Two meanings on two lines. The id 1 comes back in the star request that the first test
        // checks.
        Json hello = english(1, "hello", "你好\n喂");
        hello["image"] = Json{{"path", "/files/hello.png"}};
        s_stub->put_word("vocab", "hello", hello);
        // The bytes are registered as /hello.png and the entry above names /files/hello.png; keep
        // the two in step.
        s_stub->put_file("/hello.png", test_support::HttpReply{.body = tiny_png(), .content_type = "image/png"});
        // The key is the selected form and the entry is the base word. The exchange item that
        // names "running" with kind "i" is what the card turns into "Running is the present
        // participle of run".
        s_stub->put_word("vocab", "Running", english(2, "run", "跑", Json::array({Json{{"word", "running"}, {"kind", "i"}}})));
        // Six meanings, one per line. The card test expects "2 more", so four are shown and two
        // are folded away.
        Json lots = english(3, "lots", "一\n二\n三\n四\n五\n六");
        // No file is registered under this name, so the picture fails to load and the card has to
        // drop it.
        lots["image"] = Json{{"path", "/files/missing.png"}};
        s_stub->put_word("vocab", "lots", lots);
        // The last argument delays the answer by 1500 ms, which lets the later pick of "second"
        // overtake this one.
        s_stub->put_word("vocab", "first", english(4, "first", "第一"), false, 1500);
        s_stub->put_word("vocab", "second", english(5, "second", "第二"));
        s_stub->put_word("vocab", "coffee", english(6, "coffee", "咖啡"));
        // The furigana pairs the written part "t" with its reading "r". The card test looks for
        // that reading in the rt element of the headword.
        s_stub->put_word("nihongo", "猫",
                         Json{{"id", "n1"},
                              {"display", "猫"},
                              {"kana", "ねこ"},
                              {"romaji", "neko"},
                              {"furigana", Json::array({Json{{"t", "猫"}, {"r", "ねこ"}}})},
                              {"level", 5},
                              {"zh", Json::array({"猫"})},
                              {"examples", Json::array({Json{{"ja", "猫がいる。"}, {"zh", "有只猫。"}}})}},
                         true);
        // The one panel serves the whole suite: the engine's end at idle (which takes it) is tested elsewhere.
        ::setenv("KR_ENGINE_IDLE_MS", "3600000", 1);
        // GLib keeps the data folder it reads first, so XDG_DATA_HOME has to be set before GTK and
        // the Application start.
        init_gtk();
        s_context = new AppContext(build_context());
        s_app = new Application(*s_context, platform());
        ASSERT_TRUE(s_app->install_commands());
        ASSERT_TRUE(setup(*s_app, {}));
        // As the first look-up makes it.
        ASSERT_TRUE(build_panel_window(*s_app));
        // The account gets a store made here, so the suite does not depend on an account already
        // kept on the machine.
        install_account(*s_app, std::make_shared<account::MemoryStore>());
        // Only whether the bridge loads is kept. SetUp skips the tests when it does not, because
        // most of them wait for an on-device translation.
        s_bridge = load_translation_bridge() != nullptr;
    }
    static void TearDownTestSuite() {
        uninstall_account();
        delete s_app;
        delete s_context;
        delete s_stub;
        s_stub = nullptr;
        fs::remove_all(s_data);
    }

    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs, so TearDown must cope
        // with a test that has set up nothing.
        if (!s_bridge)
            GTEST_SKIP() << "the translation bridge of this build was not found";
        // Settings are stored and survive a test, so each one starts from English, the local
        // engine and en → es. This and the sign-out come before the reload because the page reads
        // both when it mounts.
        set_settings("en", "local");
        // Every test starts signed out with the page read afresh.
        call(*s_app, "account_logout");
        reload();
    }
    // Undoes what single tests change: the shown panel, the data folders, the dark theme and the
    // injected script. Steps that a test never needed do no harm.
    void TearDown() override {
        hide_lookup_panel(*s_app);
        ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
        // The handler goes first. Otherwise the reload below would add the script again at its
        // start, and the handler would be left with a pointer to a script already released. The
        // reload then gives the next test a page that never ran it.
        if (m_script) {
            g_signal_handler_disconnect(view(), m_load_handler);
            webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view()), m_script);
            webkit_user_script_unref(m_script);
            m_script = nullptr;
            reload();
        }
        // Gives GTK and the web view time to handle what the steps above have queued before the
        // next test starts.
        pump_for(100ms);
    }

    // Looked up by its label at each call. view() uses the result without a check, so these
    // helpers need the panel window that SetUpTestSuite built.
    static HostWindow* panel() { return s_app->host().find("panel"); }
    static WebKitWebView* view() { return panel()->web_view(); }
    // The text is run as the body of a function, so it needs its own return to give a value back.
    static Json eval(const std::string& body) { return eval_async(view(), body); }
    // The helper is called by its full name because this method hides it: an unqualified call
    // would find the method itself.
    static bool page_true(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
        return kr::e2e::page_true(view(), expression, timeout);
    }
    static std::string text_of(const std::string& selector) {
        Json r = eval("return document.querySelector(" + Json(selector).dump() + ")?.textContent.trim() ?? null;");
        return r.is_string() ? r.get<std::string>() : std::string("<none>");
    }
    static std::string state() { return text_of_attr(".panel-card", "data-state"); }
    static std::string text_of_attr(const std::string& selector, const std::string& attr) {
        Json r = eval("return document.querySelector(" + Json(selector).dump() + ")?.getAttribute(" + Json(attr).dump() +
                      ") ?? null;");
        return r.is_string() ? r.get<std::string>() : std::string("<none>");
    }
    // Waits for the element first, since the page draws it some time after the payload. A failed
    // ASSERT ends only this helper; the calling test goes on to its next check.
    static void click(const std::string& selector) {
        ASSERT_TRUE(page_true("document.querySelector(" + Json(selector).dump() + ")")) << selector;
        eval("document.querySelector(" + Json(selector).dump() + ").click(); return true;");
    }

    // Reads the stored settings, changes four fields and saves the whole object, so the other
    // settings keep their values. The target is fixed to Spanish, the language that the expected
    // translations and notes are written for.
    static void set_settings(const std::string& lang, const std::string& engine, const std::string& from = "en") {
        auto [ok, reply] = call(*s_app, "get_settings");
        ASSERT_TRUE(ok) << reply;
        Json settings = Json::parse(reply)["settings"];
        settings["uiLang"] = lang;
        settings["translate"] = engine;
        settings["sourceLang"] = from;
        settings["targetLang"] = "es";
        auto saved = call(*s_app, "save_settings", Json{{"settings", settings}});
        ASSERT_TRUE(saved.first) << saved.second;
    }

    // Signs in through the real command. SetUp has already loaded the page signed out, so the page
    // has to learn of the account while it is running.
    static void sign_in() {
        auto [ok, reply] = call(*s_app, "account_login", Json{{"email", kEmail}, {"password", kPassword}});
        ASSERT_TRUE(ok) << reply;
    }

    // The page loaded again, so that it reads the account, the settings and the platform at mount.
    static void reload() {
        // The old document is marked, so that only the new one counts as loaded.
        ASSERT_TRUE(wait_page(view(), "document.querySelector('[data-view-root=\"panel\"]')"));
        ASSERT_EQ(eval("window.__old = true; return true;"), true);
        webkit_web_view_reload(view());
        ASSERT_TRUE(wait_page(view(), "!window.__old && document.querySelector('[data-view-root=\"panel\"]')"))
            << eval("return [window.__old ?? null, document.readyState, document.body.innerHTML.slice(0, 300)];");
        // Mounted: it hears every show from now on.
        ASSERT_TRUE(pump_until([] {
            // The settings event is waited for as well, because the screenshot test changes the
            // language without another reload.
            return panel()->listens("panel:show") && panel()->listens("panel:hidden") &&
                   panel()->listens("settings:changed");
        }));
    }

    // A page script that answers platform_info without on-device translation, for a system without the bridge.
    // The host replaces a view's scripts when a load starts, so it is added just after that.
    void without_local_translation() {
        // The script wraps the page's message call. It awaits the real answer and passes it on
        // unchanged unless the command was platform_info, where it switches off localTranslate
        // alone. It is injected at document start, so the wrapper is in place before the page's
        // own scripts ask.
        m_script = webkit_user_script_new(
            R"JS((() => {
                // On the prototype: WebKit may make the handler object anew, losing anything set on it.
                const proto = Object.getPrototypeOf(window.webkit.messageHandlers.kr), post = proto.postMessage;
                proto.postMessage = async function (m) {
                    const reply = await post.call(this, m);
                    if (!m || m.cmd !== 'platform_info') return reply;
                    const parsed = typeof reply === 'string' ? JSON.parse(reply) : reply;
                    parsed.value.capabilities.localTranslate = false;
                    return JSON.stringify(parsed);
                };
            })();)JS",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // The plus sign turns the lambda into a plain function pointer, which a GLib signal needs.
        // Such a lambda cannot capture, so the script travels as the user data. The handler id is
        // kept for TearDown.
        m_load_handler = g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer script) {
            if (e == WEBKIT_LOAD_STARTED)
                webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(v),
                                                       static_cast<WebKitUserScript*>(script));
        }), m_script);
        // An injected script reaches only documents loaded after it was added, and the page asks
        // for the platform at mount, so a fresh load is needed.
        reload();
    }

    // Sends a payload through the core's own entry point, so the page gets what a real shortcut
    // would send. The defaults stand for a plain selection: no known source application, no error.
    // Note that the argument order differs from show_lookup_panel.
    static void show(const std::string& text, std::optional<AppInfo> app = std::nullopt,
                     ShortcutAction action = ShortcutAction::Lookup, std::optional<std::string> error = std::nullopt,
                     std::string from = "selection") {
        show_lookup_panel(*s_app, action, text, from, std::move(app), std::move(error));
    }

    // Returns the raw text of the file. Until the core has written it the stream fails to open and
    // the result is empty, so a waiting test can simply ask again.
    static std::string recent_file() {
        std::ifstream in(s_data / "net.velmor.corvanetools" / "recent.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::string star_body() {
        auto r = s_stub->requests_to("/api/v1/app/plugin/vocab/x/star");
        return r.empty() ? std::string() : r.back().body;
    }

    // The GDK window exists only once the widget is realized; before that the height counts as 0.
    static int inner_height() {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(panel()->gtk_window()));
        return gw ? gdk_window_get_height(gw) : 0;
    }

    // The static members live as long as the suite. The two plain members below belong to one
    // test, because the framework makes a new fixture object for each.
    static inline fs::path s_data;
    static inline AppContext* s_context = nullptr;
    static inline Application* s_app = nullptr;
    static inline test_support::ServiceStub* s_stub = nullptr;
    static inline bool s_bridge = false;
    // A reference owned by the fixture, released in TearDown. Null means that the test has not
    // injected a script, and then the handler id below has no meaning.
    WebKitUserScript* m_script = nullptr;
    gulong m_load_handler = 0;
};

// Follows one word all the way: the card, the source line, the picture, the entry in the recent
// file and the star with its source. Only the request body shows the window title, as the card
// names just the application.
TEST_F(LookupPage, SignedInHelloShowsTheEnglishCardRecordsItAndStarsWithItsSource) {
    sign_in();
    show("hello", AppInfo{"Editor", std::string("notes.txt")});
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"en-card\"]')")) << state();
    EXPECT_EQ(text_of("[data-testid=\"headword\"]"), "hello");
    EXPECT_EQ(text_of("[data-testid=\"from\"]"), "in Editor");
    // The word's picture comes from the service's address, which the page's policy lets in.
    EXPECT_TRUE(page_true("document.querySelector('[data-testid=\"picture\"]')?.naturalWidth === 8"))
        << text_of_attr("[data-testid=\"picture\"]", "src");
    // Nothing tells the test when the recent file is written, so it reads the file again until the
    // word is there.
    EXPECT_TRUE(pump_until([] { return recent_file().find("\"hello\"") != std::string::npos; }, 10s))
        << recent_file();
    click("[data-testid=\"star\"]");
    // The button says "Added" only after the click has been handled, so the request body is read
    // after this wait.
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"star\"]').textContent.includes('Added')"));
    const Json body = Json::parse(star_body(), nullptr, false);
    // The title joins the application and its window title with a middle dot, and the address is
    // made from the application's name.
    EXPECT_EQ(body, (Json{{"wordId", 1}, {"on", true}, {"title", "Editor · notes.txt"}, {"url", "app://Editor"}}))
        << star_body();
}

TEST_F(LookupPage, EachCardShowsWhatItsWordAsksFor) {
    struct Row {
        const char* text;
        const char* selector;
        const char* shown;
    } rows[] = {
        {"Running", "[data-testid=\"form-line\"]", "Running is the present participle of run"},
        {"lots", "[data-testid=\"more\"]", "2 more"},
        // A picture the service cannot serve is removed.
        {"lots", "[data-testid=\"en-card\"]:not(:has([data-testid=\"picture\"])) [data-testid=\"headword\"]", "lots"},
        {"猫", "[data-testid=\"headword\"] rt", "ねこ"},
    };
    sign_in();
    // The rows share one panel and each payload replaces the card before it. Waiting for the exact
    // text keeps a leftover card from passing.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        show(row.text);
        EXPECT_TRUE(page_true("document.querySelector(" + Json(row.selector).dump() + ")?.textContent.trim() === " +
                              Json(row.shown).dump()))
            << state() << ": " << text_of(row.selector);
    }
}

// Takes two sentences through both engines: the first goes from the device to the cloud directly,
// the second is held up by a consent request on the way.
TEST_F(LookupPage, ASentenceIsTranslatedOnTheDeviceThenInTheCloudAndThroughConsent) {
    sign_in();
    show("I like coffee.");
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"translation\"]')", 60s))
        << state() << " " << text_of("[data-testid=\"translate-box\"]");
    EXPECT_EQ(text_of("[data-testid=\"via\"]"), "On-device");
    // The wording depends on the language data installed, so the test asks only for a text that is
    // not empty and not the original.
    const std::string local = text_of("[data-testid=\"translation\"]");
    EXPECT_FALSE(local.empty());
    EXPECT_NE(local, "I like coffee.");
    EXPECT_EQ(text_of("[data-testid=\"note\"]"), "“I like coffee” isn’t in the word list yet. We’ve noted it.");

    click("[data-testid=\"alt-engine\"]");
    EXPECT_TRUE(page_true("document.querySelector('[data-testid=\"translation\"]')?.textContent === '[es] I like coffee.'"))
        << text_of("[data-testid=\"translate-box\"]");
    EXPECT_EQ(s_stub->requests_to("/api/v1/app/translate/text").size(), 1u);

    // The service asks for consent once; agreeing translates.
    show("I like tea, really.");
    // The label still tells of the cloud from the first sentence. Once it reads "On-device" the
    // second sentence has been translated locally, and the button offers the cloud again.
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"via\"]')?.textContent === 'On-device'", 60s));
    s_stub->script("/api/v1/app/translate/text", test_support::ServiceStub::envelope(4108, "consent needed"));
    click("[data-testid=\"alt-engine\"]");
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"consent\"]')"))
        << text_of("[data-testid=\"translate-box\"]");
    click("[data-testid=\"consent\"]");
    EXPECT_TRUE(page_true("document.querySelector('[data-testid=\"translation\"]')?.textContent === '[es] I like tea, really.'"))
        << text_of("[data-testid=\"translate-box\"]");
    const auto consent = s_stub->requests_to("/api/v1/app/ai/scenes/consent");
    ASSERT_EQ(consent.size(), 1u);
    EXPECT_EQ(Json::parse(consent[0].body, nullptr, false), (Json{{"scene", "translate.text"}}));
}

TEST_F(LookupPage, SignedOutWithTheBridgeTheSentenceIsTranslatedWithTheSignInNote) {
    const auto picks_before = s_stub->requests_to("/api/v1/app/plugin/vocab/x/pick").size();
    show("hello");
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"translation\"]')", 60s))
        << state() << " " << text_of("body");
    // Even a single word gets the sentence view here, because the word list is not asked without
    // an account.
    EXPECT_EQ(state(), "sentence");
    EXPECT_EQ(text_of("[data-testid=\"note\"]"), "Sign in to look up words and add them to your word book.");
    EXPECT_EQ(s_stub->requests_to("/api/v1/app/plugin/vocab/x/pick").size(), picks_before);
}

TEST_F(LookupPage, SignedOutWithoutTheBridgeTheSignInBoxGivesWayToTheCardOnSignIn) {
    without_local_translation();
    const auto picks_before = s_stub->requests_to("/api/v1/app/plugin/vocab/x/pick").size();
    show("hello");
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"login\"]')"))
        << state();
    EXPECT_EQ(s_stub->requests_to("/api/v1/app/plugin/vocab/x/pick").size(), picks_before);
    // The core's current payload is remembered before signing in. If it is the same afterwards,
    // the page has looked the word up again by itself from the payload it already had.
    const std::string current = call(*s_app, "panel_current").second;
    sign_in();
    EXPECT_TRUE(page_true("document.querySelector('[data-testid=\"en-card\"] [data-testid=\"headword\"]')?.textContent === 'hello'"))
        << state();
    EXPECT_EQ(call(*s_app, "panel_current").second, current) << "a new payload was sent";
}

TEST_F(LookupPage, TheFirstOfTwoQuickPayloadsNeverShowsItsCard) {
    sign_in();
    show("first"); // the stand-in answers this pick 1.5 s late
    show("second");
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"headword\"]')?.textContent === 'second'"));
    // Until well after the late answer has come back, the second card stays.
    ASSERT_TRUE(pump_until([] { return s_stub->requests_to("/api/v1/app/plugin/vocab/x/pick").size() >= 2; }, 10s));
    // Thirty steps of 100 ms watch the card for 3 s, twice the 1.5 s delay of the first answer.
    // Checking at each step also catches a card that shows only for a moment.
    for (int i = 0; i < 30; ++i) {
        pump_for(100ms);
        ASSERT_EQ(text_of("[data-testid=\"headword\"]"), "second") << "after " << (i + 1) * 100 << " ms";
    }
}

TEST_F(LookupPage, TheWindowHeightFollowsTheCardWithinItsBounds) {
    sign_in();
    struct Row {
        const char* text;
    } rows[] = {{"hello"}, {"lots"}, {"Not a word at all, but a long sentence. "}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        // Only the sentence, 40 characters long, passes the limit of 20. Each round doubles the
        // text, so five rounds make 40 * 32 = 1280 characters.
        if (text.size() > 20)
            for (int i = 0; i < 5; ++i) text += text; // long enough to pass the highest panel
        show(text);
        ASSERT_TRUE(page_true("['en', 'sentence'].includes(document.querySelector('.panel-card').dataset.state)"));
        EXPECT_TRUE(pump_until(
            [] {
                // The card's height may be a fraction while a window has whole pixels, so it is
                // rounded up. Both are read again at each poll, as the window follows the card
                // with a delay.
                Json h = eval("return Math.ceil(document.querySelector('.panel-card').getBoundingClientRect().height);");
                // Without a number from the page the height counts as 0, which clamps to the
                // lowest panel.
                const int want = std::clamp(h.is_number() ? h.get<int>() : 0, int(kPanelMinHeight), int(kPanelMaxHeight));
                return inner_height() == want;
            },
            20s))
            << "window " << inner_height() << ", card "
            << eval("return document.querySelector('.panel-card').getBoundingClientRect().height;");
    }
    // The long sentence scrolls inside the card, which stays within the highest panel.
    EXPECT_EQ(eval("const b = document.querySelector('[data-testid=\"body\"]'); return b.scrollHeight > b.clientHeight;"),
              true);
    // The last row is still on show here, so these checks are about the long sentence.
    EXPECT_LE(inner_height(), int(kPanelMaxHeight));
    EXPECT_GT(inner_height(), 400) << "the long sentence does not take the panel's height";
}

TEST_F(LookupPage, ScreenshotsOfEachStateInThreeLanguagesLightAndDark) {
    sign_in();
    // Each state names the element that proves it has been drawn. The two error states send no
    // text, only the error code.
    struct Shot {
        const char* name;
        const char* text;
        std::optional<std::string> error;
        const char* ready;
    } shots[] = {
        {"english", "hello", std::nullopt, "[data-testid=\"en-card\"]"},
        {"japanese", "猫", std::nullopt, "[data-testid=\"ja-card\"]"},
        {"sentence", "I like coffee.", std::nullopt, "[data-testid=\"translation\"]"},
        {"permission", "", std::string("noPermission"), "[data-testid=\"perm\"]"},
        {"empty", "", std::string("empty"), "[data-testid=\"empty\"]"},
    };
    const std::pair<const char*, const char*> languages[] = {
        {"en", "Translate selection"}, {"zh-CN", "划词翻译"}, {"ja", "選択テキストを翻訳"}};
    // The language changes while the page is running, without a reload. The translated title
    // proves that the change has arrived before the first picture is taken.
    for (const auto& [lang, title] : languages) {
        set_settings(lang, "local");
        show("hello");
        ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"title\"]')?.textContent === " + Json(title).dump()))
            << text_of("[data-testid=\"title\"]");
        for (bool dark : {false, true}) {
            // The web view takes its preferred colour scheme from this GTK setting. The change
            // needs time to reach the page, hence the matchMedia check after the payload.
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
            for (const Shot& s : shots) {
                SCOPED_TRACE(std::string(s.name) + " " + lang + (dark ? " dark" : " light"));
                show(s.text, AppInfo{"Editor", std::nullopt}, ShortcutAction::Lookup, s.error);
                ASSERT_TRUE(page_true("document.querySelector(" + Json(s.ready).dump() + ")", 60s)) << state();
                ASSERT_TRUE(page_true("matchMedia('(prefers-color-scheme: dark)').matches === " +
                                      std::string(dark ? "true" : "false")));
                // The window takes the card's height before the picture is taken.
                pump_until(
                    [] {
                        Json h = eval("return Math.ceil(document.querySelector('.panel-card').getBoundingClientRect().height);");
                        // The result of this wait is not checked: a window that has not settled
                        // within 10 s is still pictured.
                        return h.is_number() && inner_height() == std::clamp(h.get<int>(), 96, 560);
                    },
                    10s);
                pump_for(300ms);
                // Names come out like "lookup-english-en-dark". Five states, three languages and
                // two themes make 30 pictures.
                shoot(panel(), std::string("lookup-") + s.name + "-" + lang + (dark ? "-dark" : "-light"));
            }
        }
    }
}

// French to Spanish with the pair's package not installed: the fake PackageKit offers it, the download goes
// through the bridge's window, and the sentence is then translated on the device.
TEST_F(LookupPage, AMissingPairDownloadsThroughTheBridgeWindowAndThenTranslates) {
    const fs::path data = s_data / "system-data", release = s_data / "release";
    // Both may be left from an earlier round in the same process, and a release file already there
    // would let the download finish at once.
    fs::remove_all(data);
    fs::remove(release);
    fs::create_directories(data);
    cvb::testing::FakeSystem system(s_data / "sys", KR_FAKE_PACKAGEKIT,
                                    {"--available", "apertium-fr-es=fr-es,es-fr", "--data", data.string(), "--install",
                                     "ok", "--release", release.string(), "--modes-from", "/usr/share/apertium/modes"});
    ASSERT_TRUE(system.ready());
    // The test's data folder hides the system's copy of the pair.
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    // The source language is saved before the reload, so the page mounts with French to Spanish
    // and the changed data folder.
    set_settings("en", "local", "fr");
    reload();

    show("J'aime le café, vraiment.");
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"download\"]')", 60s))
        << text_of("[data-testid=\"translate-box\"]");
    EXPECT_EQ(text_of("[data-testid=\"tr-error\"]"), "The on-device language pack for French → Spanish isn't downloaded yet.");

    cvb::testing::XView x;
    click("[data-testid=\"download\"]");
    std::vector<cvb::testing::XWindow> shown;
    // The window opens some time after the click, so the search is repeated and its result kept
    // until it finds one.
    ASSERT_TRUE(pump_until([&] { return !(shown = x.find("Download translation languages")).empty(); }))
        << "no download window";
    // The download window is a second window beside the panel. The pin keeps the panel open, so it
    // can show progress and then the translation.
    EXPECT_TRUE(s_app->action_targets().flags.panel_pinned.load()) << "the panel is not kept open meanwhile";
    EXPECT_EQ(text_of("[data-testid=\"tr-note\"]"), "Downloading in the system window…");
    // The download waits for this file, which is why the checks above could look at its middle
    // state without a race. The stream is a temporary, so the file is written and closed by the
    // end of the statement.
    std::ofstream(release) << "go\n";
    EXPECT_TRUE(pump_until([&] { return x.find("Download translation languages").empty(); }));
    // Nothing is clicked between the end of the download and this wait: the page translates the
    // waiting sentence by itself.
    ASSERT_TRUE(page_true("document.querySelector('[data-testid=\"translation\"]')", 60s))
        << text_of("[data-testid=\"translate-box\"]");
    EXPECT_EQ(text_of("[data-testid=\"via\"]"), "On-device");
    const std::string es = text_of("[data-testid=\"translation\"]");
    // Only "caf" is looked for, so the check does not depend on the accent or on the rest of the
    // wording.
    EXPECT_NE(es.find("caf"), std::string::npos) << es;
    EXPECT_NE(es, "J'aime le café, vraiment.");
}

} // namespace
