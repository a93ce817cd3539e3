// The account in the running program: start-up restores the stored session from the Secret Service, the tray's
// account line and the session token follow it, sign-out tells every window and rebuilds the tray.
#include "account/app_account.h"

#include "e2e/app_fixture.h"
#include "lib/invoke.h"
#include "account/test_store.h"
#include "service/call_pool.h"
#include "service/service_base.h"
#include "tray/links.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A service that takes connections and never answers them.
class SilentService : public AppFixture {
protected:
    static void SetUpTestSuite() {
        s_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(s_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s_listener, 512) == 0 &&
            ::getsockname(s_listener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            ::setenv("KR_DESKTOP_API", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
        AppFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite() { stop_service(); }
    // Closing the listener resets the connections it holds: the calls on them end.
    static void stop_service() {
        if (s_listener >= 0)
            ::close(s_listener);
        s_listener = -1;
    }
    void TearDown() override {
        uninstall_account();
        AppFixture::TearDown();
    }
    static inline int s_listener = -1;
};

// Each service call held a thread of the shared pool while it waited on the network: a hundred calls to a
// silent service left every other asynchronous command unanswered until they timed out.
TEST_F(SilentService, AHundredCallsWaitingOnTheServiceLeaveOtherCommandsAnswered) {
    ASSERT_TRUE(app->install_commands());
    ASSERT_EQ(service::read_service_base().api.find("http://127.0.0.1:"), 0u);
    auto store = std::make_shared<account::MemoryStore>();
    store->item = account::secret_json(account::Secret{"tok", std::nullopt, Json{{"id", 5}}});
    install_account(*app, store);
    ASSERT_TRUE(app->session_token && app->session_token());

    std::atomic<int> answered{0}, refused{0};
    for (int i = 0; i < 100; ++i) {
        Invoke inv{"api_call", "panel", Json{{"method", "POST"}, {"path", "/translate/text"}, {"body", {{"q", "x"}}}},
                   Responder([&](bool, std::string text) {
                       ++(text.find("too many service calls") != std::string::npos ? refused : answered);
                   })};
        ASSERT_TRUE(app->commands().dispatch(std::move(inv)));
    }
    std::atomic<bool> status{false};
    std::atomic<int> calls_answered_before{-1};
    Invoke inv{"translate_status", "panel", Json{{"pairs", Json::array()}}, Responder([&](bool, std::string) {
                   calls_answered_before = answered.load();
                   status = true;
               })};
    ASSERT_TRUE(app->commands().dispatch(std::move(inv)));
    EXPECT_TRUE(pump_until([&] { return status.load(); }, std::chrono::seconds(60)));
    EXPECT_EQ(calls_answered_before.load(), 0) << "answered only once service calls had ended";
    // Those past the calls' own threads and queue are refused at once, with a clear error. How many of the
    // threads had taken a call off the queue when the last calls came depends on the machine, so the count lies
    // between the queue alone and the queue with every thread busy.
    const int fewest = 100 - service::kCallThreads - int(service::kMaxWaitingCalls);
    EXPECT_TRUE(pump_until([&] { return refused.load() >= fewest; }, std::chrono::seconds(60)));
    EXPECT_LE(refused.load(), 100 - int(service::kMaxWaitingCalls));
    stop_service();
    EXPECT_TRUE(pump_until([&] { return answered.load() + refused.load() == 100; }, std::chrono::seconds(120)));
}

} // namespace
} // namespace kr::e2e
