// The pages' service calls against the loopback stand-in: refused paths reach nothing, methods as sent,
// the envelope's data or its error, and feedback signed in and out.
#include "account/service_calls.h"
#include "account/test_store.h"
#include "texts/texts.h"

#include "support/service_stub.h"

#include <gtest/gtest.h>

namespace kr::account {
namespace {

using test_support::HttpReply;
using test_support::ServiceStub;

// The hooks capture this, so a Rig must stay where it was built. The stub is declared first and
// therefore destroyed last, after the account that sends to it.
struct Rig {
    ServiceStub stub;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<Account> account;
    std::string language = "ja";

    Rig() {
        AccountHooks hooks;
        // Read at each call, so a test can change rig.language after construction and the next
        // request uses the new value.
        hooks.language = [this] { return language; };
        hooks.url = [this](std::string_view path) { return stub.api_url(std::string(path)); };
        account = std::make_shared<Account>(store, hooks);
    }
    // Puts the secret straight into the state, with no login request and no write to the store.
    // The stub's request log stays empty, which the refused-path test relies on. With a centre,
    // the secret also gets a centre session, which a renewal can exchange for a new token.
    std::string sign_in(bool with_center = false) {
        std::string token = stub.issue_token(7);
        Secret s{token, std::nullopt, Json{{"id", 7}, {"email", "ann@example.com"}}};
        if (with_center) {
            stub.enable_center();
            s.center_session = stub.issue_center_session(7);
        }
        account->with_state([&](AccountState& st) { st.secret = s; });
        return token;
    }
};

struct RefusedPath {
    const char* path;
    bool refused;
};

// The accepted rows mark the edge of the rule: "/auth/" is refused but "/auth" passes, and
// "/authx/logout" and "/plugin/auth/x" pass because their first segment is not auth. Escapes as
// such are allowed, as "/dict/%E4%BD%A0%20x" shows; "%2F", "%5C", broken ones and those that spell
// a sign-in path are not.
const RefusedPath kPaths[] = {
    {"", true},
    {"translate/text", true},
    {"/translate/../auth/login", true},
    {"/a..b", true},
    {"/auth/logout", true},
    {"/auth/", true},
    {"//evil.example/x", true},
    {"/plugin//x", true},
    {"/plugin%2Fx", true},
    {"/plugin%2fx", true},
    // What libcurl or the service turns into a sign-in path: dot segments, escapes, case, parameters.
    {"/./auth/logout", true},
    {"/x/./auth/logout", true},
    {"/.;p/auth/logout", true},
    {"/%2e%2e/auth/logout", true},
    {"/x/%2E%2E/auth/logout", true},
    {"/.%2e/auth/logout", true},
    {"/%2e/auth/logout", true},
    {"/%61uth/logout", true},
    {"/a%75th/logout", true},
    {"/AUTH/logout", true},
    {"/Auth/logout", true},
    {"/auth;x=1/logout", true},
    {"/AUTH;/logout", true},
    {"/x\\..\\auth/logout", true},
    {"/auth%2flogout", true},
    {"/auth%5Clogout", true},
    {"/bad%zzescape", true},
    {"/cut%2", true},
    {"/translate/text?q=%E4%BD%A0", false},
    {"/dict/%E4%BD%A0%20x", false},
    {"/;x/auth/logout", true},
    {"/authx/logout", false},
    {"/plugin/auth/x", false},
    {"/auth", false},
    {"/authx", false},
    {"/echo", false},
    {"/translate/text", false},
    {"/plugin/vocab/x/pick", false},
};

TEST(ApiCall, RefusedPathsAnswerBadPathAndReachNothing) {
    Rig rig;
    rig.sign_in();
    for (const auto& c : kPaths) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(api_path_refused(c.path), c.refused);
        if (!c.refused)
            continue;
        // The session is valid and a query and body are given, so the path alone can be the reason
        // for the refusal.
        auto r = api_call(*rig.account, "POST", c.path, Json{{"q", "x"}}, Json{{"a", 1}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (ApiError{-1, "bad path"})) << "the message is never translated";
    }
    // The log covers the whole loop, so a single request from any refused row fails here.
    EXPECT_TRUE(rig.stub.requests().empty());
}

struct MethodCase {
    const char* given;
    const char* sent;
};

// A space, a line break or a byte above 127 turns the whole method into GET instead of being cut
// out. The hyphen is a token character, so "m-search" keeps it and only its letters change.
const MethodCase kMethods[] = {
    {"post", "POST"},   {"Get", "GET"},           {"", "GET"},
    {"PO ST", "GET"},   {"GET\r\nX-A: b", "GET"}, {"put", "PUT"},
    {"purge", "PURGE"}, {"m-search", "M-SEARCH"}, {"caf\xc3\xa9", "GET"},
};

TEST(ApiCall, MethodIsUpperCasedAndAnInvalidTokenBecomesGet) {
    Rig rig;
    std::string token = rig.sign_in();
    for (const auto& c : kMethods) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(api_method(c.given), c.sent);
        auto r = api_call(*rig.account, c.given, "/echo", nullptr, nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // The echo path answers with what the stub received, so the value is checked both in the
        // reply and in the request log.
        EXPECT_EQ((*r)["method"], c.sent);
        auto seen = rig.stub.requests();
        ASSERT_FALSE(seen.empty());
        // The log grows with each row, so the last entry is the one this row sent.
        EXPECT_EQ(seen.back().method, c.sent);
        EXPECT_EQ(seen.back().headers["authorization"], "Bearer " + token);
        EXPECT_EQ(seen.back().headers["x-kr-lang"], "ja");
    }
}

TEST(ApiCall, QueryAndBodyAreSentOnlyWhenGiven) {
    Rig rig;
    rig.sign_in();
    auto none = api_call(*rig.account, "POST", "/echo", nullptr, nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)["query"], "");
    EXPECT_EQ((*none)["body"], "");
    auto both = api_call(*rig.account, "POST", "/echo", Json{{"q", "a b"}, {"n", 2}}, Json{{"lines", {"x"}}});
    ASSERT_TRUE(both.has_value());
    // Json keeps object keys sorted, so n comes before q although q was given first; the space in
    // "a b" is sent as a plus sign.
    EXPECT_EQ((*both)["query"], "n=2&q=a+b");
    EXPECT_EQ(Json::parse((*both)["body"].get<std::string>()), (Json{{"lines", {"x"}}}));
}

TEST(ApiCall, SignedOutAnswers401WithoutTraffic) {
    Rig rig;
    auto r = api_call(*rig.account, "GET", "/me", nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, 401);
    // The Rig's language is "ja" unless a test changes it, so the local 401 carries the Japanese
    // text.
    EXPECT_EQ(r.error().message, native_text("ja", "err.signIn"));
    EXPECT_TRUE(rig.stub.requests().empty());
}

// The data counts only for rows with ok set, the code and message only for the others. An empty
// message in a failing row means the text is not fixed, but it must still not be empty.
struct ReplyCase {
    const char* name;
    HttpReply reply;
    bool ok;
    Json data;
    std::int64_t code;
    std::string message;
};

// A body that is not the service's envelope: the table expects code -1, not the HTTP status 502.
HttpReply html_502() {
    HttpReply r;
    r.status = 502;
    r.body = "<html>bad gateway</html>";
    r.content_type = "text/html";
    return r;
}

// The connection closes without a reply, which the table expects as -2, apart from the -1 of an
// unreadable reply.
HttpReply dropped() {
    HttpReply r;
    r.drop = true;
    return r;
}

TEST(ApiCall, ResolvesTheEnvelopesDataAndRejectsWithItsError) {
    // Success with no data is still a success and yields null, so a caller must not take null for
    // an error.
    const ReplyCase cases[] = {
        {"data", ServiceStub::envelope(0, "", Json{{"tr", {"A"}}}), true, Json{{"tr", {"A"}}}, 0, ""},
        {"no data", ServiceStub::envelope(0, ""), true, nullptr, 0, ""},
        {"service code", ServiceStub::envelope(4002, "quota used up"), false, nullptr, 4002, "quota used up"},
        {"html 502", html_502(), false, nullptr, -1, ""},
        {"dropped", dropped(), false, nullptr, -2, ""},
    };
    Rig rig;
    rig.language = "en";
    rig.sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // libcurl sends again once when a reused connection closes unanswered: drop that one too.
        rig.stub.script("/api/v1/app/translate/text", c.reply, c.reply.drop ? 2 : 1);
        auto r = api_call(*rig.account, "POST", "/translate/text", nullptr, Json{{"lines", {"a"}}});
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.data);
            continue;
        }
        EXPECT_EQ(r.error().code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
        EXPECT_FALSE(r.error().message.empty());
    }
}

// Nobody signs in here, so feedback_submit takes its plain branch and the language hook fills both
// language headers.
TEST(Feedback, SignedOutSendsNoAuthorizationAndTheUiLanguage) {
    Rig rig;
    rig.language = "zh-CN";
    auto r = feedback_submit(*rig.account, "T", "body", "me@example.com");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto seen = rig.stub.requests_to("/api/v1/app/feedback");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_FALSE(seen[0].headers.contains("authorization"));
    EXPECT_EQ(seen[0].headers["x-kr-lang"], "zh-CN");
    EXPECT_EQ(seen[0].headers["x-acc-lang"], "zh-CN");
    EXPECT_EQ(seen[0].query, "");
    // Compared as parsed Json, so the order of the keys in the sent text does not matter.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"title", "T"},
                                               {"content", "body"},
                                               {"contact", "me@example.com"},
                                               {"kind", "feedback"},
                                               {"source", "desktop"}}));
}

TEST(Feedback, SignedInSendsTheBearerAndRenewsAnExpiredSession) {
    Rig rig;
    // The centre session is needed because the renewal goes through the centre's exchange, counted
    // at the end of this test.
    std::string old = rig.sign_in(true);
    rig.stub.script("/api/v1/app/feedback", ServiceStub::envelope(401, "expired"));
    auto r = feedback_submit(*rig.account, "T", "body", "");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto seen = rig.stub.requests_to("/api/v1/app/feedback");
    // The first attempt gets the scripted 401, the exchange brings a new token, and the same
    // feedback goes out again with it: two feedback requests and one exchange.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + old);
    auto renewed = rig.account->session_token();
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, old);
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer " + *renewed);
    EXPECT_EQ(rig.stub.requests_to("/api/v1/app/auth/center/exchange").size(), 1u);
}

TEST(Feedback, ServiceRefusalIsTheEnvelopesError) {
    Rig rig;
    rig.stub.script("/api/v1/app/feedback", ServiceStub::envelope(4291, "too many reports"));
    auto r = feedback_submit(*rig.account, "T", "body", "");
    ASSERT_FALSE(r.has_value());
    // Code and message arrive just as the service gave them, also on the signed-out route.
    EXPECT_EQ(r.error(), (ApiError{4291, "too many reports"}));
}

} // namespace
} // namespace kr::account
