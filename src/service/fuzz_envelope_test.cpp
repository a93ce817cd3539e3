// The fuzz target's checks on a few hand-made replies, so a broken invariant shows in the normal test run.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kr::service {
std::string check_envelope_bytes(std::string_view bytes);
namespace {

TEST(EnvelopeFuzzSeeds, HandMadeRepliesPassTheFuzzChecks) {
    for (std::string_view seed : {R"({"code":0,"data":{"a":[1,2]}})", R"({"code":-9223372036854775808})",
                                  R"({"code":1e400})", R"({"q":"a b#c","n":null,"x":"\n"})", "[[[[[[[[[[",
                                  "\xff\xfe{", "", "{\"code\":0,\"data\":\"\\ud800\"}"})
        EXPECT_EQ(check_envelope_bytes(seed), "") << seed;
    std::string deep(100000, '[');
    EXPECT_EQ(check_envelope_bytes(deep), "");
}

} // namespace
} // namespace kr::service
