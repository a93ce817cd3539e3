// The stored form of the session: key order, and what counts as a session when read back.
#include "account/secret.h"

#include <gtest/gtest.h>

namespace kr::account {
namespace {

TEST(Secret, WrittenCompactInTokenCenterSessionMemberOrder) {
    // Json sorts its keys, so "email" comes out before "id" although it was given second; the
    // outer keys keep their order of insertion.
    EXPECT_EQ(secret_json({"t", std::nullopt, Json{{"id", 3}, {"email", "a@b"}}}),
              R"({"token":"t","centerSession":null,"member":{"email":"a@b","id":3}})");
    EXPECT_EQ(secret_json({"t", "c", nullptr}), R"({"token":"t","centerSession":"c","member":null})");
}

TEST(Secret, OnlyARecordWithANonEmptyTokenIsASession) {
    struct Case {
        const char* text;
        std::optional<Secret> expected;
    } cases[] = {
        {R"({"token":"t","centerSession":"c","member":{"id":1}})", Secret{"t", "c", Json{{"id", 1}}}},
        {R"({"token":"t"})", Secret{"t", std::nullopt, nullptr}},
        {R"({"token":"","centerSession":"c"})", std::nullopt},
        {R"({"token":5})", std::nullopt},
        {R"({"token":"t","centerSession":7})", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing whole optionals checks all three fields of an accepted record, not just that it
    // was accepted. "[]" is valid JSON but no object, while the empty text fails to parse.
    for (const auto& c : cases)
        EXPECT_EQ(parse_secret(c.text), c.expected) << c.text;
}

TEST(Secret, MemberIdOnlyFromAnIntegerThatFitsSigned64) {
    EXPECT_EQ(member_id(Json{{"id", 5}}), 5);
    EXPECT_EQ(member_id(Json{{"id", -5}}), -5);
    // This is 2^64 - 1, above the signed limit of 2^63 - 1, so it gives none instead of wrapping
    // to -1.
    EXPECT_EQ(member_id(Json::parse(R"({"id":18446744073709551615})")), std::nullopt);
    EXPECT_EQ(member_id(Json{{"id", "5"}}), std::nullopt);
    EXPECT_EQ(member_id(Json{{"id", 1.5}}), std::nullopt);
    // An array is turned down before any key is looked up.
    EXPECT_EQ(member_id(Json::array({1})), std::nullopt);
}

} // namespace
} // namespace kr::account
