// The API base address: environment over the built-in one, trailing slashes removed.
#include "service/service_base.h"

#include <gtest/gtest.h>

namespace kr::service {
namespace {

// Calls api_base_from directly, so no row touches the value kept for the process. Two slashes in
// the first row show that trimming repeats, and the last row is not valid UTF-8, so it falls back
// like an unset variable.
TEST(ServiceBase, EnvironmentWinsUnlessEmptyAndEveryTrailingSlashGoes) {
    struct Case {
        const char* env;
        std::string expected;
    } cases[] = {
        {"https://api.test.example//", "https://api.test.example"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
        {"", built_in_api_base()},
        {nullptr, built_in_api_base()},
        {"\xff\xfe", built_in_api_base()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api_base_from(c.env), c.expected);
    // The rows above compare with the raw built-in address while api_base_from trims its result,
    // so they hold only if that address has no trailing slash.
    EXPECT_FALSE(built_in_api_base().ends_with('/'));
    EXPECT_TRUE(built_in_api_base().starts_with("https://"));
}

TEST(ServiceBase, ReadOnceAndPathsGoUnderTheAppInterface) {
    ::setenv("KR_DESKTOP_API", "https://first.test.example///", 1);
    // This is the read that fixes the base, so nothing in the process may have read it earlier.
    // The second value set below must then have no effect.
    EXPECT_EQ(api_url("/feedback"), "https://first.test.example/api/v1/app/feedback");
    ::setenv("KR_DESKTOP_API", "https://second.test.example", 1);
    EXPECT_EQ(read_service_base().api, "https://first.test.example");
}

} // namespace
} // namespace kr::service

namespace kr::service {
namespace {

TEST(PagePolicy, LoopbackApiBaseAddsItsOriginToPicturesAndSoundOnly) {
    // Holds two directives that must stay unchanged, default-src and connect-src, around the two
    // that gain the origin.
    const std::string policy = "default-src 'self'; img-src 'self' https:; media-src 'self'; connect-src 'self'";
    struct Case {
        const char* base;
        std::string expected;
    } cases[] = {
        {"http://127.0.0.1:8123", "default-src 'self'; img-src 'self' https: http://127.0.0.1:8123; media-src 'self' "
                                  "http://127.0.0.1:8123; connect-src 'self'"},
        {"http://127.0.0.1", "default-src 'self'; img-src 'self' https: http://127.0.0.1; media-src 'self' "
                             "http://127.0.0.1; connect-src 'self'"},
        {"https://api.velmor.example", policy},
        {"http://127.0.0.1.evil.example", policy},
        {"http://localhost:8123", policy},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy_for_api_base(policy, c.base), c.expected) << c.base;
}

} // namespace
} // namespace kr::service
