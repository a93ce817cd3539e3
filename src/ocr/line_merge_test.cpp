/*
 * Checks the text rules and merges with tables of small hand-made lines, so no recognition engine
 * or image is needed. Rows of OcrLine reach the overloads without confidences and so pin down the
 * kana and box rules, while rows of ReadLine add the confidence rules. The last test covers
 * to_simplified and han_strokes, which work on text alone. The tests share only the line helper
 * and can run in any order.
 */
#include "ocr/han_form.h"
#include "ocr/line_merge.h"

#include <gtest/gtest.h>

using namespace kr;
using namespace kr::ocr;

namespace {
// Many rows use width 1 and height 0.1, so the overlap depends on y alone: tops 0.02 apart give
// 0.08 / 0.12, about 0.67.
OcrLine line(std::string text, double x, double y, double w, double h) { return {std::move(text), {x, y, w, h}}; }
} // namespace

// Each of the four kana edges has a row on either side, so a bound moved by one fails: U+3096
// counts as kana, U+3097 does not. The last two rows hold malformed bytes: the first gives no code
// point at all, the second loses only its stray byte.
TEST(OcrChars, KanaAndCjkRangesAreExactAtTheirEdges) {
    struct Row {
        const char* text;
        bool kana, cjk;
    } rows[] = {
        {"", false, false},
        {"plain ASCII", false, false},
        {"\u3040", false, false},             // just below hiragana
        {"\u3041", true, true},               // first small a
        {"\u3096", true, true},               // last hiragana
        {"\u3097", false, true},              // CJK block but not kana
        {"\u30A0", false, true},              // katakana-hiragana double hyphen
        {"\u30A1", true, true},               // first katakana
        {"\u30FA", true, true},               // last counted katakana
        {"\u30FB", false, true},              // middle dot: CJK, not kana
        {"\u30FC", false, true},              // prolonged sound mark
        {"\u3100", false, false},             // bopomofo
        {"\u3400", false, true},              // extension A start
        {"\u4DBF", false, true},              // extension A end
        {"\u4DC0", false, false},             // hexagram symbols
        {"\u4E00", false, true},              // unified start
        {"\u9FFF", false, true},              // unified end
        {"\uA000", false, false},             // Yi
        {"abc \u65E5\u672C", false, true},    // Han after Latin
        {"\u65E5\u672C\u306E", true, true},   // Han then hiragana
        {"\xE3\x81", false, false},           // truncated sequence is not a character
        {"\xFF\xE3\x81\x82", true, true},     // a stray byte does not hide the kana after it
    };
    for (const auto& r : rows) {
        EXPECT_EQ(contains_kana(r.text), r.kana) << r.text;
        EXPECT_EQ(contains_cjk(r.text), r.cjk) << r.text;
    }
}

// U+3000 and U+00A0 take several bytes in UTF-8, so they pass only because the text is decoded
// before the white-space test. One visible character anywhere, even after a wide space, makes the
// text not blank.
TEST(OcrChars, BlankMeansOnlyWhiteSpaceIncludingIdeographicSpace) {
    struct Row {
        const char* text;
        bool blank;
    } rows[] = {{"", true}, {" \t\n", true}, {"\u3000\u00A0", true}, {" a ", false}, {"\u3000\u3042", false},
                {".", false}};
    for (const auto& r : rows) EXPECT_EQ(is_blank(r.text), r.blank) << r.text;
}

// In the last row the shared part is 0.1 by 0.1 = 0.01 and the union 0.02 + 0.02 - 0.01 = 0.03.
// Boxes far apart have negative sides on both axes, which must not multiply to a positive area.
TEST(OcrOverlap, TouchingOrDisjointBoxesOverlapZeroElseIntersectionOverUnion) {
    struct Row {
        Rect a, b;
        double want;
    } rows[] = {
        {{0, 0, 0.5, 0.5}, {0, 0, 0.5, 0.5}, 1.0},
        {{0, 0, 0.5, 0.5}, {0.5, 0, 0.5, 0.5}, 0.0},   // touching side by side
        {{0, 0, 0.5, 0.5}, {0, 0.5, 0.5, 0.5}, 0.0},   // touching one above the other
        {{0, 0, 0.5, 0.5}, {0.5, 0.5, 0.2, 0.2}, 0.0}, // touching at a corner
        {{0, 0, 0.1, 0.1}, {0.5, 0.5, 0.1, 0.1}, 0.0}, // far apart
        {{0, 0, 1, 1}, {0, 0, 0.5, 1}, 0.5},           // half inside
        {{0, 0, 0.2, 0.1}, {0.1, 0, 0.2, 0.1}, 0.01 / 0.03},
    };
    for (const auto& r : rows) {
        EXPECT_NEAR(box_overlap(r.a, r.b), r.want, 1e-12);
        EXPECT_NEAR(box_overlap(r.b, r.a), r.want, 1e-12) << "overlap must not depend on the order";
    }
}

// An empty page needs no second pass, and kana in one line do not speak for another: the last row
// runs it for its third line alone.
TEST(OcrSecondPass, RunsOnlyForALineWithCjkAndNoKana) {
    struct Row {
        std::vector<std::string> texts;
        bool want;
    } rows[] = {
        {{}, false},
        {{"Hello", "World"}, false},
        {{"\u3072\u3089\u304C\u306A"}, false},            // all kana
        {{"\u65E5\u672C\u306E"}, false},                  // Han with kana
        {{"\u4E2D\u6587"}, true},                         // Han without kana
        {{"Hello", "\u30FC\u30FB"}, true},                // CJK marks that are not kana
        {{"\u3072\u3089", "English", "\u6587\u5B57"}, true}, // a later line decides
    };
    for (const auto& r : rows) {
        std::vector<OcrLine> lines;
        for (const auto& t : r.texts) lines.push_back(line(t, 0, 0, 1, 0.1));
        EXPECT_EQ(needs_second_pass(lines), r.want) << (r.texts.empty() ? "" : r.texts.back());
    }
}

// Confidence 60 is the first value that counts as read, so 59.99 starts the pass. "@ MA Q = inbox"
// has one word of three or more characters and none over five, so a clean line on the same page
// excuses it. "FKDIAUVWTAE walama take Ooo tkw" has five such words and a longest of 11, beyond
// both limits. In the last row no line reaches 85, so nothing excuses the junk.
TEST(OcrSecondPass, ALineThePassCouldNotReadStartsItToo) {
    struct Row {
        const char* name;
        std::vector<ReadLine> lines;
        bool want;
    } rows[] = {
        {"confident English", {{line("Hello", 0, 0, 1, 0.1), 95}}, false},
        {"a line read as all kana", {{line("\u3072\u3089\u304C\u306A", 0, 0, 1, 0.1), 95}}, false},
        {"kana read as Latin letters", {{line("lke THRURATT", 0, 0, 1, 0.1), 27}}, true},
        {"just under the limit", {{line("Hello", 0, 0, 1, 0.1), kLowConfidence - 0.01}}, true},
        {"at the limit", {{line("Hello", 0, 0, 1, 0.1), kLowConfidence}}, false},
        {"Han without kana, however confident", {{line("\u4E2D\u6587", 0, 0, 1, 0.1), 99}}, true},
        {"icon junk on a page of clean English",
         {{line("Quarterly report is attached", 0, 0, 1, 0.1), 95}, {line("@ MA Q = inbox", 0, 0.2, 1, 0.1), 40}},
         false},
        {"short junk with no clean Latin line on the page",
         {{line("\u4E2D\u6587", 0, 0, 1, 0.1), 95}, {line("@ MA Q = inbox", 0, 0.2, 1, 0.1), 40}}, true},
        {"long junk on a page of clean English (kana read as letters)",
         {{line("Quarterly report is attached", 0, 0, 1, 0.1), 95},
          {line("FKDIAUVWTAE walama take Ooo tkw", 0, 0.2, 1, 0.1), 18}},
         true},
        {"a page whose only other line is junk too",
         {{line("@ MA Q = inbox", 0, 0, 1, 0.1), 40}, {line("FKD CH 4a", 0, 0.2, 1, 0.1), 18}}, true},
    };
    for (const auto& r : rows) EXPECT_EQ(needs_second_pass(r.lines), r.want) << r.name;
}

// First and second reading share one box, so they overlap fully and the text and confidence rules
// alone decide. Confidence must be strictly higher, as the 90 against 90 row shows, and kana are
// settled before confidence: 20 replaces 99 in the last row.
TEST(OcrMerge, ACjkReadingWithMoreConfidenceReplacesChineseOrUnreadLinesOnly) {
    const std::string simplified = "\u5B66\u4E60", traditional = "\u5B78\u7FD2"; // 学习, 學習
    struct Row {
        const char* name;
        ReadLine first, second;
        std::string want;
    } rows[] = {
        {"Traditional read with more confidence", {line(simplified, 0, 0, 1, 0.1), 90},
         {line(traditional, 0, 0, 1, 0.1), 93}, traditional},
        {"Traditional read with less confidence", {line(simplified, 0, 0, 1, 0.1), 92},
         {line(traditional, 0, 0, 1, 0.1), 85}, simplified},
        {"equal confidence keeps the first reading", {line(simplified, 0, 0, 1, 0.1), 90},
         {line(traditional, 0, 0, 1, 0.1), 90}, simplified},
        {"Latin junk the first pass could not read", {line("HMA walama", 0, 0, 1, 0.1), 12},
         {line(traditional, 0, 0, 1, 0.1), 95}, traditional},
        {"confident English is never replaced by CJK", {line("Hello", 0, 0, 1, 0.1), 90},
         {line(traditional, 0, 0, 1, 0.1), 96}, "Hello"},
        {"a Latin second reading never replaces", {line(simplified, 0, 0, 1, 0.1), 40},
         {line("ABC", 0, 0, 1, 0.1), 96}, simplified},
        {"a first reading with kana is kept", {line("\u3042" + simplified, 0, 0, 1, 0.1), 50},
         {line(traditional, 0, 0, 1, 0.1), 96}, "\u3042" + simplified},
        {"kana replace whatever the confidences", {line(simplified, 0, 0, 1, 0.1), 99},
         {line("\u3042", 0, 0, 1, 0.1), 20}, "\u3042"},
    };
    for (const auto& r : rows) {
        auto got = merge_passes(std::vector<ReadLine>{r.first}, std::vector<ReadLine>{r.second});
        ASSERT_EQ(got.size(), 1u) << r.name;
        EXPECT_EQ(got[0].text, r.want) << r.name;
        EXPECT_EQ(got[0].box.w, r.first.line.box.w) << r.name;
    }
}

TEST(OcrMerge, ReplacementTakesKanaTextKeepsFirstBoxAndMarksTheLineUsed) {
    const std::string han = "\u65E5\u672C\u8BED";   // read as Chinese
    const std::string kana = "\u65E5\u672C\u8A9E\u306E"; // the Japanese reading
    struct Row {
        const char* name;
        std::vector<OcrLine> first, second, want;
    } rows[] = {
        {"overlap at the threshold replaces",
         {line(han, 0, 0, 1, 0.1)},
         {line(kana, 0, 0, 0.3, 0.1)}, // overlap exactly 0.3
         {line(kana, 0, 0, 1, 0.1)}},
        {"overlap below the threshold keeps the first reading and inserts nothing overlapping",
         {line(han, 0, 0, 1, 0.1)},
         {line(kana, 0, 0, 0.29, 0.1)},
         {line(han, 0, 0, 1, 0.1)}},
        {"second text without kana never replaces",
         {line(han, 0, 0, 1, 0.1)},
         {line("ABC", 0, 0, 1, 0.1)},
         {line(han, 0, 0, 1, 0.1)}},
        {"first text that has kana is kept",
         {line("\u3042" + han, 0, 0, 1, 0.1)},
         {line(kana, 0, 0, 1, 0.1)},
         {line("\u3042" + han, 0, 0, 1, 0.1)}},
        {"on equal overlap the later second-pass line wins",
         {line(han, 0.25, 0, 0.5, 0.1)},
         {line("\u3042", 0, 0, 0.5, 0.1), line("\u3044", 0.5, 0, 0.5, 0.1)},
         {line("\u3044", 0.25, 0, 0.5, 0.1)}},
        {"the best overlap wins even when an earlier one passes the threshold",
         {line(han, 0, 0, 1, 0.1)},
         {line("\u3042", 0, 0, 0.5, 0.1), line("\u3044", 0, 0, 0.9, 0.1)},
         {line("\u3044", 0, 0, 1, 0.1)}},
    };
    for (const auto& r : rows) {
        auto got = merge_passes(r.first, r.second);
        ASSERT_EQ(got.size(), r.want.size()) << r.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, r.want[i].text) << r.name;
            // Boxes are carried over from the first pass without arithmetic, so exact comparison
            // is fine; the tie row would show 0.5 here if the second line's box were taken.
            EXPECT_EQ(got[i].box.x, r.want[i].box.x) << r.name;
            EXPECT_EQ(got[i].box.w, r.want[i].box.w) << r.name;
        }
    }
}

// No first line here reaches the replace limit of 0.3, so the rows see insertion alone. The place
// is before the first line with a strictly larger y: at 0.3 the new line passes "left", also at
// 0.3, and stops before "low" at 0.6. In the last row the second line overlaps the one just
// inserted by 0.08 / 0.12 and is dropped.
TEST(OcrMerge, KanaLinesFoundOnlyBySecondPassAreInsertedByTopEdge) {
    const std::string a = "\u3042", i = "\u3044", u = "\u3046";
    struct Row {
        const char* name;
        std::vector<OcrLine> first, second;
        std::vector<std::string> want;
    } rows[] = {
        {"between two lines", {line("top", 0, 0.1, 1, 0.1), line("bottom", 0, 0.5, 1, 0.1)},
         {line(a, 0, 0.3, 1, 0.1)}, {"top", a, "bottom"}},
        {"before the first", {line("low", 0, 0.5, 1, 0.1)}, {line(a, 0, 0.1, 1, 0.1)}, {a, "low"}},
        {"at the end", {line("high", 0, 0.1, 1, 0.1)}, {line(a, 0, 0.8, 1, 0.1)}, {"high", a}},
        {"after lines with an equal top edge", {line("left", 0, 0.3, 0.3, 0.1), line("low", 0, 0.6, 1, 0.1)},
         {line(a, 0.5, 0.3, 0.3, 0.1)}, {"left", a, "low"}},
        {"into an empty first pass", {}, {line(a, 0, 0.5, 1, 0.1), line(i, 0, 0.2, 1, 0.1)}, {i, a}},
        {"a line without kana is not inserted", {line("x", 0, 0.1, 1, 0.1)}, {line("ABC", 0, 0.5, 1, 0.1)}, {"x"}},
        {"overlap of 0.1 or more with a result line drops it", {line("x", 0, 0.1, 1, 0.1)},
         {line(a, 0, 0.18, 1, 0.1)}, {"x"}}, // 0.02 / 0.18
        {"overlap just under 0.1 still inserts", {line("x", 0, 0.1, 1, 0.1)},
         {line(a, 0, 0.19, 1, 0.1)}, {"x", a}}, // 0.01 / 0.19
        {"an inserted line blocks a later overlapping one", {},
         {line(a, 0, 0.5, 1, 0.1), line(u, 0, 0.52, 1, 0.1)}, {a}},
    };
    for (const auto& r : rows) {
        auto got = merge_passes(r.first, r.second);
        std::vector<std::string> texts;
        for (const auto& l : got) texts.push_back(l.text);
        EXPECT_EQ(texts, r.want) << r.name;
    }
}

// A reading of the second model that is passed over still counts as used, so the kana and
// equal-confidence rows give one line, not two. In the last row both junk lines overlap the Han
// line by 0.09 / 0.11; the first takes it, and the second keeps its junk because the match is
// gone.
TEST(OcrMerge, TheSecondPassTakesEachLineFromTheModelThatReadItBest) {
    const std::string kana = "\u3072\u3089", han = "\u5B78\u7FD2", junk = "HMA walama";
    struct Row {
        const char* name;
        std::vector<ReadLine> japanese, chinese;
        std::vector<std::string> want;
    } rows[] = {
        {"the higher confidence wins", {{line(junk, 0, 0, 1, 0.1), 20}}, {{line(han, 0, 0, 1, 0.1), 95}}, {han}},
        {"a kana reading stays whatever the other scored", {{line(kana, 0, 0, 1, 0.1), 40}},
         {{line(han, 0, 0, 1, 0.1), 95}}, {kana}},
        {"equal confidence keeps the first model's", {{line(han, 0, 0, 1, 0.1), 90}},
         {{line("\u5B66", 0, 0, 1, 0.1), 90}}, {han}},
        {"a line only the second model found is added in order",
         {{line(kana, 0, 0, 1, 0.1), 90}, {line(kana, 0, 0.6, 1, 0.1), 90}}, {{line(han, 0, 0.3, 1, 0.1), 90}},
         {kana, han, kana}},
        {"one reading is not taken twice",
         {{line(junk, 0, 0, 1, 0.1), 10}, {line(junk, 0, 0.02, 1, 0.1), 10}}, {{line(han, 0, 0.01, 1, 0.1), 90}},
         {han, junk}},
    };
    for (const auto& r : rows) {
        // r is const, so both lists are copied before pick_readings moves lines out of them.
        auto got = pick_readings(r.japanese, r.chinese);
        std::vector<std::string> texts;
        for (const auto& l : got) texts.push_back(l.line.text);
        EXPECT_EQ(texts, r.want) << r.name;
    }
}

// Text that has nothing to convert must come back byte for byte, broken UTF-8 included. The stroke
// counts show the gap that tells the forms apart: 10 against 5 for this pair. Two characters give
// 0 rather than a sum of their strokes.
TEST(OcrHanForm, TraditionalCharactersGetTheirSimplifiedFormsAndTheRestStays) {
    struct Row {
        std::string text, want;
    } rows[] = {
        {"\u4E2D\u6587\u7684\u300C\u5F15\u865F\u300D", "\u4E2D\u6587\u7684\u300C\u5F15\u53F7\u300D"}, // 中文的「引號」
        {"\u6211\u5011\u5B78\u7FD2", "\u6211\u4EEC\u5B66\u4E60"},                             // 我們學習 -> 我们学习
        {"\u65E5\u672C\u306E\u3072\u3089", "\u65E5\u672C\u306E\u3072\u3089"},               // kana and shared Han
        {"Plain text, 42", "Plain text, 42"},
        {std::string("bad \xE5\xAD bytes"), std::string("bad \xE5\xAD bytes")},
    };
    for (const auto& r : rows) EXPECT_EQ(to_simplified(r.text), r.want) << r.text;
    EXPECT_EQ(han_strokes("\u5011"), 10); // 們
    EXPECT_EQ(han_strokes("\u4EEC"), 5);  // 们
    EXPECT_EQ(han_strokes("\u4E00"), 1);  // 一
    EXPECT_EQ(han_strokes("A"), 0);
    EXPECT_EQ(han_strokes("\u4E00\u4E00"), 0) << "one character only";
}
