#include "update/version.h"

#include <gtest/gtest.h>

namespace kr::update {
namespace {

struct NewerCase {
    const char* running;
    const char* candidate;
    bool newer;
};

// Only a release of higher precedence is an update; equal and older ones (rollbacks) never are.
TEST(VersionNewer, OnlyStrictlyHigherPrecedenceCountsAsUpdate) {
    const NewerCase cases[] = {
        {"0.1.18", "0.1.19", true},
        {"0.1.18", "0.2.0", true},
        {"0.1.18", "1.0.0", true},
        {"0.1.18", "0.1.18", false},       // same version
        {"0.1.18", "0.1.17", false},       // rollback
        {"0.1.18", "0.0.99", false},       // rollback across minor
        {"0.1.9", "0.1.10", true},         // numeric, not text, comparison
        {"0.1.18", "0.1.19-beta.1", true}, // pre-release of a higher version
        {"0.1.18", "0.1.18-rc.1", false},  // pre-release sorts before its release
        {"0.1.18-rc.1", "0.1.18", true},
        {"0.1.18-rc.1", "0.1.18-rc.2", true},
        {"0.1.18-rc.2", "0.1.18-rc.10", true},  // numeric identifiers compare as numbers
        {"0.1.18-rc.1", "0.1.18-rc.1.1", true}, // more identifiers sort higher
        {"0.1.18-1", "0.1.18-alpha", true},     // numeric identifiers sort before alphanumeric
        {"0.1.18-beta", "0.1.18-alpha", false},
        {"0.1.18", "0.1.18+build.5", false}, // build metadata is no new version
        {"0.1.18+build.5", "0.1.18+build.6", false},
    };
    for (const auto& c : cases) {
        auto running = parse_semver(c.running);
        auto candidate = parse_semver(c.candidate);
        ASSERT_TRUE(running && candidate) << c.running << " / " << c.candidate;
        EXPECT_EQ(version_newer(*running, *candidate), c.newer) << c.running << " -> " << c.candidate;
    }
}

TEST(ParseSemver, RejectsTextsThatAreNotVersions) {
    const char* bad[] = {"",          "1",      "1.2",         "1.2.3.4",
                         "v1.2.3",    "01.2.3", "1.02.3",      "1.2.03",
                         "1.2.3-",    "1.2.3+", "1.2.3-rc..1", "1.2.3-01",
                         "1.2.3-r c", "a.b.c",  "1.2.-3",      "99999999999999999999.0.0",
                         " 1.2.3",    "1.2.3 "};
    for (const char* text : bad)
        EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

TEST(ParseSemver, KeepsEveryPartForTheTextForm) {
    const char* texts[] = {"0.1.18", "1.0.0-rc.1", "1.0.0-alpha-1.x+build.007", "0.0.0+meta", "10.20.30"};
    for (const char* text : texts) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(to_string(*v), text);
    }
}

} // namespace
} // namespace kr::update
