// The shared client against the loopback stand-in: what goes on the wire, what comes back, what is refused.
#include "service/api_client.h"

#include "support/service_stub.h"

#include <gtest/gtest.h>

namespace kr::service {
namespace {

using test_support::HttpReply;
using test_support::ServiceStub;

// Spelled out instead of looked up, so the tests below pin the exact text a user sees when a
// request fails with code -2.
const std::string kNetwork = "Can't reach the server. Check your network.";

// Sends one fully populated request and checks it as the stub received it. Of the four query
// members only two reach the wire: x is null and e is empty, so both are dropped, and the rest go
// in key order as n=3&q=a+b.
TEST(ApiClient, SendsLanguageHeadersAgentSortedQueryAndJsonBody) {
    ServiceStub stub;
    ApiRequest req;
    req.url = stub.api_url("/echo");
    req.method = "POST";
    req.language = "ja";
    req.query = Json{{"q", "a b"}, {"n", 3}, {"x", nullptr}, {"e", ""}};
    req.body = Json{{"k", "v"}};
    req.token = "tok-1";
    auto r = send_api_request(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto seen = stub.requests_to("/api/v1/app/echo");
    // Must stop the test on a wrong count, because the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].query, "n=3&q=a+b");
    // The one language field of the request has to arrive under both header names.
    EXPECT_EQ(seen[0].headers["x-kr-lang"], "ja");
    EXPECT_EQ(seen[0].headers["x-acc-lang"], "ja");
    EXPECT_EQ(seen[0].headers["user-agent"], "CorvaneTools/0.1.18");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(seen[0].body, R"({"k":"v"})");
}

// A missing token and an empty one must look the same on the wire: the header is absent, not
// present with an empty value. The request also leaves method and body at their defaults, which
// pins a plain GET with no body.
TEST(ApiClient, NoAuthorizationHeaderWithoutOrWithAnEmptyToken) {
    ServiceStub stub;
    for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ApiRequest req;
        req.url = stub.api_url("/echo");
        req.token = token;
        ASSERT_TRUE(send_api_request(req).has_value());
    }
    for (auto& r : stub.requests_to("/api/v1/app/echo")) {
        EXPECT_EQ(r.headers.count("authorization"), 0u);
        EXPECT_EQ(r.method, "GET");
        EXPECT_TRUE(r.body.empty());
    }
}

// Two requests arriving over a single connection show that the connection outlives the call that
// opened it. A client that connected afresh for each call would make the count 2.
TEST(ApiClient, TwoCallsShareOneConnection) {
    ServiceStub stub;
    ApiRequest req;
    req.url = stub.api_url("/echo");
    ASSERT_TRUE(send_api_request(req).has_value());
    ASSERT_TRUE(send_api_request(req).has_value());
    EXPECT_EQ(stub.requests_to("/api/v1/app/echo").size(), 2u);
    EXPECT_EQ(stub.connections(), 1);
}

TEST(ApiClient, PlainHttpOtherThanLoopbackIsRefusedWithNothingSent) {
    ServiceStub stub;
    // Keeps the colon with the port, so a base ending in :8123 gives ":8123", ready to append to
    // another host name.
    const std::string port = stub.api_base().substr(stub.api_base().rfind(':'));
    // The first address uses the stub's own port under another host name, so a request wrongly let
    // through could reach the stub and show in the final check. The remaining rows cover another
    // address of the loopback range, another scheme, text that is no address, and empty text.
    for (std::string url : {"http://localhost" + port + "/api/v1/app/echo", "http://127.0.0.2" + port + "/x",
                            std::string("ftp://127.0.0.1/x"), std::string("not an address"), std::string("")}) {
        ApiRequest req;
        req.url = url;
        auto r = send_api_request(req);
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_EQ(r.error(), (ApiError{-2, kNetwork})) << url;
    }
    EXPECT_TRUE(stub.requests().empty());
}

// A line break inside a header value would start a new header line, and a NUL would end a C string
// early. Such a token must fail the whole call with code -2 before anything is sent, not go out
// shortened.
TEST(ApiClient, TokenWithLineBreakOrNulFailsBeforeSending) {
    ServiceStub stub;
    // The explicit length 3 in the last entry matters: built from the literal alone, the string
    // would end at the NUL and hold just "a".
    for (std::string token : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
                              std::string("a\0b", 3)}) {
        ApiRequest req;
        req.url = stub.api_url("/echo");
        req.token = token;
        auto r = send_api_request(req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, -2);
    }
    EXPECT_TRUE(stub.requests().empty());
}

// Two stubs run at once, and their different ports make them different origins. /same redirects
// within the first stub and /away redirects to the second, so each one should record a single echo
// request, with the bearer in the first and without it in the second.
TEST(ApiClient, RedirectKeepsTheBearerOnItsOwnOriginOnly) {
    ServiceStub stub, other;
    stub.script("/api/v1/app/same", HttpReply{307, "", "text/plain", {{"Location", stub.api_url("/echo")}}});
    stub.script("/api/v1/app/away", HttpReply{307, "", "text/plain", {{"Location", other.api_url("/echo")}}});
    for (const char* path : {"/same", "/away"}) {
        ApiRequest req;
        req.url = stub.api_url(path);
        req.token = "tok-9";
        ASSERT_TRUE(send_api_request(req).has_value()) << path;
    }
    auto here = stub.requests_to("/api/v1/app/echo");
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0].headers["authorization"], "Bearer tok-9");
    auto there = other.requests_to("/api/v1/app/echo");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].headers.count("authorization"), 0u);
}

// The first hop is allowed and the target is not, so the address rule has to hold for redirects as
// well as for the address the caller gave. The one recorded request is /r itself; the call then
// fails instead of returning the 302.
TEST(ApiClient, RedirectToPlainHttpElsewhereIsRefused) {
    ServiceStub stub;
    const std::string port = stub.api_base().substr(stub.api_base().rfind(':'));
    stub.script("/api/v1/app/r", HttpReply{302, "", "text/plain", {{"Location", "http://localhost" + port + "/x"}}});
    ApiRequest req;
    req.url = stub.api_url("/r");
    req.token = "tok";
    auto r = send_api_request(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -2);
    EXPECT_EQ(stub.requests().size(), 1u);
}

// A picture's address on 127.0.0.1 let libcurl follow plain http redirects to any host.
TEST(ApiClient, PictureFetchesFollowRedirectsUnderTheServicesRule) {
    ServiceStub stub;
    const std::string port = stub.api_base().substr(stub.api_base().rfind(':'));
    stub.put_file("/pic", HttpReply{200, "picture", "image/png"});
    // Each row gives the redirect target and whether the fetch may succeed. The localhost row
    // points at the same stub and port, so the host name alone decides it.
    const struct {
        const char* name;
        std::string location;
        bool fetched;
    } rows[] = {
        {"plain http on 127.0.0.1", stub.api_base() + "/files/pic", true},
        {"plain http to another host", "http://localhost" + port + "/files/pic", false},
        {"another scheme", "ftp://127.0.0.1" + port + "/files/pic", false},
    };
    for (const auto& r : rows) {
        // Replaces the redirect for this row, so every row starts from the same allowed address
        // and differs only in where it is sent on.
        stub.put_file("/hop", HttpReply{302, "", "text/plain", {{"Location", r.location}}});
        auto got = fetch_bytes(stub.api_base() + "/files/hop", 1000);
        EXPECT_EQ(got.has_value(), r.fetched) << r.name;
        if (got)
            EXPECT_EQ(*got, "picture") << r.name;
    }
    // Counts over all the rows: a refused hop that was followed anyway would raise this above 1
    // even if its fetch reported failure.
    EXPECT_EQ(stub.requests_to("/files/pic").size(), 1u) << "only the allowed hop was followed";
}

// Separates three kinds of failure: a reply that is no envelope gives -1 with the HTTP status in
// its text, a connection closed without an answer gives -2, and an envelope's own code and message
// pass through unchanged, here 401 under HTTP status 200.
TEST(ApiClient, FailuresOfTheServerMapToTheirCodes) {
    ServiceStub stub;
    stub.script("/api/v1/app/html", HttpReply{502, "<html>Bad Gateway</html>", "text/html"});
    // libcurl sends again once when a reused connection closes without an answer.
    stub.script("/api/v1/app/drop", HttpReply{200, "", "application/json", {}, 0, true}, 2);
    stub.script("/api/v1/app/e401", ServiceStub::envelope(401, "expired", nullptr, 200));
    stub.script("/api/v1/app/ok500", ServiceStub::envelope(0, "", Json{{"x", 1}}, 500));
    struct Case {
        const char* path;
        std::int64_t code;
        std::string message;
    } cases[] = {
        {"/html", -1, "Unexpected server response (HTTP 502)"},
        {"/drop", -2, kNetwork},
        {"/e401", 401, "expired"},
    };
    for (const auto& c : cases) {
        ApiRequest req;
        req.url = stub.api_url(c.path);
        auto r = send_api_request(req);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), (ApiError{c.code, c.message})) << c.path;
    }
    // The reverse case: code 0 in the envelope makes the call succeed with its data although the
    // HTTP status is 500.
    ApiRequest ok;
    ok.url = stub.api_url("/ok500");
    auto r = send_api_request(ok);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Json{{"x", 1}}));
}

TEST(ApiClient, StoppedServiceIsANetworkFailure) {
    std::string url;
    {
        // The stub lives only in this block, while the address is copied out of it. By the time
        // the request is sent, nothing should be listening on that port.
        ServiceStub stub;
        url = stub.api_url("/echo");
    }
    ApiRequest req;
    req.url = url;
    req.language = "en";
    auto r = send_api_request(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{-2, kNetwork}));
}

} // namespace
} // namespace kr::service

namespace kr::service {
namespace {

// Names under .example are reserved and have no public host, so the lookup fails. The caller sees
// the same code and text as for a stopped server.
TEST(ApiClient, BuiltInExampleAddressIsUnreachable) {
    ApiRequest req;
    req.url = "https://api.velmor.example/api/v1/app/me";
    req.token = "tok";
    auto r = send_api_request(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{-2, "Can't reach the server. Check your network."}));
}

} // namespace
} // namespace kr::service

namespace kr::service {
namespace {

// Sends the same request twice, first without a token and then with one the stub issued, so the
// token alone accounts for the change from 401 to a translation.
TEST(ServiceStandIn, PagesPathsAnswerSignedInOnly) {
    test_support::ServiceStub stub;
    ApiRequest req;
    req.url = stub.api_url("/translate/text");
    req.method = "POST";
    req.body = Json{{"from", "en"}, {"to", "ja"}, {"lines", {"cat"}}};
    auto refused = send_api_request(req);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, 401);
    req.token = stub.issue_token(1);
    auto r = send_api_request(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The reply holds one entry per line sent: "cat" with target "ja" comes back as "[ja] cat".
    EXPECT_EQ((*r)["tr"], Json::array({"[ja] cat"}));
}

} // namespace
} // namespace kr::service
