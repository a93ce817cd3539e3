// The sign-in centre client against the stand-in: configuration rules, PKCE, code request and exchange.
#include "account/account.h"
#include "account/test_store.h"

#include "support/service_stub.h"

#include <gtest/gtest.h>

#include <set>

namespace kr::account {
namespace {

using test_support::ServiceStub;

// An account on an empty memory store, so it starts with no session. The url hook holds the stub
// by reference: the stub must outlive the account, which the tests ensure by declaring it first.
std::shared_ptr<Account> make_account(ServiceStub& stub) {
    AccountHooks hooks;
    hooks.language = [] { return std::string("en"); };
    hooks.url = [&stub](std::string_view path) { return stub.api_url(std::string(path)); };
    return std::make_shared<Account>(std::make_shared<MemoryStore>(), hooks);
}

// Each case gets its own stub, so request counts start at zero. Asking twice shows the caching: a
// configuration in use costs one request, while an unusable one is fetched again and costs two.
// The first case also shows that trailing slashes are cut from the issuer.
TEST(Center, ConfigurationInUseOnlyWithStrictTypesAndCachedOnlyThen) {
    struct Case {
        Json data;
        bool in_use;
    } cases[] = {
        {Json{{"issuer", "https://c.example//"}, {"clientId", "id"}, {"enabled", true}}, true},
        {Json{{"issuer", "https://c.example"}, {"clientId", "id"}, {"enabled", "true"}}, false},
        {Json{{"issuer", "https://c.example"}, {"clientId", "id"}, {"enabled", 1}}, false},
        {Json{{"issuer", "https://c.example"}, {"clientId", ""}, {"enabled", true}}, false},
        {Json{{"issuer", ""}, {"clientId", "id"}, {"enabled", true}}, false},
        {Json{{"clientId", "id"}, {"enabled", true}}, false},
        {Json::array(), false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        ServiceStub stub;
        stub.set_center_config(c.data);
        auto account = make_account(stub);
        auto first = account->center_config();
        auto second = account->center_config();
        // The outer value says that the fetch worked, the inner one that the centre is in use. An
        // unusable configuration is therefore an empty success, not an error.
        ASSERT_TRUE(first.has_value() && second.has_value()) << c.data.dump();
        EXPECT_EQ(first->has_value(), c.in_use) << c.data.dump();
        EXPECT_EQ(stub.requests_to("/api/v1/app/auth/center/config").size(), c.in_use ? 1u : 2u) << c.data.dump();
        if (c.in_use)
            EXPECT_EQ(**first, (CenterConfig{"https://c.example", "id"}));
    }
}

TEST(Center, CodeRequestGoesToTheIssuerWithPkceAndTheExchangeChecksIt) {
    ServiceStub stub;
    stub.add_user("a@example.com", "pw", Json{{"id", 7}});
    stub.enable_center("client-1");
    auto account = make_account(stub);
    auto config = account->center_config();
    ASSERT_TRUE(config && *config);
    EXPECT_EQ((*config)->issuer, stub.center_base());
    // The body passes its own device on purpose: the request that arrives must carry the client's
    // value in place of "x".
    auto code = account->request_center_code(**config, "/v1/auth/email/login",
                                             Json{{"email", "a@example.com"}, {"password", "pw"}, {"device", "x"}},
                                             std::nullopt);
    ASSERT_TRUE(code.has_value()) << code.error().message;
    auto sent = stub.requests_to("/center/v1/auth/email/login");
    ASSERT_EQ(sent.size(), 1u);
    Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body["clientId"], "client-1");
    EXPECT_EQ(body["device"], "desktop-pc/0.1.18");
    EXPECT_EQ(body["codeChallengeMethod"], "S256");
    // The challenge is recomputed with the test support's function from the verifier handed back,
    // so a mistake in the client's own s256 would show here.
    EXPECT_EQ(body["codeChallenge"], test_support::s256_challenge(code->verifier));
    EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
    // An empty ref is left out of the exchange body altogether, not sent as an empty string.
    auto data = account->exchange_center_code(*code, std::string());
    ASSERT_TRUE(data.has_value()) << data.error().message;
    EXPECT_EQ((*data)["member"]["id"], 7);
    auto exchange = stub.requests_to("/api/v1/app/auth/center/exchange");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_FALSE(Json::parse(exchange[0].body).contains("ref"));
    EXPECT_EQ(exchange[0].headers.count("authorization"), 0u);
}

TEST(Center, WrongVerifierIsRefusedAtTheExchange) {
    ServiceStub stub;
    stub.add_user("a@example.com", "pw", Json{{"id", 7}});
    stub.enable_center();
    auto account = make_account(stub);
    auto config = account->center_config();
    auto code = account->request_center_code(**config, "/v1/auth/email/login",
                                             Json{{"email", "a@example.com"}, {"password", "pw"}}, std::nullopt);
    ASSERT_TRUE(code.has_value());
    // The centre has already been given the challenge of the first verifier, so a fresh one cannot
    // match it and the exchange must fail.
    code->verifier = make_verifier();
    auto data = account->exchange_center_code(*code, std::string("r-1"));
    ASSERT_FALSE(data.has_value());
    // The body is recorded even though the exchange was refused, so this also shows that a ref
    // that is not empty is sent along.
    EXPECT_EQ(Json::parse(stub.requests_to("/api/v1/app/auth/center/exchange")[0].body)["ref"], "r-1");
}

// Unpadded base64url turns 32 bytes into 43 characters: 256 bits / 6 bits each = 42.7, rounded up.
// A SHA-256 digest has that size too, so verifier and challenge share one length check.
TEST(Center, VerifiersAreFreshBase64UrlOf43Characters) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string v = make_verifier();
        std::string c = s256(v);
        for (const auto& t : {v, c}) {
            EXPECT_EQ(t.size(), 43u);
            EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos);
        }
        // insert reports false for a value already in the set, so a repeated verifier fails here.
        EXPECT_TRUE(seen.insert(v).second);
    }
    // Checked against an independent SHA-256 and base64url (Python hashlib).
    EXPECT_EQ(s256("dBjftJeZ4CVP-mJ0OAQYSZIMsyAy4yTiVBD9rDOPZH8"), "yh2b73VUviMltx74L-D2jmc5sl5wgrHzAuT8cgebt8M");
}

// The session handed in is "given" in each case. A string sessionToken in the reply replaces it,
// even an empty one; a missing or non-string token leaves it as it was. A code that is missing,
// empty or no string makes the reply an error despite HTTP 200.
TEST(Center, CodeReplyRules) {
    struct Case {
        Json data;
        std::optional<std::string> session;
        bool ok;
    } cases[] = {
        {Json{{"code", "c"}, {"sessionToken", ""}}, std::string(""), true},
        {Json{{"code", "c"}}, std::string("given"), true},
        {Json{{"code", "c"}, {"sessionToken", 5}}, std::string("given"), true},
        {Json{{"code", ""}}, std::nullopt, false},
        {Json{{"code", 3}}, std::nullopt, false},
        {Json::array(), std::nullopt, false},
    };
    for (const auto& c : cases) {
        ServiceStub stub;
        stub.script("/center/p", ServiceStub::envelope(0, "", c.data));
        auto account = make_account(stub);
        auto code = account->request_center_code({stub.center_base(), "id"}, "/p", Json::object(), std::string("given"));
        ASSERT_EQ(code.has_value(), c.ok) << c.data.dump();
        if (c.ok)
            EXPECT_EQ(code->session_token, c.session) << c.data.dump();
        else
            EXPECT_EQ(code.error(), (ApiError{-1, "Unexpected server response (HTTP 200)"}));
        // The session goes out as a bearer token whether or not the reply is then accepted.
        EXPECT_EQ(stub.requests_to("/center/p")[0].headers["authorization"], "Bearer given");
    }
}

TEST(Center, PlainHttpIssuerIsRefusedWithNothingSent) {
    ServiceStub stub;
    // Takes ":port" from the base address, so the localhost issuer points at the running stub and
    // a request sent by mistake would be recorded.
    const std::string port = stub.api_base().substr(stub.api_base().rfind(':'));
    stub.set_center_config(Json{{"issuer", "http://localhost" + port + "/center"}, {"clientId", "id"}, {"enabled", true}});
    auto account = make_account(stub);
    auto config = account->center_config();
    // The configuration itself is accepted with this issuer; the refusal comes later, when a code
    // is requested, as error -2.
    ASSERT_TRUE(config && *config);
    auto code = account->request_center_code(**config, "/v1/auth/email/login", Json::object(), std::nullopt);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().code, -2);
    EXPECT_TRUE(stub.requests_to("/center/v1/auth/email/login").empty());
}

} // namespace
} // namespace kr::account
