// The feedback window end to end: the real page in a real window, typed into with XTest, sends through the
// core to the loopback stand-in of the service, signed out and signed in (a session placed in the test
// keyring before start), and survives the service going away. Also keeps screenshots of both faces.
#include "account/app_account.h"

#include "e2e/app_fixture.h"
#include "service/service_base.h"
#include "settings/state.h"
#include "support/service_stub.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <optional>

// Last: the X11 headers define macros that clash with the headers above.
#include <gdk/gdkx.h>

namespace kr::e2e {
namespace {

using test_support::HttpRequest;
using test_support::ServiceStub;

// Must match the page's English text exactly, as the test compares the whole error line.
constexpr const char* kNetworkText = "Can't reach the server. Check your network.";

// Shares one service stub across the suite and gives each test its own account and store. The stub
// sits in an optional behind a pointer: the optional lets a test stop and restart the service, the
// pointer lets the suite decide when it is destroyed.
class FeedbackWindow : public AppFixture {
  protected:
    static void SetUpTestSuite() {
        // The API base is read once per process: the stand-in is up before anything reads it and keeps its
        // port when a test stops it and starts it again.
        s_stub = new std::optional<ServiceStub>(std::in_place);
        s_port = (*s_stub)->port();
        ::setenv("KR_DESKTOP_API", (*s_stub)->api_base().c_str(), 1);
        // Comes after setenv, so the base address is in place before the base fixture starts
        // anything.
        AppFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        delete s_stub;
        s_stub = nullptr;
    }
    void SetUp() override {
        AppFixture::SetUp();
        // Fails early if the base address was read before setenv took effect; the tests would
        // otherwise talk to some other address.
        ASSERT_EQ(service::read_service_base().api, "http://127.0.0.1:" + std::to_string(s_port));
        ASSERT_TRUE(app->install_commands());
        // Set for each test, because some tests switch to another language.
        set_language("en");
        // A test that ended between stopping the service and restarting it leaves the optional
        // empty. The same port is needed again, as the base address is fixed for the process.
        if (!*s_stub)
            s_stub->emplace(s_port);
    }
    // The account goes before the application it was installed on, and before the keyring item is
    // removed. m_store is null when the test ran without a keyring.
    void TearDown() override {
        set_dark(false);
        uninstall_account();
        if (m_store)
            (void)m_store->remove();
        AppFixture::TearDown();
    }

    // Valid only while the service runs: after s_stub->reset() the optional is empty.
    ServiceStub& stub() { return **s_stub; }

    // A failed assertion here marks the test as failed but returns from this helper alone.
    void set_language(const std::string& lang) {
        ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.ui_lang = lang; }));
    }
    // This GTK setting is shared by the whole process, so TearDown puts it back to light.
    static void set_dark(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
                     nullptr);
    }

    // Signed out unless a session is given; the session goes into this test's own keyring item first.
    void start_account(std::optional<account::Secret> session) {
        // Without a test keyring the account starts on an empty store and a given session is
        // dropped, so a test that needs one must skip first.
        if (!std::getenv("KR_TEST_KEYRING")) {
            install_account(*app, std::make_shared<NoStore>());
            return;
        }
        // The process id in the item's name keeps parallel runs from reading or deleting each
        // other's session.
        m_store =
            account::keyring_store(std::chrono::seconds(5), "feedback-e2e-" + std::to_string(::getpid()));
        // Must come before install_account, which reads the stored session once as it sets up.
        // With no session given, a leftover item is removed, or the test would start signed in.
        if (session)
            ASSERT_TRUE(m_store->save(account::secret_json(*session)));
        else
            (void)m_store->remove();
        install_account(*app, m_store);
    }

    // Returns null if the window does not appear or its page does not get ready in time, so
    // callers assert on the result before using it.
    HostWindow* open_feedback() {
        open_window(*app, WindowKind::Feedback, std::nullopt);
        HostWindow* w = nullptr;
        pump_until([&] { return (w = app->host().find("feedback")) != nullptr; });
        if (!w)
            return nullptr;
        gtk_window_present(w->gtk_window());
        // Ready once the diagnostics line is built (the account was read before it).
        if (!wait_page(w->web_view(),
                       "document.querySelector('[data-diag]')?.textContent.startsWith('Corvane')"))
            return nullptr;
        return w;
    }

    Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    bool page_true(HostWindow* w, const std::string& expression,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        // Qualified because the member function hides the free one of the same name. The same goes
        // for type_into below.
        return e2e::page_true(w->web_view(), expression, timeout);
    }

    // An answer that is no string gives an empty string instead of a thrown type error.
    std::string field_value(HostWindow* w, const std::string& field) {
        Json v = eval(w, "return document.querySelector('[data-field=\"" + field + "\"]').value;");
        return v.is_string() ? v.get<std::string>() : std::string();
    }

    void activate(HostWindow* w) { activate_window(w->gtk_window()); }

    bool click(HostWindow* w, const std::string& selector) {
        return click_element(w->gtk_window(), w->web_view(), selector);
    }

    // Clicks the field and types the text with real key presses, then waits until the page holds it.
    bool type_into(HostWindow* w, const std::string& field, const std::string& text) {
        return e2e::type_into(w->gtk_window(), w->web_view(), "[data-field=\"" + field + "\"]", text);
    }

    // Holds the reports since the stub was last started, including those of earlier tests. Tests
    // therefore note the count first and wait for one more.
    std::vector<HttpRequest> feedback_requests() { return stub().requests_to("/api/v1/app/feedback"); }

    bool wait_requests(std::size_t n) {
        return pump_until([&] { return feedback_requests().size() >= n; }, std::chrono::seconds(20));
    }

    // What the core reports: "Corvane Capture <version> · Linux <osVersion> · id=on|off, ..."
    std::string expected_diagnostics() {
        // Asks the core through the same dispatcher the pages use, so the expected line follows
        // the machine the test runs on instead of fixed text.
        auto [ok_info, info_text] = call(*app, "platform_info");
        auto [ok_perm, perm_text] = call(*app, "permissions");
        EXPECT_TRUE(ok_info && ok_perm);
        Json info = Json::parse(info_text);
        std::string perms;
        for (const auto& p : Json::parse(perm_text)) {
            if (!perms.empty())
                perms += ", ";
            perms += p["id"].get<std::string>() + "=" + (p["granted"].get<bool>() ? "on" : "off");
        }
        EXPECT_EQ(info["os"], "linux");
        std::string line =
            "Corvane Capture " + app->context().version + " · Linux " + info["osVersion"].get<std::string>();
        // With no permissions to list, the last separator is left out too.
        return perms.empty() ? line : line + " · " + perms;
    }

    // Stores nothing and reports success. load answers with an empty value rather than an error,
    // which is how a store without a saved session looks.
    class NoStore final : public account::SecretStore {
        Result<std::optional<std::string>> load() override { return std::optional<std::string>(); }
        Result<void> save(const std::string&) override { return {}; }
        Result<void> remove() override { return {}; }
    };

    static inline std::optional<ServiceStub>* s_stub = nullptr;
    static inline int s_port = 0;
    std::shared_ptr<account::SecretStore> m_store;
};

// Follows one report from typing to the closed window. The core must send it without a session,
// and the page must add the diagnostics line below the user's text.
TEST_F(FeedbackWindow, SignedOutReportReachesTheServiceWithoutAuthorizationAndWithTheDiagnostics) {
    start_account(std::nullopt);
    HostWindow* w = open_feedback();
    ASSERT_NE(w, nullptr);
    const std::string diag = expected_diagnostics();
    EXPECT_EQ(eval(w, "return document.querySelector('[data-diag]').textContent;"), diag);
    EXPECT_EQ(field_value(w, "contact"), "") << "signed out, the contact starts empty";
    // Nothing has been typed yet, and the untouched form cannot be sent.
    EXPECT_EQ(eval(w, "return document.querySelector('[data-action=\"send\"]').disabled;"), true);

    ASSERT_TRUE(type_into(w, "title", "Capture freezes"));
    // The spaces at both ends are deliberate: the body checked below holds the text trimmed.
    ASSERT_TRUE(type_into(w, "content", "  The overlay stays up.  "));
    ASSERT_TRUE(type_into(w, "contact", "me@example.com"));
    const std::size_t before = feedback_requests().size();
    ASSERT_TRUE(click(w, "[data-action=\"send\"]"));
    ASSERT_TRUE(wait_requests(before + 1)) << "the stand-in received no feedback";
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"thanks\"]')"));
    EXPECT_EQ(
        eval(w, "return document.querySelector('[data-face=\"thanks\"]').innerText;").get<std::string>(),
        "Got it, thanks!\nWe will reply by email.\nClose");

    HttpRequest sent = feedback_requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_FALSE(sent.headers.contains("authorization"));
    EXPECT_EQ(sent.headers["x-kr-lang"], "en");
    EXPECT_EQ(sent.headers["x-acc-lang"], "en");
    Json body = Json::parse(sent.body);
    // Compares the whole object, so an extra or missing field fails as well. A separator line
    // parts the user's text from the diagnostics.
    EXPECT_EQ(body, (Json{{"title", "Capture freezes"},
                          {"content", "The overlay stays up.\n\n---\n" + diag},
                          {"contact", "me@example.com"},
                          {"kind", "feedback"},
                          {"source", "desktop"}}));

    // Close leaves through close_window.
    ASSERT_TRUE(click(w, "[data-action=\"close\"]"));
    EXPECT_TRUE(
        pump_until([&] { return app->host().find("feedback") == nullptr; }, std::chrono::seconds(10)));
}

TEST_F(FeedbackWindow, UntickingTheBoxSendsTheContentAloneInTheUiLanguage) {
    // Replaces the English set by SetUp before the window opens, so the page loads in Japanese and
    // the language header can be told from the default.
    set_language("ja");
    start_account(std::nullopt);
    HostWindow* w = open_feedback();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(type_into(w, "title", "Title"));
    ASSERT_TRUE(type_into(w, "content", "Only this"));
    ASSERT_TRUE(click(w, "[data-field=\"diag\"]"));
    // Waits for the box to change before sending, so the click on Send cannot overtake it.
    ASSERT_TRUE(page_true(w, "!document.querySelector('[data-field=\"diag\"]').checked"));
    const std::size_t before = feedback_requests().size();
    ASSERT_TRUE(click(w, "[data-action=\"send\"]"));
    ASSERT_TRUE(wait_requests(before + 1));
    HttpRequest sent = feedback_requests().back();
    EXPECT_EQ(Json::parse(sent.body)["content"], "Only this");
    // The empty contact is still sent as an empty string: a missing key would read as null and
    // fail here.
    EXPECT_EQ(Json::parse(sent.body)["contact"], "");
    EXPECT_EQ(sent.headers["x-kr-lang"], "ja");
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"thanks\"]')"));
    EXPECT_TRUE(page_true(
        w, "document.querySelector('[data-face=\"thanks\"]').textContent.includes('返信できません')"))
        << "no contact: the no-mail text";
}

// The page must survive a failed send: it shows the error, keeps what was typed and allows the
// same report to be sent again without retyping.
TEST_F(FeedbackWindow, StoppedServiceShowsTheNetworkErrorKeepsTheFieldsAndTheSameSendSucceedsLater) {
    start_account(std::nullopt);
    HostWindow* w = open_feedback();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(type_into(w, "title", "Lost"));
    ASSERT_TRUE(type_into(w, "content", "Report"));
    ASSERT_TRUE(type_into(w, "contact", "me@example.com"));

    // Destroys the stub along with its list of requests, and frees the port.
    s_stub->reset(); // the service goes away
    ASSERT_TRUE(click(w, "[data-action=\"send\"]"));
    // Dumping the text as JSON gives a quoted JavaScript literal, which copes with the apostrophe
    // in "Can't".
    ASSERT_TRUE(
        page_true(w, "document.querySelector('.error-line')?.textContent === " + Json(kNetworkText).dump()))
        << eval(w, "return document.body.innerText;").dump();
    EXPECT_EQ(field_value(w, "title"), "Lost");
    EXPECT_EQ(field_value(w, "content"), "Report");
    EXPECT_EQ(field_value(w, "contact"), "me@example.com");
    EXPECT_EQ(eval(w, "return document.querySelector('[data-field=\"diag\"]').checked;"), true);
    EXPECT_TRUE(page_true(w, "!document.querySelector('[data-action=\"send\"]').disabled"));

    s_stub->emplace(s_port); // and comes back where it was
    ASSERT_TRUE(click(w, "[data-action=\"send\"]"));
    // Waits for 1 and not for an earlier count plus one, because the restarted stub begins with an
    // empty list.
    ASSERT_TRUE(wait_requests(1));
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"thanks\"]')"));
    EXPECT_EQ(Json::parse(feedback_requests().back().body)["title"], "Lost");
}

TEST_F(FeedbackWindow, SignedInSendsTheBearerAndPrefillsTheContact) {
    if (!std::getenv("KR_TEST_KEYRING"))
        GTEST_SKIP() << "no gnome-keyring in this session (run through scripts/test-session.sh)";
    // The stub issues the token itself, so it recognises it when the page's calls arrive.
    const std::string token = stub().issue_token(7);
    start_account(account::Secret{token, std::nullopt,
                                  Json{{"id", 7}, {"email", "ann@example.com"}, {"nickname", "Ann"}}});
    // install_account waits for the stored session, so the token is already there when
    // start_account returns.
    ASSERT_EQ(app->session_token(), token);
    HostWindow* w = open_feedback();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(field_value(w, "contact"), "ann@example.com");
    ASSERT_TRUE(type_into(w, "title", "Hi"));
    ASSERT_TRUE(type_into(w, "content", "Signed in"));
    const std::size_t before = feedback_requests().size();
    ASSERT_TRUE(click(w, "[data-action=\"send\"]"));
    ASSERT_TRUE(wait_requests(before + 1));
    HttpRequest sent = feedback_requests().back();
    EXPECT_EQ(sent.headers["authorization"], "Bearer " + token);
    // The contact was not typed: it is the address of the member record, prefilled and sent as it
    // stood.
    EXPECT_EQ(Json::parse(sent.body)["contact"], "ann@example.com");
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"thanks\"]')"));

    // The page's own bridge: api_call with the session the page never sees, and a refused path.
    auto page_call = [&](const Json& args) {
        // The arguments are pasted in as a JavaScript object literal. The bridge's reply may be
        // text or an object, and both are brought to JSON.
        return eval(w,
                    "const r = await window.webkit.messageHandlers.kr.postMessage({cmd: 'api_call', args: " +
                        args.dump() + "}); return typeof r === 'string' ? JSON.parse(r) : r;");
    };
    const std::size_t echoes = stub().requests_to("/api/v1/app/echo").size();
    // The method is given in lower case and must arrive as PUT; the query object becomes "q=x".
    Json ok =
        page_call(Json{{"method", "put"}, {"path", "/echo"}, {"query", {{"q", "x"}}}, {"body", {{"a", 1}}}});
    EXPECT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_EQ(ok["value"]["method"], "PUT");
    EXPECT_EQ(ok["value"]["query"], "q=x");
    auto echo = stub().requests_to("/api/v1/app/echo");
    ASSERT_EQ(echo.size(), echoes + 1);
    EXPECT_EQ(echo.back().headers["authorization"], "Bearer " + token);
    // A valid session does not open this path. It is refused before sending, as the count of zero
    // at the stub confirms.
    Json refused =
        page_call(Json{{"method", "GET"}, {"path", "/auth/logout"}, {"query", nullptr}, {"body", nullptr}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], (Json{{"code", -1}, {"message", "bad path"}}));
    EXPECT_EQ(stub().requests_to("/api/v1/app/auth/logout").size(), 0u);
}

// The page command as the pages call it, through the dispatcher.
TEST_F(FeedbackWindow, ApiCallCommandRefusesPathsAndNeedsASession) {
    start_account(std::nullopt);
    const std::size_t before = stub().requests().size();
    // Covers an empty path, no leading slash, a parent step, a sign-in path, a double slash and an
    // encoded slash. The user is signed out, so getting "bad path" and not 401 shows that the path
    // is checked first.
    for (const char* path : {"", "x", "/a/../b", "/auth/login", "//x", "/a%2fb"}) {
        auto [ok, text] = call(
            *app, "api_call", Json{{"method", "GET"}, {"path", path}, {"query", nullptr}, {"body", nullptr}});
        EXPECT_FALSE(ok) << path;
        EXPECT_EQ(text, R"({"code":-1,"message":"bad path"})") << path;
    }
    // This path is acceptable, so the call gets as far as the session check and fails there with
    // 401.
    auto [ok, text] = call(
        *app, "api_call", Json{{"method", "post"}, {"path", "/echo"}, {"query", nullptr}, {"body", nullptr}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(Json::parse(text), (Json{{"code", 401}, {"message", "Please sign in first"}}));
    // Counts requests of all kinds, not just echo, so traffic to an unexpected address would show
    // too.
    EXPECT_EQ(stub().requests().size(), before) << "nothing reached the service";

    auto [got, status] = call(*app, "account_get");
    EXPECT_TRUE(got);
    EXPECT_EQ(Json::parse(status)["signedIn"], false);
}

// A language to set and the button text that proves the page has taken it up.
struct Lang {
    const char* setting;
    const char* send; // the send button's text in that language
};

// Takes two faces in two themes for each language, 12 pictures in all. Each language gets a new
// window, since the thanks face has replaced the form by the end of a round.
TEST_F(FeedbackWindow, FormAndThanksScreenshotsInThreeLanguagesLightAndDark) {
    start_account(std::nullopt);
    const Lang langs[] = {{"zh-CN", "发送"}, {"en", "Send"}, {"ja", "送信"}};
    for (const Lang& lang : langs) {
        SCOPED_TRACE(lang.setting);
        set_language(lang.setting);
        HostWindow* w = open_feedback();
        ASSERT_NE(w, nullptr);
        // Waits for the translated button, so no picture is taken in the previous language.
        ASSERT_TRUE(page_true(
            w, std::string("document.querySelector('[data-action=\"send\"]').textContent.trim() === '") +
                   lang.send + "'"));
        ASSERT_TRUE(type_into(w, "title", "Capture freezes"));
        ASSERT_TRUE(type_into(w, "content", "The overlay stays up after Escape."));
        // The form has to come first: sending the report is what brings up the thanks face.
        for (const char* face : {"form", "thanks"}) {
            if (std::strcmp(face, "thanks") == 0) {
                ASSERT_TRUE(click(w, "[data-action=\"send\"]"));
                ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"thanks\"]')"));
            }
            for (bool dark : {false, true}) {
                set_dark(dark);
                // The page's own background variable shows that the theme switch has reached the
                // page and not just GTK.
                const std::string bg = dark ? "#17181f" : "#f6f7fb";
                ASSERT_TRUE(page_true(
                    w, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim() === '" +
                           bg + "'"));
                // The variable changes before the new colours are necessarily painted, so the page
                // gets a moment to settle.
                pump_for(std::chrono::milliseconds(400));
                const std::string name =
                    std::string("feedback-") + face + "-" + lang.setting + (dark ? "-dark" : "-light");
                EXPECT_TRUE(save_view_shot(w->web_view(), name)) << name;
            }
            set_dark(false);
        }
        app->host().destroy("feedback");
        // The old window must be gone, or open_feedback would find it by name in the next round
        // and use its page.
        pump_until([&] { return app->host().find("feedback") == nullptr; }, std::chrono::seconds(5));
    }
}

} // namespace
} // namespace kr::e2e
