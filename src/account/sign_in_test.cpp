// Signing in and out and the account refresh, against the loopback stand-in of the service and its centre.
#include "account/sign_in.h"
#include "account/test_store.h"

#include "support/service_stub.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>

namespace kr::account {
namespace {

using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::ServiceStub;

// The log holds full paths. Those of the service start with this prefix, those of the centre with
// "/center", so the tests can tell which side was asked.
const std::string kApi = "/api/v1/app";

// Records what the state was when the item was written.
class WatchingStore final : public SecretStore {
  public:
    Result<std::optional<std::string>> load() override { return inner.load(); }
    Result<void> save(const std::string& text) override {
        // The account is built from this store, so the pointer is null until the Rig sets it; a
        // save before that is passed on without a record.
        if (account)
            signed_in_at_save.push_back(account->session_token().has_value());
        return inner.save(text);
    }
    Result<void> remove() override { return inner.remove(); }
    MemoryStore inner;
    // Does not own the account; the Rig holds both.
    Account* account = nullptr;
    std::vector<bool> signed_in_at_save;
};

// Unlike a rig that plants a secret, this one leaves the account signed out and gives the stub a
// user, so tests sign in through the real calls. The hooks capture this, so it must not be moved.
struct Rig {
    ServiceStub stub;
    std::shared_ptr<WatchingStore> store = std::make_shared<WatchingStore>();
    // Guards events, because the refresh loop emits from pool tasks while the test reads the list.
    std::mutex m;
    std::vector<std::string> events;
    std::shared_ptr<Account> account;

    Rig() {
        AccountHooks hooks;
        hooks.emit_changed = [this](const OrderedJson& s) {
            std::lock_guard l(m);
            events.push_back(s.dump());
        };
        hooks.language = [] { return std::string("en"); };
        hooks.url = [this](std::string_view path) { return stub.api_url(std::string(path)); };
        account = std::make_shared<Account>(store, hooks);
        store->account = account.get();
        stub.add_user("a@example.com", "secret-pw",
                      Json{{"id", 7}, {"nickname", "Ann"}, {"email", "a@example.com"}});
    }
    // In the order of arrival, so a test can compare a whole flow with a list.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : stub.requests())
            out.push_back(r.path);
        return out;
    }
    std::vector<std::string> seen_events() {
        std::lock_guard l(m);
        return events;
    }
    // What the store holds now, read back from its text, not the secret in the account's state.
    std::optional<Secret> stored() {
        auto text = store->inner.current();
        return text ? parse_secret(*text) : std::nullopt;
    }
};

// Parses without exceptions: an empty body, such as that of a GET, gives a discarded value that is
// not an object, so callers can test it instead of catching.
Json body_of(const HttpRequest& r) {
    return Json::parse(r.body, nullptr, false);
}

TEST(SignIn, DisabledCentreIsAskedAtEverySignInThenServiceLoginThenRefresh) {
    Rig rig;
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    // The requests of one login with no centre: ask for the configuration, log in, then the two
    // requests of the refresh. The second login repeats all four, so the answer that there is no
    // centre is not remembered.
    const std::vector<std::string> once = {kApi + "/auth/center/config", kApi + "/auth/login", kApi + "/me",
                                           kApi + "/ai/quota"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(rig.paths(), twice);
    auto status = rig.account->account_snapshot();
    EXPECT_TRUE(status.signed_in);
    EXPECT_EQ(status.quota, (Json{{"credits", 100}}));
    EXPECT_GT(status.refreshed_at, 0u);
    auto stored = rig.stored();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->center_session);
    // One event per login: the refresh inside a sign-in sends none of its own.
    EXPECT_EQ(rig.seen_events().size(), 2u);
    // The item is written before the state shows the session.
    ASSERT_FALSE(rig.store->signed_in_at_save.empty());
    // Only the first save is looked at, since by the second login the state already holds a
    // session.
    EXPECT_FALSE(rig.store->signed_in_at_save.front());
}

TEST(SignIn, EnabledCentreIsAskedOnceAndItsSessionIsStored) {
    Rig rig;
    rig.stub.enable_center("desktop-test");
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    // Two logins but one question: unlike the disabled answer, an enabled configuration is kept.
    EXPECT_EQ(rig.stub.requests_to(kApi + "/auth/center/config").size(), 1u);
    auto codes = rig.stub.requests_to("/center/v1/auth/email/login");
    ASSERT_EQ(codes.size(), 2u);
    Json code_body = body_of(codes[0]);
    // The sign-in passes only the email and password; the other four fields are added while the
    // account requests the code.
    for (const char* key :
         {"email", "password", "clientId", "device", "codeChallenge", "codeChallengeMethod"})
        EXPECT_TRUE(code_body.contains(key)) << key;
    EXPECT_EQ(rig.stub.requests_to(kApi + "/auth/center/exchange").size(), 2u);
    // With a centre the credentials must not go to the service's own login path as well.
    EXPECT_TRUE(rig.stub.requests_to(kApi + "/auth/login").empty());
    auto stored = rig.stored();
    ASSERT_TRUE(stored && stored->center_session);
    EXPECT_TRUE(stored->center_session->starts_with("csess-"));
}

TEST(SignIn, ReferralTravelsOnlyInTheActivationOrExchangeBody) {
    struct Row {
        bool centre;
        std::optional<std::string> ref;
        bool ref_sent;
    };
    // Null and "" must behave alike on both routes; only "R1" may appear in a body.
    const Row rows[] = {{false, std::nullopt, false}, {false, "", false}, {false, "R1", true},
                        {true, std::nullopt, false},  {true, "", false},  {true, "R1", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.centre ? "centre " : "service ") +
                     (row.ref ? "'" + *row.ref + "'" : "null"));
        Rig rig;
        if (row.centre) {
            rig.stub.enable_center();
            // The centre stand-in knows only the login path; the activation answers as a login would.
            rig.stub.script("/center/v1/auth/email/activate",
                            ServiceStub::envelope(0, "", Json{{"code", "unknown"}, {"sessionToken", "cs"}}));
        } else {
            rig.stub.script(kApi + "/auth/activate",
                            ServiceStub::envelope(0, "", Json{{"token", "t1"}, {"member", {{"id", 7}}}}));
        }
        (void)account_activate(*rig.account, "a@example.com", "123456", "secret-pw", row.ref);
        for (const auto& r : rig.stub.requests()) {
            Json b = body_of(r);
            const bool has_ref = b.is_object() && b.contains("ref");
            // Each route has one place for the referral. In the centre row with "R1", the
            // activation body must lack it and the exchange body must have it.
            const bool where_allowed =
                r.path == kApi + (row.centre ? "/auth/center/exchange" : "/auth/activate");
            EXPECT_EQ(has_ref, row.ref_sent && where_allowed) << r.path;
            if (has_ref) {
                EXPECT_EQ(b["ref"], "R1");
            }
        }
    }
}

TEST(SignIn, EmptyTokenRejectsAndStaysSignedOut) {
    Rig rig;
    // The envelope reports success and even carries a member, so the empty token alone must cause
    // the refusal.
    rig.stub.script(kApi + "/auth/login",
                    ServiceStub::envelope(0, "", Json{{"token", ""}, {"member", {{"id", 7}}}}));
    auto r = account_login(*rig.account, "a@example.com", "secret-pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -1);
    // The error is built from status 200, and its text shows that number.
    EXPECT_NE(r.error().message.find("200"), std::string::npos) << r.error().message;
    EXPECT_FALSE(rig.account->session_token());
    // The check for the token comes before the save, so there is no stored item, no session and no
    // event.
    EXPECT_FALSE(rig.store->inner.current());
    EXPECT_TRUE(rig.seen_events().empty());
}

TEST(SignIn, FailedRefreshDoesNotFailTheSignIn) {
    Rig rig;
    // Breaks only the refresh; the login before it succeeds.
    rig.stub.script(kApi + "/me", ServiceStub::envelope(500, "down"));
    auto r = account_login(*rig.account, "a@example.com", "secret-pw");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->signed_in);
    // The null balance and the time 0 set by the sign-in remain, since the failing "/me" ends the
    // refresh before it writes anything.
    EXPECT_EQ(r->quota, nullptr);
    EXPECT_EQ(r->refreshed_at, 0u);
}

TEST(SignIn, RegistrationResolvesTheDataAndDoesNotSignIn) {
    Rig rig;
    rig.stub.script(kApi + "/auth/register",
                    ServiceStub::envelope(0, "", Json{{"cooldown", 30}, {"debugCode", "424242"}}));
    auto r = account_register(*rig.account, "new@example.com", "pw123456");
    ASSERT_TRUE(r);
    // The caller gets the whole data of the reply, and the lines below show that neither state nor
    // listeners noticed.
    EXPECT_EQ(*r, (Json{{"cooldown", 30}, {"debugCode", "424242"}}));
    EXPECT_FALSE(rig.account->session_token());
    EXPECT_TRUE(rig.seen_events().empty());
    auto code = account_send_code(*rig.account, "new@example.com", "activate");
    ASSERT_TRUE(code);
    EXPECT_EQ(body_of(rig.stub.requests_to(kApi + "/auth/code").at(0)),
              (Json{{"email", "new@example.com"}, {"scene", "activate"}}));
}

TEST(SignOut, AlwaysEndsTheLocalSession) {
    struct Row {
        const char* name;
        bool signed_in;
        bool reachable;
        // The least number of requests expected, not an exact count, except that 0 means none at
        // all.
        std::size_t requests;
    };
    const Row rows[] = {{"signed out sends nothing", false, true, 0},
                        {"reachable service", true, true, 1},
                        {"unreachable service", true, false, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        if (row.signed_in) {
            ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
        }
        // The login has already sent requests and an event, so both are counted from here.
        const auto before = rig.stub.requests().size();
        const auto events_before = rig.seen_events().size();
        if (!row.reachable) {
            HttpReply dropped;
            dropped.drop = true;
            rig.stub.script(kApi + "/auth/logout", dropped);
        }
        auto status = account_logout(*rig.account);
        EXPECT_FALSE(status.signed_in);
        // A dropped connection may be tried once more by the client: at least one, none when signed out.
        const auto made = rig.stub.requests().size() - before;
        if (row.requests == 0) {
            EXPECT_EQ(made, 0u);
        } else {
            EXPECT_GE(made, row.requests);
        }
        EXPECT_FALSE(rig.account->session_token());
        EXPECT_FALSE(rig.store->inner.current());
        // Exactly one more event in every row, also when nobody was signed in or the service could
        // not be reached.
        ASSERT_EQ(rig.seen_events().size(), events_before + 1);
        EXPECT_NE(rig.seen_events().back().find("\"signedIn\":false"), std::string::npos);
    }
}

TEST(SignOut, CentreSessionIsEndedAtTheCentreToo) {
    Rig rig;
    rig.stub.enable_center();
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    // Read before the logout, which removes the stored item.
    const std::string session = *rig.stored()->center_session;
    account_logout(*rig.account);
    auto ends = rig.stub.requests_to("/center/v1/auth/logout");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].headers.at("authorization"), "Bearer " + session);
    // The centre's sign-out sends an empty object as its body, not an empty text.
    EXPECT_EQ(ends[0].body, "{}");
    // Both sides are told: the centre gets its own session, the service the account's token.
    EXPECT_EQ(rig.stub.requests_to(kApi + "/auth/logout").size(), 1u);
}

TEST(Refresh, SignedOutAnswersWithoutTrafficAndStillTellsTheWindows) {
    Rig rig;
    auto r = account_refresh(*rig.account);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->signed_in);
    EXPECT_TRUE(rig.stub.requests().empty());
    // Signed out counts as a successful refresh, so the event is sent although nothing was
    // fetched.
    EXPECT_EQ(rig.seen_events().size(), 1u);
}

TEST(Refresh, QuotaFailureKeepsTheBalanceAndMissingMemberWritesNothing) {
    Rig rig;
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    // Counted after the login, whose own writes must not blur the comparison at the end.
    const int saves = rig.store->inner.saves;
    const auto first = rig.account->account_snapshot();
    rig.stub.script(kApi + "/ai/quota", ServiceStub::envelope(5000, "no quota"));
    // A successful reply without a member: the refresh must keep the member it has, not clear it.
    rig.stub.script(kApi + "/me", ServiceStub::envelope(0, "", Json{{"other", 1}}));
    auto r = account_refresh(*rig.account);
    ASSERT_TRUE(r);
    // The balance is the 100 from the login, because the failed quota request does not overwrite
    // it.
    EXPECT_EQ(r->quota, (Json{{"credits", 100}}));
    EXPECT_EQ(r->member, first.member);
    // Not strictly greater: the time is in milliseconds, and both refreshes can fall into the same
    // one.
    EXPECT_GE(r->refreshed_at, first.refreshed_at);
    // Same member from "/me": no write either.
    ASSERT_TRUE(account_refresh(*rig.account));
    // Covers two refreshes, one without a member and one with the same member; neither changes the
    // secret, so neither writes.
    EXPECT_EQ(rig.store->inner.saves, saves);
}

TEST(Refresh, ChangedMemberIsWrittenAndFailingMeRejectsWithoutEvent) {
    Rig rig;
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    rig.stub.script(kApi + "/me",
                    ServiceStub::envelope(0, "", Json{{"member", {{"id", 7}, {"nickname", "Bo"}}}}));
    ASSERT_TRUE(account_refresh(*rig.account));
    // Read from the store, so it proves the new nickname was saved and not only put in the state.
    EXPECT_EQ(rig.stored()->member, (Json{{"id", 7}, {"nickname", "Bo"}}));
    const auto events = rig.seen_events().size();
    rig.stub.script(kApi + "/me", ServiceStub::envelope(500, "down"));
    auto r = account_refresh(*rig.account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 500);
    // The count was taken after the successful refresh, so the failing one must add nothing.
    EXPECT_EQ(rig.seen_events().size(), events);
}

TEST(SignIn, ActivationAndResetEndSignedInThroughTheirOwnPaths) {
    struct Row {
        const char* name;
        bool centre;
        std::string path; // where the credentials go
    };
    // The same two calls on both routes. The path is where the email, code and password must
    // arrive, and it differs between service and centre.
    const Row rows[] = {{"activate", false, kApi + "/auth/activate"},
                        {"reset", false, kApi + "/auth/password/reset"},
                        {"activate", true, "/center/v1/auth/email/activate"},
                        {"reset", true, "/center/v1/auth/password/reset"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.centre ? " via the centre" : ""));
        Rig rig;
        if (row.centre)
            rig.stub.enable_center();
        else
            rig.stub.script(row.path,
                            ServiceStub::envelope(
                                0, "", Json{{"token", rig.stub.issue_token(7)}, {"member", {{"id", 7}}}}));
        auto r = std::string(row.name) == "activate"
                     ? account_activate(*rig.account, "a@example.com", "123456", "new-pw", std::nullopt)
                     : account_reset(*rig.account, "a@example.com", "123456", "new-pw");
        // Exactly one request there, checked before the outcome because the credentials are sent
        // in the centre rows too.
        auto sent = rig.stub.requests_to(row.path);
        ASSERT_EQ(sent.size(), 1u);
        Json body = body_of(sent[0]);
        EXPECT_EQ(body["email"], "a@example.com");
        EXPECT_EQ(body["code"], "123456");
        EXPECT_EQ(body["password"], "new-pw");
        if (row.centre) {
            // The stand-in's centre does not know these paths: the failure is the command's, nothing changes.
            EXPECT_FALSE(r);
            EXPECT_FALSE(rig.account->session_token());
        } else {
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->signed_in);
            EXPECT_TRUE(rig.stored());
        }
    }
}

TEST(RefreshLoop, PictureFirstThenRefreshAtOnceThenAgainFromTheMainContextTimer) {
    Rig rig;
    ASSERT_TRUE(account_login(*rig.account, "a@example.com", "secret-pw"));
    // The login has already asked "/me" once, so the rounds are counted from this number.
    const auto me_before = rig.stub.requests_to(kApi + "/me").size();
    std::atomic<int> pictures{0};
    // Stays -1 until the picture hook runs, so a hook that never ran cannot pass for one that ran
    // before any refresh.
    std::atomic<long> me_at_picture{-1};
    AccountHooks hooks = rig.account->hooks();
    hooks.update_tray_avatar = [&] {
        // Only the first call records the count, so a later call could not hide a wrong order.
        if (pictures++ == 0)
            me_at_picture = static_cast<long>(rig.stub.requests_to(kApi + "/me").size());
    };
    // A second account is needed because the hooks are fixed when an account is built. The copied
    // hooks still report to this Rig's events.
    auto account = std::make_shared<Account>(rig.store, hooks);
    // Takes over the stored secret directly, so no further login adds to the "/me" count.
    account->with_state([&](AccountState& s) { s.secret = rig.stored(); });
    start_account_refresh_loop(account, std::chrono::seconds(1));
    auto me_count = [&] { return rig.stub.requests_to(kApi + "/me").size() - me_before; };
    // The first round needs no main loop; the next one comes from a timer of the main context.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Does not run the main context, so a first round that waited for it would never come.
    while (me_count() < 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one: the next round needs a timer, and the main context that fires it has not run
    // yet.
    ASSERT_EQ(me_count(), 1u);
    EXPECT_EQ(me_at_picture.load(), static_cast<long>(me_before))
        << "the picture comes before the first refresh";
    // FALSE keeps the iteration from blocking, so the time limit is checked about every 5 ms even
    // when no timer is due.
    while (me_count() < 3 && std::chrono::steady_clock::now() < limit)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(me_count(), 3u);
    // The login sent one event, and two rounds had finished before the third asked "/me": 1 + 2 =
    // 3, even if the third is still running.
    EXPECT_GE(rig.seen_events().size(), 3u) << "every successful round tells the windows";
}

} // namespace
} // namespace kr::account
