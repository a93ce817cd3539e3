// Query encoding and the reading of reply envelopes, with the English catalogue.
#include "service/envelope.h"

#include "texts/texts.h"

#include <gtest/gtest.h>

namespace kr::service {
namespace {

// Uses the real catalogue, so the messages expected below also pin its English wording and show
// that the placeholders get filled.
const TextLookup kText = [](std::string_view lang, std::string_view key) { return native_text(lang, key); };

// Compares whole addresses, so order, separators and escapes are all pinned. The array [1,"z"] is
// first written as compact JSON and then encoded to %5B1%2C%22z%22%5D. "B" comes before "a"
// because keys sort by byte, 66 before 97. An address already ending in "?" gains no second one,
// and one with ?k=1 is continued with "&".
TEST(Query, PairsAreSortedFormEncodedAndSkipNullAndEmptyText) {
    struct Case {
        const char* url;
        Json query;
        const char* expected;
    } cases[] = {
        {"https://a.example/x", Json{{"q", "a b"}, {"n", 3}, {"x", nullptr}, {"e", ""}}, "https://a.example/x?n=3&q=a+b"},
        {"https://a.example/x", Json::array({1, 2}), "https://a.example/x"},
        {"https://a.example/x", Json{{"a", nullptr}, {"b", nullptr}}, "https://a.example/x"},
        {"https://a.example/x?", Json{{"a", nullptr}}, "https://a.example/x"},
        {"https://a.example/x?k=1", Json{{"b", true}}, "https://a.example/x?k=1&b=true"},
        {"https://a.example/x?", Json{{"b", false}}, "https://a.example/x?b=false"},
        {"https://a.example/x", Json{{"l", Json::array({1, "z"})}, {"o", Json{{"k", "v"}}}},
         "https://a.example/x?l=%5B1%2C%22z%22%5D&o=%7B%22k%22%3A%22v%22%7D"},
        {"https://a.example/x", Json{{"t", "&=?#/+é"}}, "https://a.example/x?t=%26%3D%3F%23%2F%2B%C3%A9"},
        {"https://a.example/x", Json{{"B", "1"}, {"a", "2"}}, "https://a.example/x?B=1&a=2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_query(c.url, c.query), c.expected) << c.query.dump();
}

TEST(Envelope, CodeRulesAndTextsFollowTheBodyNotTheStatus) {
    struct Case {
        long status;
        const char* body;
        // Set means success is expected, and Json(nullptr) counts as set: code 0 without data must
        // give a null value, not an error. With nullopt the error field is compared instead.
        std::optional<Json> data;
        ApiError error;
    } cases[] = {
        {200, R"({"code":0,"message":"","data":{"a":1}})", Json{{"a", 1}}, {}},
        {200, R"({"code":0})", Json(nullptr), {}},
        {500, R"({"code":0,"data":7})", Json(7), {}},
        {200, R"({"code":5,"message":"no"})", std::nullopt, {5, "no"}},
        {200, R"({"code":"0"})", std::nullopt, {-1, "Request failed (-1)"}},
        {200, R"({"code":"0","message":"typed"})", std::nullopt, {-1, "typed"}},
        {200, R"({"code":7,"message":""})", std::nullopt, {7, "Request failed (7)"}},
        {200, R"({"code":-3,"message":5})", std::nullopt, {-3, "Request failed (-3)"}},
        {200, R"({"code":1.5})", std::nullopt, {-1, "Request failed (-1)"}},
        {200, R"({"code":18446744073709551615})", std::nullopt, {-1, "Request failed (-1)"}},
        {200, R"({"code":9223372036854775807})", std::nullopt,
         {9223372036854775807, "Request failed (9223372036854775807)"}},
        {200, R"({"message":"m"})", std::nullopt, {-1, "m"}},
        {401, R"({"code":401,"message":"x"})", std::nullopt, {401, "x"}},
        {502, "<html>Bad Gateway</html>", std::nullopt, {-1, "Unexpected server response (HTTP 502)"}},
        {200, "", std::nullopt, {-1, "Unexpected server response (HTTP 200)"}},
        {200, "[1,2]", std::nullopt, {-1, "Unexpected server response (HTTP 200)"}},
        {204, "null", std::nullopt, {-1, "Unexpected server response (HTTP 204)"}},
        {200, "{\"code\":0,\"data\":\"\xff\"}", std::nullopt, {-1, "Unexpected server response (HTTP 200)"}},
    };
    // The rows show that status 500 with code 0 still succeeds, while status 200 with code 5
    // fails. The codes 1.5, "0" and 18446744073709551615 all read as -1, yet 9223372036854775807,
    // the largest signed value, is kept. A stray 0xFF byte makes the whole body unparsable, so its
    // code 0 counts for nothing and the HTTP text is used.
    for (const auto& c : cases) {
        auto r = read_envelope(c.status, c.body, "en", kText);
        if (c.data) {
            ASSERT_TRUE(r.has_value()) << c.body;
            EXPECT_EQ(*r, *c.data) << c.body;
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        }
    }
}

TEST(Envelope, TextsComeInTheRequestsLanguage) {
    auto ja = read_envelope(502, "x", "ja", kText);
    auto zh = read_envelope(502, "x", "zh-CN", kText);
    ASSERT_FALSE(ja.has_value());
    ASSERT_FALSE(zh.has_value());
    // Comparing the two languages with each other avoids pinning either translation. Finding 502
    // in the Japanese text shows that its placeholder was filled too.
    EXPECT_NE(ja.error().message, zh.error().message);
    EXPECT_NE(ja.error().message.find("502"), std::string::npos);
    EXPECT_EQ(network_error("en", kText).message, "Can't reach the server. Check your network.");
    // Comparing the serialised text pins the member order as well, with code first.
    EXPECT_EQ(api_error_json({-2, "m"}).dump(), R"({"code":-2,"message":"m"})");
}

} // namespace
} // namespace kr::service
