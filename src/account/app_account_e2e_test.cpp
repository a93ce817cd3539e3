// The account in the running program: start-up restores the stored session from the Secret Service, the tray's
// account line and the session token follow it, sign-out tells every window and rebuilds the tray.
#include "account/app_account.h"

#include "e2e/app_fixture.h"
#include "lib/invoke.h"
#include "service/service_base.h"
#include "tray/links.h"

#include <atomic>
#include <cstdlib>

namespace kr::e2e {
namespace {

class AccountApp : public AppFixture {
protected:
    void TearDown() override {
        uninstall_account();
        AppFixture::TearDown();
    }
};

TEST_F(AccountApp, StoredSessionSignsInAtStartAndSignOutReachesTrayAndWindows) {
    if (!std::getenv("KR_TEST_KEYRING"))
        GTEST_SKIP() << "no gnome-keyring in this session (run through scripts/test-session.sh)";
    auto store = account::keyring_store();
    const account::Secret secret{"tok-start", std::nullopt, Json{{"id", 5}, {"nickname", "Nia"}}};
    ASSERT_TRUE(store->save(account::secret_json(secret)));
    std::atomic<int> rebuilds{0};
    app->rebuild_tray_hook = [&] { ++rebuilds; };

    auto account = install_account(*app, store);
    ASSERT_TRUE(app->session_token);
    EXPECT_EQ(app->session_token(), "tok-start");
    AccountView view = account_view();
    EXPECT_TRUE(view.signed_in);
    EXPECT_EQ(view.member["nickname"], "Nia");

    account->clear_session();
    EXPECT_FALSE(app->session_token());
    EXPECT_FALSE(account_view().signed_in);
    EXPECT_EQ(rebuilds.load(), 1);
    auto left = store->load();
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->has_value()) << "sign-out deletes the item";
}

TEST_F(AccountApp, ApiBaseCommandAnswersTheBaseAddress) {
    ASSERT_TRUE(app->install_commands());
    std::string answer;
    bool ok = false;
    Invoke inv{"api_base", "settings", Json::object(), Responder([&](bool good, std::string text) {
                   ok = good;
                   answer = std::move(text);
               })};
    ASSERT_TRUE(app->commands().dispatch(std::move(inv)));
    EXPECT_TRUE(pump_until([&] { return !answer.empty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer, Json(service::read_service_base().api).dump());
}

TEST_F(AccountApp, AccountCommandsAnswerBadArgumentsAndAMissingAccountExactlyOnce) {
    ASSERT_TRUE(app->install_commands());
    struct Row {
        const char* command;
        Json args;
        bool ok;
        std::string contains; // in the answer's text
    };
    const Row rows[] = {
        {"account_login", Json{{"email", "a@b.co"}}, false, "missing required key password"},
        {"account_send_code", Json{{"email", "a@b.co"}, {"scene", 3}}, false, "scene"},
        {"account_activate", Json{{"email", "a@b.co"}, {"code", "1"}, {"password", "p"}, {"ref", 5}}, false, "ref"},
        {"account_reset", Json{{"email", "a@b.co"}, {"code", "1"}}, false, "missing required key password"},
        // No account made yet: the service cannot be reached, sign-out still answers signed out.
        {"account_login", Json{{"email", "a@b.co"}, {"password", "p"}}, false, "\"code\":-2"},
        {"account_refresh", Json::object(), false, "\"code\":-2"},
        {"account_logout", Json::object(), true, "\"signedIn\":false"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
        std::atomic<int> answers{0};
        std::string text;
        bool ok = false;
        Invoke inv{row.command, "account", row.args, Responder([&](bool good, std::string t) {
                       ok = good;
                       text = std::move(t);
                       ++answers;
                   })};
        ASSERT_TRUE(app->commands().dispatch(std::move(inv)));
        ASSERT_TRUE(pump_until([&] { return answers.load() > 0; }, std::chrono::seconds(20)));
        pump_for(std::chrono::milliseconds(50));
        EXPECT_EQ(answers.load(), 1);
        EXPECT_EQ(ok, row.ok) << text;
        EXPECT_NE(text.find(row.contains), std::string::npos) << text;
    }
}

} // namespace
} // namespace kr::e2e
