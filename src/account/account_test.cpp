// The session against the loopback stand-in: authorised requests, renewal through the centre, sign-out.
#include "account/account.h"
#include "account/test_store.h"

#include "base/tasks.h"
#include "support/service_stub.h"

#include <gtest/gtest.h>

#include <future>

namespace kr::account {
namespace {

using test_support::HttpReply;
using test_support::ServiceStub;

// One stub service, one memory store and an account wired to both. Two hooks capture `this`, so an
// account that outlives its Rig may only take paths that send no event. update_tray_avatar is left
// unset, so a sign-out starts no background task.
struct Rig {
    ServiceStub stub;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::mutex m;
    std::vector<std::string> events;
    int tray_rebuilds = 0;
    std::shared_ptr<Account> account;

    Rig() {
        AccountHooks hooks;
        hooks.emit_changed = [this](const OrderedJson& s) {
            // Hooks run on the thread that changed the session, which may not be the test's, hence
            // the mutex around the records.
            std::lock_guard l(m);
            events.push_back(s.dump());
        };
        hooks.rebuild_tray = [this] {
            std::lock_guard l(m);
            ++tray_rebuilds;
        };
        hooks.language = [] { return std::string("en"); };
        // The address is taken once: a test may call the account after the stand-in server is gone.
        hooks.url = [base = stub.api_url("")](std::string_view path) { return base + std::string(path); };
        account = std::make_shared<Account>(store, hooks);
        // The same id and nickname as in sign_in, so a renewal answered by the stub passes the
        // member check in renew.
        stub.add_user("a@example.com", "pw", Json{{"id", 7}, {"nickname", "Ann"}});
    }
    // Signed in as member 7 with a service token and, when asked, a centre session.
    std::string sign_in(bool with_center) {
        std::string token = stub.issue_token(7);
        Secret s{token, std::nullopt, Json{{"id", 7}, {"nickname", "Ann"}}};
        if (with_center) {
            stub.enable_center();
            s.center_session = stub.issue_center_session(7);
        }
        // Sets the state directly, without an event, so the records start empty and a test counts
        // only what its own requests cause.
        account->with_state([&](AccountState& st) { st.secret = s; });
        account->save_secret(s);
        return token;
    }
    std::vector<std::string> seen_events() {
        std::lock_guard l(m);
        return events;
    }
};

// What text_error gives for "err.expired" in English, the language the Rig sets. The ends of a
// session tested here all report it.
const ApiError kExpired{401, "Your session has expired. Please sign in again."};

// send_authorised_request returns before it builds a request when there is no token, so the stub
// must have seen nothing.
TEST(AccountSession, SignedOutRequestFailsWithSignInAndSendsNothing) {
    Rig rig;
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{401, "Please sign in first"}));
    EXPECT_TRUE(rig.stub.requests().empty());
    EXPECT_EQ(account_state_json(rig.account->account_snapshot()).dump(),
              R"({"signedIn":false,"member":null,"quota":null,"refreshedAt":0})");
}

// Without a centre session renew ends the session before it asks for the centre configuration. A
// single clear_session accounts for the one event, the one tray rebuild and the emptied store.
TEST(AccountSession, RefusalWithoutCentreSessionSignsOutAtOnce) {
    Rig rig;
    std::string token = rig.sign_in(false);
    rig.stub.expire_token(token);
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kExpired);
    EXPECT_FALSE(rig.account->session_token());
    EXPECT_FALSE(rig.store->current());
    ASSERT_EQ(rig.seen_events().size(), 1u);
    EXPECT_EQ(rig.seen_events()[0], R"({"signedIn":false,"member":null,"quota":null,"refreshedAt":0})");
    EXPECT_EQ(rig.tray_rebuilds, 1);
    EXPECT_TRUE(rig.stub.requests_to("/center/v1/auth/session/code").empty());
}

TEST(AccountSession, SimultaneousRefusalsRenewOnceAndBothRetryWithTheNewToken) {
    Rig rig;
    std::string old = rig.sign_in(true);
    rig.stub.expire_token(old);
    // Both requests are held until both have been refused, so they carry the same stale token.
    rig.stub.gather("/api/v1/app/me", 2);
    auto first = std::async(std::launch::async, [&] { return rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt); });
    auto second = std::async(std::launch::async, [&] { return rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_TRUE(b.has_value()) << b.error().message;
    // The second thread waits on the renewal mutex, then finds a token other than the one it was
    // refused with and retries without asking the centre.
    EXPECT_EQ(rig.stub.requests_to("/center/v1/auth/session/code").size(), 1u);
    EXPECT_EQ(rig.stub.requests_to("/api/v1/app/auth/center/exchange").size(), 1u);
    auto token = rig.account->session_token();
    ASSERT_TRUE(token);
    EXPECT_NE(*token, old);
    auto retried = rig.stub.requests_to("/api/v1/app/me");
    // Two refused requests and two retries. As both first requests are held together, entries 0
    // and 1 carry the old token and entries 2 and 3 the new one.
    ASSERT_EQ(retried.size(), 4u);
    EXPECT_EQ(retried[2].headers["authorization"], "Bearer " + *token);
    EXPECT_EQ(retried[3].headers["authorization"], "Bearer " + *token);
    // Renewal is silent and saved.
    EXPECT_TRUE(rig.seen_events().empty());
    // Reads the stored item and not the memory, so it shows that renew saved the new token with
    // the centre session and the member.
    auto saved = parse_secret(rig.store->current().value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token, *token);
    EXPECT_NE(saved->center_session, std::nullopt);
    EXPECT_EQ(saved->member, (Json{{"id", 7}, {"nickname", "Ann"}}));
}

TEST(AccountSession, SecondRefusalWithinAMinuteOfARenewalSignsOut) {
    Rig rig;
    std::string old = rig.sign_in(true);
    rig.stub.expire_token(old);
    // This renewal succeeds and leaves its time in renew_attempt_at, which makes the next refusal
    // a recent one.
    ASSERT_TRUE(rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt).has_value());
    rig.stub.expire_token(*rig.account->session_token());
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kExpired);
    EXPECT_FALSE(rig.account->session_token());
    // Still the one request from the first renewal: the second refusal ended the session before
    // the centre was asked again.
    EXPECT_EQ(rig.stub.requests_to("/center/v1/auth/session/code").size(), 1u);
}

// Here the renewal itself works and the new token is refused too. The sign-out comes from the
// second 401 in send_authorised_request, not from renew, and there is no third attempt.
TEST(AccountSession, RetryRefusedAgainSignsOut) {
    Rig rig;
    rig.stub.expire_token(rig.sign_in(true));
    rig.stub.script("/api/v1/app/me", ServiceStub::envelope(401, "no", nullptr), 2);
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kExpired);
    EXPECT_FALSE(rig.account->session_token());
    EXPECT_EQ(rig.stub.requests_to("/api/v1/app/me").size(), 2u);
}

// A network failure at the centre takes the branch in renew that keeps the session and resets
// renew_attempt_at.
TEST(AccountSession, NetworkFailureDuringRenewalKeepsTheSessionAndAllowsAnotherRenewal) {
    Rig rig;
    std::string old = rig.sign_in(true);
    rig.stub.expire_token(old);
    rig.stub.script("/center/v1/auth/session/code", HttpReply{200, "", "application/json", {}, 0, true}, 2);
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -2);
    EXPECT_EQ(rig.account->session_token(), old);
    EXPECT_TRUE(rig.seen_events().empty());
    // Sent well within the 60 quiet seconds. Had the failed attempt kept its time, this refusal
    // would count as recent and sign out instead of renewing.
    auto again = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_NE(rig.account->session_token(), old);
}

// The exchange answers with id 8 while the session belongs to id 7, so renew drops the reply
// before its token reaches the state or the store.
TEST(AccountSession, RenewalForAnotherMemberSignsOut) {
    Rig rig;
    rig.stub.expire_token(rig.sign_in(true));
    rig.stub.script("/api/v1/app/auth/center/exchange",
                    ServiceStub::envelope(0, "", Json{{"token", "tok-x"}, {"member", {{"id", 8}}}}));
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kExpired);
    EXPECT_FALSE(rig.account->session_token());
    EXPECT_FALSE(rig.store->current());
}

TEST(AccountSession, RenewalWithoutMemberKeepsTheStoredMember) {
    Rig rig;
    std::string old = rig.sign_in(true);
    rig.stub.expire_token(old);
    // Issued by the stub, so that the retry after the scripted exchange is accepted.
    std::string fresh = rig.stub.issue_token(7);
    rig.stub.script("/api/v1/app/auth/center/exchange", ServiceStub::envelope(0, "", Json{{"token", fresh}}));
    // The member check compares the stored id with none: a reply without member passes only for an
    // id-less session, so this session keeps no id.
    rig.account->with_state([](AccountState& s) { s.secret->member = Json{{"nickname", "Ann"}}; });
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto saved = parse_secret(rig.store->current().value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token, fresh);
    EXPECT_EQ(saved->member, (Json{{"nickname", "Ann"}}));
    EXPECT_TRUE(saved->center_session && saved->center_session->starts_with("csess-"));
}

// An HTTP status of 401 with an HTML body is reported with code -1. send_authorised_request
// compares the error code with 401, so it returns the error and leaves the session alone.
TEST(AccountSession, OnlyAnEnvelope401StartsARenewal) {
    Rig rig;
    std::string token = rig.sign_in(true);
    rig.stub.script("/api/v1/app/me", HttpReply{401, "<html>401</html>", "text/html"});
    auto r = rig.account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{-1, "Unexpected server response (HTTP 401)"}));
    EXPECT_EQ(rig.account->session_token(), token);
    EXPECT_TRUE(rig.stub.requests_to("/center/v1/auth/session/code").empty());
}

TEST(AccountSession, ServiceUnreachableLeavesSessionAndItemAsTheyWere) {
    std::optional<std::string> before;
    std::shared_ptr<Account> account;
    std::shared_ptr<MemoryStore> store;
    {
        Rig rig;
        rig.sign_in(true);
        before = rig.store->current();
        // These references keep the account and the store alive after the Rig and its stub are
        // destroyed.
        account = rig.account;
        store = rig.store;
    } // the stand-in is gone
    // The first request already fails with -2, so renew is not entered and no event is sent, which
    // matters because the hooks still point to the destroyed Rig.
    auto r = account->send_authorised_request("GET", "/me", nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{-2, "Can't reach the server. Check your network."}));
    EXPECT_TRUE(account->session_token());
    EXPECT_EQ(store->current(), before);
}

// An empty token, text that is not JSON and a missing item all count as signed out, without an
// error.
TEST(AccountSession, RestoreSignsInOnlyWithAStoredTokenAndAppliesALateAnswer) {
    struct Case {
        std::optional<std::string> item;
        bool signed_in;
    } cases[] = {
        {R"({"token":"t","centerSession":null,"member":{"id":1}})", true},
        {R"({"token":"","centerSession":null,"member":null})", false},
        {"garbage", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemoryStore>();
        store->item = c.item;
        // With no hooks set, the account uses its own fallbacks and skips the events.
        auto account = std::make_shared<Account>(store, AccountHooks{});
        // The limit is only an upper bound; the wait ends as soon as the worker reports the read,
        // even when it found nothing.
        EXPECT_EQ(account->restore(std::chrono::seconds(30)), c.signed_in) << c.item.value_or("(none)");
        EXPECT_EQ(account->session_token().has_value(), c.signed_in);
    }
}

// A store that answers only when released: start-up must not wait for it, and applies it when it comes.
class SlowStore final : public SecretStore {
public:
    // load blocks until a test calls release.set_value(). Each test must do so, because the worker
    // holds the store and would otherwise wait forever.
    std::promise<void> release;
    // Built from `release`, so it must be declared after it. A shared future lets load wait more
    // than once, where a plain one gives its value a single time.
    std::shared_future<void> released = release.get_future().share();
    Result<std::optional<std::string>> load() override {
        released.wait();
        return std::optional<std::string>(R"({"token":"late","centerSession":null,"member":null})");
    }
    Result<void> save(const std::string&) override { return {}; }
    Result<void> remove() override { return {}; }
};

TEST(AccountSession, LateKeyringAnswerSignsInWithAnEvent) {
    auto store = std::make_shared<SlowStore>();
    std::promise<std::string> event;
    AccountHooks hooks;
    // A promise takes one value, and a second set_value throws, so this hook also relies on the
    // event being sent once.
    hooks.emit_changed = [&](const OrderedJson& s) { event.set_value(s.dump()); };
    auto account = std::make_shared<Account>(store, hooks);
    // The 10 ms pass while load is blocked. The waiter then no longer counts, so the answer is
    // left to the worker, which applies it with an event.
    EXPECT_FALSE(account->restore(std::chrono::milliseconds(10)));
    EXPECT_FALSE(account->session_token());
    store->release.set_value();
    // Asking for the future after the release is fine: the promise keeps a value that was set
    // earlier.
    auto f = event.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), R"({"signedIn":true,"member":null,"quota":null,"refreshedAt":0})");
    // The worker stores the secret before it sends the event, so the token is there once the event
    // has been received.
    EXPECT_EQ(account->session_token(), "late");
    tasks::drain();
}

// Start-up begins the read without waiting (the status icon comes first). The answer is then either taken by
// a later waiter or, with nobody waiting, applied with an event; either way the session is in.
TEST(AccountSession, ARestoreBegunWithoutWaitingSignsInWhenTheAnswerComes) {
    for (const bool waiter : {true, false}) {
        auto store = std::make_shared<SlowStore>();
        std::promise<std::string> event;
        AccountHooks hooks;
        hooks.emit_changed = [&](const OrderedJson& s) { event.set_value(s.dump()); };
        auto account = std::make_shared<Account>(store, hooks);
        account->begin_restore(); // returns while the store holds its answer
        // The store has not been released yet, so this holds however the threads are scheduled.
        EXPECT_FALSE(account->session_token());
        store->release.set_value();
        if (waiter) {
            EXPECT_TRUE(account->wait_restored(std::chrono::seconds(60)));
        } else {
            auto f = event.get_future();
            ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(f.get(), R"({"signedIn":true,"member":null,"quota":null,"refreshedAt":0})");
        }
        EXPECT_EQ(account->session_token(), "late") << (waiter ? "waited for" : "not waited for");
        // The read has already been answered, so this call does not wait; it only reports that a
        // session is present.
        EXPECT_TRUE(account->wait_restored(std::chrono::seconds(60)));
        tasks::drain();
    }
}

} // namespace
} // namespace kr::account
