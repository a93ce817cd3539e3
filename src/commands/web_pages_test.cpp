// Web-service pages: the base address from KR_DESKTOP_WEB and the address of each page name.
#include "commands/web_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace kr;

// The rows with several slashes show that trimming repeats but stops at the first other character:
// ".../a/b//" becomes ".../a/b", while "//x" stays. The byte 0xff cannot occur in UTF-8, so that
// value falls back as a whole instead of being repaired.
TEST(WebBase, EnvironmentValueIsUsedWithoutTrailingSlashesElseTheBuiltInAddress) {
    struct Case {
        const char* fault;
        const char* env;
        std::string expected;
    };
    const std::string builtin(kBuiltInWebBase);
    const Case cases[] = {
        {"unset variable not falling back", nullptr, builtin},
        {"empty variable used", "", builtin},
        {"value ignored", "https://web.test.example", "https://web.test.example"},
        {"one trailing slash kept", "https://web.test.example/", "https://web.test.example"},
        {"only one of several slashes removed", "https://web.test.example///", "https://web.test.example"},
        {"path slashes touched", "http://127.0.0.1:8080/a/b//", "http://127.0.0.1:8080/a/b"},
        {"inner slashes removed", "https://web.test.example//x", "https://web.test.example//x"},
        {"text that is not UTF-8 used", "https://web\xff.example", builtin},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_base_from(c.env), c.expected) << c.fault;
    // web_page_address appends "/install" or "/?open=" directly, so a base ending in "/" would
    // give a double slash.
    EXPECT_FALSE(builtin.ends_with('/'));
}

// The base is kept for the life of the process, so this test depends on making the first call of
// web_base in it. Another test calling web_base earlier would fix a different value.
TEST(WebBase, IsReadOnceSoALaterChangeOfTheVariableHasNoEffect) {
    ::setenv("KR_DESKTOP_WEB", "https://first.test.example//", 1);
    EXPECT_EQ(web_base(), "https://first.test.example");
    ::setenv("KR_DESKTOP_WEB", "https://second.test.example", 1);
    EXPECT_EQ(web_base(), "https://first.test.example");
}

// How the id is stored matters: 42 parsed from text is kept as unsigned, while an int given in
// code is signed, so both branches of the id check are covered. A wrong type of id or member drops
// only the "&as=" part and the page still opens; an unknown page name is the only error.
TEST(WebPageAddress, EachPageNameGivesItsAddressWithTheMemberPartOnlyForAnIntegerId) {
    struct Case {
        const char* fault;
        std::string page;
        Json member;
        std::string expected; // "" for "bad page"
    };
    const std::string b = "https://w.example";
    // Built from a signed number, so this row takes the signed branch. The parsed
    // 9223372036854775808, one higher, takes the unsigned branch and is left out of the address.
    const Json i64_max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"install address wrong", "install", Json(), b + "/install"},
        {"install carries the member", "install", Json{{"id", 42}}, b + "/install"},
        {"signed-out vocab carries a member part", "plugin:vocab", Json(), b + "/?open=plugin:vocab"},
        {"signed-in id not appended", "plugin:vocab", Json{{"id", 42}}, b + "/?open=plugin:vocab&as=42"},
        {"parsed id (stored unsigned) not appended", "plugin:nihongo", Json::parse(R"({"id":42,"n":"x"})"),
         b + "/?open=plugin:nihongo&as=42"},
        {"negative id loses its sign", "plugin:vocab", Json{{"id", -7}}, b + "/?open=plugin:vocab&as=-7"},
        {"largest id rejected", "plugin:vocab", Json{{"id", i64_max}},
         b + "/?open=plugin:vocab&as=9223372036854775807"},
        {"smallest id rejected", "plugin:vocab", Json::parse(R"({"id":-9223372036854775808})"),
         b + "/?open=plugin:vocab&as=-9223372036854775808"},
        {"id above the signed range appended", "plugin:vocab", Json::parse(R"({"id":9223372036854775808})"),
         b + "/?open=plugin:vocab"},
        {"id given as text appended", "plugin:vocab", Json{{"id", "42"}}, b + "/?open=plugin:vocab"},
        {"fractional id appended", "plugin:vocab", Json::parse(R"({"id":42.0})"), b + "/?open=plugin:vocab"},
        {"boolean id appended", "plugin:vocab", Json{{"id", true}}, b + "/?open=plugin:vocab"},
        {"member that is not an object read", "plugin:vocab", Json::array({42}), b + "/?open=plugin:vocab"},
        {"member without id read", "plugin:vocab", Json{{"nickname", "x"}}, b + "/?open=plugin:vocab"},
        {"case folded", "Install", Json(), ""},
        {"empty page accepted", "", Json(), ""},
        {"prefix accepted", "plugin:", Json(), ""},
        {"unknown plug-in accepted", "plugin:other", Json(), ""},
        {"trailing space trimmed", "install ", Json(), ""},
        {"case folded in plug-in", "plugin:Vocab", Json(), ""},
    };
    for (const auto& c : cases) {
        auto got = web_page_address(b, c.page, c.member);
        // An empty string can mark the error rows because every valid address starts with the
        // base.
        if (c.expected.empty()) {
            ASSERT_FALSE(got) << c.fault;
            EXPECT_EQ(got.error(), "bad page") << c.fault;
        } else {
            // The message is evaluated only when the assertion fails, so error() is not called on
            // a successful result.
            ASSERT_TRUE(got) << c.fault << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.fault;
        }
    }
}
