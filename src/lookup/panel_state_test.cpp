// The payload text as the panel shows it, and the payload's JSON form the page reads.
#include "lookup/panel_state.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

// Builds the over-long inputs by counting units, so a multi-byte unit gives more bytes than code
// points: "猫" 6000 times is 6000 code points in 18000 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

// The order of the steps matters as much as the limit. In the row with 100 leading spaces the
// input is 5101 code points: trimming first leaves 5000 letters, while cutting first would leave
// only 4900. The broken UTF-8 literals are split before "b" because a hex escape would otherwise
// take that letter as another digit.
TEST(PanelText, TrimsUnicodeSpaceThenKeepsTheFirst5000CodePoints) {
    struct Case {
        const char* fault;
        std::string in, out;
    } cases[] = {
        {"surrounding spaces and line breaks kept", "  \n\thello world \r\n", "hello world"},
        {"ideographic and no-break spaces kept", "\u3000\u00a0猫\u2003\u202f", "猫"},
        {"inner spaces trimmed", "a  b", "a  b"},
        {"only space is not empty", " \n\u3000 ", ""},
        {"6000 letters not cut to 5000", repeat("a", 6000), repeat("a", 5000)},
        {"cut by bytes instead of code points", repeat("猫", 6000), repeat("猫", 5000)},
        {"four-byte code points cut in half", repeat("😀", 5001), repeat("😀", 5000)},
        {"cut before trimming", repeat(" ", 100) + repeat("b", 5000) + " ", repeat("b", 5000)},
        {"broken UTF-8 passed through to the page",
         "a\xff\xfe"
         "b",
         "a\ufffd\ufffd"
         "b"},
    };
    // `fault` is printed only on a mismatch and says which defect the row stands for.
    for (const auto& c : cases)
        EXPECT_EQ(panel_text(c.in), c.out) << c.fault;
}

TEST(PanelText, BlankMeansOnlyUnicodeSpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\u3000"));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(PanelPayloadJson, KeysInOrderWithNullsForWhatIsMissing) {
    // Has an error and no app, so the string must mix filled optionals with a null and still hold
    // all six keys.
    PanelPayload p{
        7, ShortcutAction::Capture, "x", std::string("capture"), std::nullopt, std::string("noScreen")};
    EXPECT_EQ(panel_payload_json(p).dump(),
              R"({"seq":7,"action":"capture","text":"x","from":"capture","app":null,"error":"noScreen"})");
    p = {1, ShortcutAction::Lookup, "w", std::nullopt, AppInfo{"Editor", std::nullopt}, std::nullopt};
    EXPECT_EQ(
        panel_payload_json(p).dump(),
        R"({"seq":1,"action":"lookup","text":"w","from":null,"app":{"name":"Editor","title":null},"error":null})");
    // Filling the title alone must turn its null into a string and leave the name as it was.
    p.app->title = "notes.txt";
    EXPECT_EQ(panel_payload_json(p)["app"].dump(), R"({"name":"Editor","title":"notes.txt"})");
}

} // namespace
} // namespace kr
