/*
 * Checks the parsing of a shot request as a caller sees it: the box reader, the header filter, the
 * whole request and the placement on a display. The box and header tests loop over tables of named
 * cases and print the name on a failure. The box errors are compared whole, position included, so
 * a change in wording, or in when the reader consumes a character, shows up here.
 */
#include "shot/shot_request.h"

#include <gtest/gtest.h>

using namespace kr;

namespace {

// A case with `box` set must parse to exactly that box; one without it must fail with `error`,
// which the successful cases leave empty.
struct BoxCase {
    const char* name;
    std::string json;
    std::optional<BoxAt> box;
    std::string error;
};

TEST(ShotRequest, TheBoxHeaderIsReadAsObjectOrArrayAndRefusedWithTheReadersPositionedMessage) {
    const BoxAt b{2, 7, 10, 20.5, 300, 40};
    // Columns count the bytes consumed: `[2,7,10,20,300]` is 15 long and its length error comes
    // after the bracket, hence column 15, while `box` fails with nothing consumed, hence 0.
    // 18446744073709551615 is the largest 64-bit value and would lose its last digits if it went
    // through a double.
    const BoxCase cases[] = {
        {"object in another order with an extra key", R"({"h":40,"seq":7,"extra":[1,{"a":null}],"w":300,"y":20.5,"x":10,"i":2})", b, ""},
        {"array of six", "[2, 7, 10, 20.5, 300, 40]", b, ""},
        {"white space around", " \n\t[2,7,10,20.5,300,40] \n", b, ""},
        {"integers and negatives as floats", R"({"i":0,"seq":18446744073709551615,"x":-5,"y":0,"w":1e2,"h":0.5})",
         BoxAt{0, 18446744073709551615ull, -5, 0, 100, 0.5}, ""},
        {"array of five", "[2,7,10,20,300]", std::nullopt,
         "invalid length 5, expected struct BoxAt with 6 elements at line 1 column 15"},
        {"array of seven", "[2,7,10,20,300,40,1]", std::nullopt,
         "invalid length 7, expected fewer elements in array at line 1 column 20"},
        {"negative i", R"({"i":-1,"seq":7,"x":1,"y":2,"w":3,"h":4})", std::nullopt,
         "invalid value: integer `-1`, expected usize at line 1 column 7"},
        {"fractional i", R"([1.5,7,1,2,3,4])", std::nullopt,
         "invalid type: floating point `1.5`, expected usize at line 1 column 4"},
        {"seq as text", R"({"i":1,"seq":"7","x":1,"y":2,"w":3,"h":4})", std::nullopt,
         "invalid type: string \"7\", expected u64 at line 1 column 16"},
        {"x as null", R"({"i":1,"seq":7,"x":null,"y":2,"w":3,"h":4})", std::nullopt,
         "invalid type: null, expected f64 at line 1 column 23"},
        {"missing key", R"({"i":1,"seq":7,"x":1,"y":2,"w":3})", std::nullopt, "missing field `h` at line 1 column 33"},
        {"repeated key", R"({"i":1,"seq":7,"i":2,"x":1,"y":2,"w":3,"h":4})", std::nullopt,
         "duplicate field `i` at line 1 column 19"},
        {"missing key on a later line", "{\n  \"i\": 1,\n  \"seq\": 7\n}", std::nullopt,
         "missing field `x` at line 4 column 1"},
        {"empty", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"not JSON", "box", std::nullopt, "expected value at line 1 column 0"},
        {"a number", "5", std::nullopt, "invalid type: integer `5`, expected struct BoxAt at line 1 column 1"},
        {"something after it", "[2,7,10,20.5,300,40] x", std::nullopt, "trailing characters at line 1 column 21"},
        {"cut short", R"({"i":1,"seq":)", std::nullopt, "EOF while parsing a value at line 1 column 13"},
    };
    for (const auto& c : cases) {
        auto got = parse_box_at(c.json);
        if (c.box) {
            // ASSERT leaves the test on a failure, so the dereference below runs only when there
            // is a box.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            // The doubles are compared exactly, which works because 20.5, 0.5 and the small whole
            // numbers have exact binary forms.
            EXPECT_EQ(*got, *c.box) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(ShotRequest, AHeaderWithAByteOutsideVisibleAsciiCountsAsEmpty) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string text;
    };
    // The tilde, 0x7e, is the highest byte allowed and DEL, 0x7f, the first one above it. The NUL
    // case gives its length, 5, because a plain literal would end at the NUL and pass as `co`.
    const Case cases[] = {
        {"plain", "copy", "copy"},
        {"tab and space kept", "a\tb c~", "a\tb c~"},
        {"absent", std::nullopt, ""},
        {"UTF-8 letter", "caf\xc3\xa9", ""},
        {"DEL", "copy\x7f", ""},
        {"line feed", "copy\n", ""},
        {"NUL", std::string("co\0py", 5), ""},
    };
    for (const auto& c : cases) {
        RawBody body;
        // An empty optional leaves the header unset, which takes header_text through its null
        // pointer branch.
        if (c.value) body.headers["x-action"] = *c.value;
        EXPECT_EQ(header_text(body, "x-action"), c.text) << c.name;
    }
}

TEST(ShotRequest, ARequestWithoutRawBodyHasNoImageAndABadBoxHeaderGivesTheReadersMessage) {
    EXPECT_EQ(parse_shot_request(nullptr).error(), "no image");

    RawBody body;
    body.bytes = {1, 2, 3};
    body.headers["x-box"] = "[0,1,2,3,4,5]";
    auto ok = parse_shot_request(&body);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->image, body.bytes);
    EXPECT_EQ(ok->box, (BoxAt{0, 1, 2, 3, 4, 5}));

    body.headers["x-box"] = "[0,1,2,3,4,5]\xc3\xa9"; // not visible ASCII: as if absent
    EXPECT_EQ(parse_shot_request(&body).error(), "EOF while parsing a value at line 1 column 0");

    RawBody empty;
    empty.headers["x-box"] = "[0,1,2,3,4,5]";
    EXPECT_TRUE(parse_shot_request(&empty).has_value()) << "an empty body is decoded (and refused) later";
}

TEST(ShotRequest, OnlyTheDisplaysCornerIsAddedToTheShot) {
    EXPECT_EQ(place_on_display(Rect{1440, 0, 1920, 1080}, BoxAt{1, 1, 10, 20, 300, 200}).x, 1450);
    // A corner may be negative: -300 + 20 gives -280. The size stays 300 by 200, neither scaled
    // nor clipped to the display.
    const Rect r = place_on_display(Rect{1440, -300, 1920, 1080}, BoxAt{1, 1, 10, 20, 300, 200});
    EXPECT_EQ(r.x, 1450);
    EXPECT_EQ(r.y, -280);
    EXPECT_EQ(r.w, 300);
    EXPECT_EQ(r.h, 200);
}

} // namespace
