/*
 * Pins the contract of parse_manifest: which manifests it accepts, what it reads from them, and
 * the exact error text for malformed ones. Well-formed input is checked field by field, while
 * malformed input runs as a table of JSON text and expected message. The messages are compared
 * whole, so rewording one in the parser means changing it here too.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace kr::update {
namespace {

TEST(ParseManifest, ReadsVersionNotesAndPackages) {
    auto m = parse_manifest(R"({"version":"0.2.0","notes":"Faster capture","pub_date":"2024-05-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"},
                     "linux-aarch64":{"url":"https://h/a.tar.gz","signature":"YQ=="}}})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.2.0");
    EXPECT_EQ(m->notes, "Faster capture");
    // Stop here if the count is wrong, because at() below throws for a missing platform instead of
    // reporting a plain test failure.
    ASSERT_EQ(m->platforms.size(), 2u);
    EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://h/p.tar.gz");
    EXPECT_EQ(m->platforms.at("linux-x86_64").signature, "c2ln");
}

TEST(ParseManifest, NotesMayBeMissingOrNull) {
    // A missing and a null `notes` must both give an empty optional. The empty platforms map is
    // accepted as well, unlike an absent one.
    for (const char* text :
         {R"({"version":"0.2.0","platforms":{}})", R"({"version":"0.2.0","notes":null,"platforms":{}})"}) {
        auto m = parse_manifest(text);
        ASSERT_TRUE(m) << text;
        EXPECT_FALSE(m->notes);
    }
}

// A hostile or broken manifest gives an error naming what is wrong, never a crash or a half-read release.
TEST(ParseManifest, MalformedManifestsFailWithTheReason) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A null `url` is a type error, although a null `notes` simply means no notes. The messages
    // name the wrong type or the missing field, but not the platform entry it came from.
    const Case cases[] = {
        {"", "the release manifest is not valid: not JSON"},
        {"{", "the release manifest is not valid: not JSON"},
        {"[]", "the release manifest is not valid: invalid type: sequence, expected a map"},
        {R"({"platforms":{}})", "the release manifest is not valid: missing field `version`"},
        {R"({"version":5,"platforms":{}})",
         "the release manifest is not valid: invalid type: integer `5`, expected a string"},
        {R"({"version":"0.2.0"})", "the release manifest is not valid: missing field `platforms`"},
        {R"({"version":"0.2.0","notes":7,"platforms":{}})",
         "the release manifest is not valid: invalid type: integer `7`, expected a string"},
        {R"({"version":"0.2.0","platforms":[]})",
         "the release manifest is not valid: invalid type: sequence, expected a map"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":"x"}})",
         "the release manifest is not valid: invalid type: string \"x\", expected a map"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "the release manifest is not valid: missing field `url`"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the release manifest is not valid: missing field `signature`"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":null,"signature":"s"}}})",
         "the release manifest is not valid: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.text);
        // error() is read only once the result is known to be a failure.
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error(), c.error) << c.text;
    }
}

} // namespace
} // namespace kr::update
