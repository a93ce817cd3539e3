// The account window end to end: the real page in a real window, typed into with XTest, signs in through the
// core against the loopback stand-in; the profile face, the tray's account line with its picture and the
// item in the test keyring follow; signing out from the page clears them. Also keeps screenshots of every
// face in three languages, light and dark.
#include "account/app_account.h"

#include "e2e/app_fixture.h"
#include "service/service_base.h"
#include "settings/state.h"
#include "support/service_stub.h"
#include "tray/links.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"
#include "windows/settings_page.h"
#include "windows/window_opener.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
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

using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::ServiceStub;

// Prefix the stub's service routes are scripted and counted under; the picture is asked for as
// "/files/ann.png", without it.
const std::string kApi = "/api/v1/app";

// The fill value is read as RGBA, so 0xc80000ff is opaque red with 0xc8 in its first byte, the
// value the tests look for at the picture's centre. The source is square and has no alpha channel,
// so a transparent corner later can only come from the code that rounds it. The buffer is GLib's
// and is freed once the string has copied it.
std::string red_png() {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    gdk_pixbuf_fill(pb, 0xc80000ff);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
    std::string out(buf, size);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

// Runs each test with a fresh account over a store the test can also read directly. The stub lives
// for the whole suite, because its address has to be in the environment before the application
// starts.
class AccountWindow : public AppFixture {
  protected:
    static void SetUpTestSuite() {
        s_stub = new ServiceStub();
        ::setenv("KR_DESKTOP_API", s_stub->api_base().c_str(), 1);
        AppFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        delete s_stub;
        s_stub = nullptr;
    }
    void SetUp() override {
        AppFixture::SetUp();
        // Stops the test here if the application would talk to anything but the stub.
        ASSERT_EQ(service::read_service_base().api, s_stub->api_base());
        ASSERT_TRUE(app->install_commands());
        set_language("en");
        // The avatar address carries "/files" while the file is registered just below as
        // "/ann.png": the stub serves its files under that prefix. Id 7 is the one issue_token(7)
        // uses later.
        s_stub->add_user("ann@example.com", "secret-pw",
                         Json{{"id", 7},
                              {"nickname", "Ann"},
                              {"email", "ann@example.com"},
                              {"avatar", s_stub->api_base() + "/files/ann.png"}});
        s_stub->put_file("/ann.png",
                         HttpReply{.status = 200, .body = red_png(), .content_type = "image/png"});
        // With KR_TEST_KEYRING set the real keyring is used, and the process id in the item's name
        // keeps parallel runs apart. The removal that follows clears a leftover item, and its
        // failure doesn't matter.
        m_store =
            std::getenv("KR_TEST_KEYRING")
                ? account::keyring_store(std::chrono::seconds(5), "account-e2e-" + std::to_string(::getpid()))
                : std::shared_ptr<account::SecretStore>(std::make_shared<MemStore>());
        (void)m_store->remove();
        // Has to follow the removal, since installing restores whatever session the store holds.
        install_account(*app, m_store);
    }
    // The dark preference belongs to the whole process, so it is put back even if a test stopped
    // halfway. The store is null when SetUp gave up before making it.
    void TearDown() override {
        set_dark(false);
        uninstall_account();
        if (m_store)
            (void)m_store->remove();
        AppFixture::TearDown();
    }

    void set_language(const std::string& lang) {
        // A failed ASSERT returns from this helper only; the calling test goes on, marked as
        // failed.
        ASSERT_TRUE(app->settings()->update([&](Settings& s) { s.ui_lang = lang; }));
    }
    static void set_dark(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
                     nullptr);
    }

    // Null when the window or its first face doesn't appear in time, so callers assert on the
    // result. The page draws its face by script, which is why finding the window isn't enough and
    // the data-face element is awaited.
    HostWindow* open_account() {
        open_window(*app, WindowKind::Account, std::nullopt);
        HostWindow* w = nullptr;
        pump_until([&] { return (w = app->host().find("account")) != nullptr; });
        if (!w)
            return nullptr;
        gtk_window_present(w->gtk_window());
        if (!wait_page(w->web_view(), "!!document.querySelector('[data-face]')"))
            return nullptr;
        return w;
    }

    // The text runs as a function body: it needs its own "return" to hand a value back.
    Json eval(HostWindow* w, const std::string& body) { return eval_async(w->web_view(), body); }

    bool page_true(HostWindow* w, const std::string& expression,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The qualifier picks the free helper; a bare name would find this member, which takes a
        // HostWindow.
        return e2e::page_true(w->web_view(), expression, timeout);
    }

    void activate(HostWindow* w) { activate_window(w->gtk_window()); }

    bool click(HostWindow* w, const std::string& selector) {
        return click_element(w->gtk_window(), w->web_view(), selector);
    }

    // Clicks the field and types the text with real key presses, then waits until the page holds it.
    bool type_into(HostWindow* w, const std::string& field, const std::string& text) {
        // "email" becomes the selector [data-field="email"].
        return e2e::type_into(w->gtk_window(), w->web_view(), "[data-field=\"" + field + "\"]", text);
    }

    // Reads the store behind the account's back. The outer check is for a failed read, the inner
    // one for no item; both give nullopt.
    std::optional<account::Secret> stored() {
        auto text = m_store->load();
        if (!text || !*text)
            return std::nullopt;
        return account::parse_secret(**text);
    }

    // The short pump gives the view time to paint its latest state. A failed shot is recorded
    // without ending the test, so the remaining faces are still taken.
    void shoot(HostWindow* w, const std::string& name) {
        pump_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(save_view_shot(w->web_view(), "account-" + name)) << name;
    }

    class MemStore final : public account::SecretStore {
      public:
        Result<std::optional<std::string>> load() override { return item; }
        Result<void> save(const std::string& t) override {
            item = t;
            return {};
        }
        Result<void> remove() override {
            item.reset();
            return {};
        }
        // Unset means no item, as after remove(); an empty string would still count as one.
        std::optional<std::string> item;
    };

    static inline ServiceStub* s_stub = nullptr;
    // Shared with the account, so the item outlives uninstall_account() and a second install can
    // read it back.
    std::shared_ptr<account::SecretStore> m_store;
};

// The tray's account line as a panel reads it over dbusmenu: its label and its picture decoded.
struct AccountLine {
    std::string label;
    // Packed rows of four bytes a pixel; unset when the line has no picture, or one that can't be
    // decoded, isn't square or lacks alpha.
    std::optional<std::vector<std::uint8_t>> rgba; // side x side
    int side = 0;
};

// Asks over the bus anew on each call, so it can be polled until the menu has caught up. Gives
// nullopt while the item has no menu or the menu is empty.
std::optional<AccountLine> first_line(const std::string& dest, const std::string& item) {
    Json props = tray_testing::item_properties(dest, item);
    if (!props.contains("Menu"))
        return std::nullopt;
    Json layout = tray_testing::menu_layout(dest, props["Menu"].get<std::string>());
    if (!layout.is_array() || layout.empty())
        return std::nullopt;
    AccountLine line{layout[0].value("label", std::string()), std::nullopt, 0};
    if (layout[0].contains("iconPng")) {
        auto bytes = layout[0]["iconPng"].get<std::vector<std::uint8_t>>();
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
        // Closing first tells the loader the data is complete. Errors are passed over here: a bad
        // picture shows up as a null pixbuf, and rgba stays unset.
        gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
            pb && gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_width(pb) == gdk_pixbuf_get_height(pb)) {
            // The menu shows the picture at its own icon size.
            const int n = gdk_pixbuf_get_width(pb);
            std::vector<std::uint8_t> rgba(std::size_t(n) * n * 4);
            // A pixbuf row may be padded beyond n * 4 bytes, so rows are copied one at a time. In
            // the result, pixel (x, y) starts at (y * n + x) * 4.
            const int stride = gdk_pixbuf_get_rowstride(pb);
            for (int y = 0; y < n; ++y)
                std::memcpy(&rgba[std::size_t(y) * n * 4], gdk_pixbuf_read_pixels(pb) + y * stride,
                            std::size_t(n) * 4);
            line.rgba = std::move(rgba);
            line.side = n;
        }
        // The loader owns the pixbuf, so this must come after the pixels are copied.
        g_object_unref(loader);
    }
    return line;
}

TEST_F(AccountWindow, TypedSignInShowsProfileTrayPictureAndKeyringItemAndSignOutClearsThem) {
    // Other tests on this session bus may hold the watcher's name for a while: ours is queued until then.
    tray_testing::FakeWatcher watcher;
    ASSERT_TRUE(pump_until([&] { return watcher.owned(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(create_tray(*app));
    // Takes the tray down on every way out, a failed ASSERT included, and before the watcher,
    // which was declared earlier.
    struct TrayEnd {
        ~TrayEnd() { destroy_tray(); }
    } tray_end;
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }));
    const auto [dest, item] = watcher.items()[0];

    // Opened before signing in, so its Account page has to change by following the event and not
    // by loading late.
    open_settings_page(*app, "account");
    HostWindow* settings = nullptr;
    ASSERT_TRUE(pump_until([&] { return (settings = app->host().find("settings")) != nullptr; }));
    ASSERT_TRUE(wait_page(settings->web_view(), "!!document.querySelector('[data-action=\"sign-in\"]')"));

    HostWindow* w = open_account();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(page_true(w, "document.querySelector('form')?.dataset.mode === 'login'"));
    ASSERT_TRUE(type_into(w, "email", "ann@example.com"));
    ASSERT_TRUE(type_into(w, "password", "secret-pw"));
    ASSERT_TRUE(click(w, "[data-action=\"submit\"]"));
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"profile\"]')"))
        << eval(w, "return document.body.innerText;").dump();
    EXPECT_EQ(eval(w, "return document.querySelector('[data-profile=\"name\"]').textContent;"), "Ann");
    EXPECT_EQ(eval(w, "return document.querySelector('[data-profile=\"email\"]').textContent;"),
              "ann@example.com");

    // The keyring item holds the session; the tray's account line has the nickname and the red picture.
    auto secret = stored();
    ASSERT_TRUE(secret);
    EXPECT_FALSE(secret->token.empty());
    EXPECT_EQ(secret->member.value("nickname", ""), "Ann");
    // The picture is fetched apart from the sign-in reply and may arrive after the profile face,
    // hence the wait.
    ASSERT_TRUE(pump_until([] { return account_view().avatar.has_value(); }, std::chrono::seconds(20)));
    AccountView view = account_view();
    EXPECT_TRUE(view.signed_in);
    EXPECT_EQ(view.member.value("nickname", ""), "Ann");
    ASSERT_EQ(view.avatar->pixels.size(), 36u * 36u * 4u);
    // In a 36 x 36 RGBA picture the centre is pixel 18 * 36 + 18 = 666, so its red is byte 2664
    // and its alpha byte 2667. Byte 3 is the alpha of the top left pixel.
    const auto* centre = &view.avatar->pixels[(18 * 36 + 18) * 4];
    EXPECT_EQ(centre[0], 0xc8);
    EXPECT_EQ(centre[3], 255);
    EXPECT_EQ(view.avatar->pixels[3], 0) << "the corner is transparent";
    // The core fetched it once (the page's <img> fetches it too), without token or language headers.
    std::vector<HttpRequest> core_fetches;
    // The User-Agent tells the core's own requests from those of the web view.
    for (const auto& r : s_stub->requests_to("/files/ann.png"))
        if (r.headers.contains("user-agent") && r.headers.at("user-agent").starts_with("CorvaneTools/"))
            core_fetches.push_back(r);
    ASSERT_EQ(core_fetches.size(), 1u);
    EXPECT_FALSE(core_fetches[0].headers.contains("authorization"));
    EXPECT_FALSE(core_fetches[0].headers.contains("x-kr-lang"));

    // The tray's account line, as the panel reads it: the nickname and the round red picture.
    std::optional<AccountLine> line;
    ASSERT_TRUE(pump_until(
        [&] {
            line = first_line(dest, item);
            return line && line->label == "Ann" && line->rgba;
        },
        std::chrono::seconds(20)))
        << (line ? line->label : "(no menu)");
    // The menu's icon size isn't fixed here, so the centre is worked out from it: for a side of
    // 16, mid is 8, the pixel 136 and its red byte 544. The tolerance of 2 allows for rounding
    // when the picture is scaled.
    const int n = line->side, mid = n / 2;
    EXPECT_NEAR((*line->rgba)[(mid * n + mid) * 4], 0xc8, 2);
    EXPECT_EQ((*line->rgba)[(mid * n + mid) * 4 + 3], 255);
    EXPECT_EQ((*line->rgba)[3], 0) << "the corner is transparent";
    // The settings window's Account page followed "account:changed".
    ASSERT_TRUE(page_true(settings, "document.querySelector('[data-action=\"open-account\"]')"));

    // A restart reads the same item back.
    uninstall_account();
    auto again = install_account(*app, m_store);
    EXPECT_TRUE(again->session_token());

    // Signing out from the page deletes the item and shows the form.
    ASSERT_TRUE(click(w, "[data-action=\"logout\"]"));
    ASSERT_TRUE(page_true(w, "document.querySelector('form')?.dataset.mode === 'login'"));
    EXPECT_EQ(eval(w, "return document.querySelector('[data-field=\"password\"]').value;"), "");
    // Polled, because the page may show the form before the item is gone.
    ASSERT_TRUE(pump_until([&] { return !stored().has_value(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(account_view().signed_in);
    EXPECT_EQ(s_stub->requests_to(kApi + "/auth/logout").size(), 1u);
    ASSERT_TRUE(page_true(settings, "document.querySelector('[data-action=\"sign-in\"]')"))
        << "the settings window's Account page turns signed out";
    // The signed-out label is text in the interface language, so only the nickname and the picture
    // are checked to be gone.
    ASSERT_TRUE(pump_until([&] {
        line = first_line(dest, item);
        return line && !line->rgba && line->label != "Ann";
    }));
}

// Follows an account the service calls unverified: the refused login leads to the code form, and
// activation must send the password typed earlier, without asking again.
TEST_F(AccountWindow, UnverifiedAccountGetsACodeAndVerifiesWithThePasswordTypedAtSignIn) {
    // The user and password are valid for the stub, so only this scripted reply makes the login
    // fail.
    s_stub->script(kApi + "/auth/login", ServiceStub::envelope(4031, "not verified"));
    s_stub->script(kApi + "/auth/code", ServiceStub::envelope(0, "", Json{{"debugCode", "246810"}}));
    s_stub->script(
        kApi + "/auth/activate",
        ServiceStub::envelope(
            0, "", Json{{"token", s_stub->issue_token(7)}, {"member", {{"id", 7}, {"nickname", "Ann"}}}}));
    HostWindow* w = open_account();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(type_into(w, "email", "ann@example.com"));
    ASSERT_TRUE(type_into(w, "password", "secret-pw"));
    ASSERT_TRUE(click(w, "[data-action=\"submit\"]"));
    ASSERT_TRUE(page_true(w, "document.querySelector('form')?.dataset.mode === 'activate'"));
    EXPECT_EQ(eval(w, "return document.querySelector('[data-line]').textContent;"),
              "This email isn't verified yet. We sent a code to ann@example.com");
    // Nothing is typed here: the page fills the field from debugCode in the code reply.
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-field=\"code\"]').value === '246810'"));
    ASSERT_TRUE(click(w, "[data-action=\"submit\"]"));
    ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"profile\"]')"));
    auto activations = s_stub->requests_to(kApi + "/auth/activate");
    ASSERT_EQ(activations.size(), 1u);
    // Compares the whole body, so an extra or missing field fails too.
    EXPECT_EQ(Json::parse(activations[0].body),
              (Json{{"email", "ann@example.com"}, {"code", "246810"}, {"password", "secret-pw"}}));
    EXPECT_TRUE(stored().has_value());
}

// Walks one window through the faces in a fixed order for each language; every step starts on the
// face the last one left.
TEST_F(AccountWindow, EveryFaceInThreeLanguagesLightAndDark) {
    // Both the forgot and the activate steps ask for a code in each language, so this reply is
    // scripted for repeated use.
    s_stub->script(kApi + "/auth/code", ServiceStub::envelope(0, "", Json{{"debugCode", "123456"}}), 100);
    for (const char* lang : {"zh-CN", "en", "ja"}) {
        SCOPED_TRACE(lang);
        set_language(lang);
        HostWindow* w = open_account();
        ASSERT_NE(w, nullptr);
        // Setting a value by script fires no event, so "input" is sent by hand for the page to
        // notice the address.
        eval(w, "const e = document.querySelector('[data-field=\"email\"]'); e.value = 'ann@example.com';"
                "e.dispatchEvent(new Event('input')); return null;");
        // Clicks by script and waits for the form to reach the mode. A missing button is skipped
        // by "?.", and the wait then returns false.
        auto to = [&](const char* action, const char* mode) {
            eval(w, std::string("document.querySelector('[data-action=\"") + action +
                        "\"]')?.click(); return null;");
            return page_true(w,
                             std::string("document.querySelector('form')?.dataset.mode === '") + mode + "'");
        };
        // Takes a light and a dark shot, such as "account-login-en-dark". A failed ASSERT leaves
        // only this lambda, possibly with dark still on; TearDown resets it.
        auto both = [&](const std::string& name) {
            for (bool dark : {false, true}) {
                set_dark(dark);
                const std::string bg = dark ? "#17181f" : "#f6f7fb";
                // Waits for the theme's background to reach the page, or the shot could show the
                // previous colours. Custom property values can keep leading spaces, hence trim().
                ASSERT_TRUE(page_true(
                    w, "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim() === '" +
                           bg + "'"));
                shoot(w, name + "-" + lang + (dark ? "-dark" : "-light"));
            }
            set_dark(false);
        };
        both("login");
        ASSERT_TRUE(to("to-register", "register"));
        both("register");
        ASSERT_TRUE(to("to-login", "login"));
        ASSERT_TRUE(to("to-forgot", "forgot"));
        both("forgot");
        ASSERT_TRUE(to("submit", "reset"));
        both("reset");
        ASSERT_TRUE(to("to-login", "login"));
        ASSERT_TRUE(type_into(w, "password", "secret-pw"));
        // Scripted anew in each round and used up by the next submit; the second login below then
        // reaches the stub's real user and succeeds.
        s_stub->script(kApi + "/auth/login", ServiceStub::envelope(4031, "not verified"));
        ASSERT_TRUE(to("submit", "activate"));
        both("activate");
        ASSERT_TRUE(to("to-login", "login"));
        eval(w, "document.querySelector('[data-action=\"submit\"]').click(); return null;");
        ASSERT_TRUE(page_true(w, "document.querySelector('[data-face=\"profile\"]')"));
        both("profile");
        // Empties the store as well, so the next language begins at the login form.
        eval(w, "document.querySelector('[data-action=\"logout\"]').click(); return null;");
        ASSERT_TRUE(page_true(w, "document.querySelector('form')"));
        app->host().destroy("account");
        // The window is looked up by name, so the next round could pick up the old one if it were
        // still there.
        pump_until([&] { return app->host().find("account") == nullptr; }, std::chrono::seconds(5));
    }
}

} // namespace
} // namespace kr::e2e
