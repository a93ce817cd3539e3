/*
 * Pins the exact wording of the messages, since a changed quote mark or comma would alter what
 * readers see. One test runs parsed JSON through describe, the other checks whole messages made
 * from fixed inputs.
 */
#include "base/json_errors.h"

#include <gtest/gtest.h>

using kr::Json;
namespace je = kr::json_errors;

TEST(JsonErrors, DescribesEveryKindAsTheReaderSeesIt) {
    struct Row {
        const char* json;
        const char* text;
    } rows[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"60", "integer `60`"},
        {"-1", "integer `-1`"},
        {"60.0", "floating point `60.0`"},
        {"\"60\"", "string \"60\""},
        {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    // The JSON source is printed on failure, to tell which row broke.
    for (const auto& r : rows) EXPECT_EQ(je::describe(Json::parse(r.json)), r.text) << r.json;
}

TEST(JsonErrors, ComposesTheFullMessages) {
    EXPECT_EQ(je::invalid_type(Json::parse("\"true\""), "a boolean"),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(je::invalid_length(14, "fewer elements in array"), "invalid length 14, expected fewer elements in array");
    // Two names take the "or" form and three the "one of" list, so both branches are covered.
    std::string_view two[] = {"png", "jpg"};
    std::string_view three[] = {"copy", "save", "both"};
    EXPECT_EQ(je::unknown_variant("PNG", two), "unknown variant `PNG`, expected `png` or `jpg`");
    EXPECT_EQ(je::unknown_variant("x", three), "unknown variant `x`, expected one of `copy`, `save`, `both`");
}
