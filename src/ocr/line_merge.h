#pragma once
// The pure half of text recognition: character classes, box overlap, the second-pass rule and the merge of
// two passes. No engine, no image: everything here is table-tested on its own.
#include "platform/platform.h"

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace kr::ocr {

// Hiragana U+3041..U+3096 or katakana U+30A1..U+30FA anywhere in the UTF-8 text.
[[nodiscard]] bool contains_kana(std::string_view text);
// U+3041..U+30FF, U+3400..U+4DBF or U+4E00..U+9FFF anywhere in the UTF-8 text.
[[nodiscard]] bool contains_cjk(std::string_view text);
// True when nothing but white space is left after trimming.
[[nodiscard]] bool is_blank(std::string_view text);

// Intersection over union; boxes that only touch give 0.
[[nodiscard]] double box_overlap(const Rect& a, const Rect& b);

// One character as read, with its box in pixels of the whole image.
struct Glyph {
    std::string text;
    int x = 0, y = 0, w = 0, h = 0;
};

// A line as one pass read it, with the engine's mean word confidence (0 to 100); the characters of a line of
// Han without kana also come one by one, for telling Simplified from Traditional.
struct ReadLine {
    ReadLine() = default;
    ReadLine(OcrLine l, double c = 100, std::vector<Glyph> g = {})
        : line(std::move(l)), confidence(c), glyphs(std::move(g)) {}
    OcrLine line;
    double confidence = 100;
    std::vector<Glyph> glyphs;
};

// Below this the pass could not read the line: the English and Simplified Chinese models read kana and dense
// Traditional text as Latin letters at 10-50, against about 90 on text they hold.
inline constexpr double kLowConfidence = 60;
// Kana read as letters can reach 60-70; clean text reads at 90 and more.
inline constexpr double kCleanConfidence = 85;

// The second pass runs when some first-pass line has CJK characters and no kana (Chinese read where
// Japanese may have been written), or when the first pass could not read a line.
[[nodiscard]] bool needs_second_pass(const std::vector<OcrLine>& first);
[[nodiscard]] bool needs_second_pass(const std::vector<ReadLine>& first);
// Whether the second pass should read this first-pass line. Not for junk read from icons on a page with a
// clean line of Latin text: a low-confidence line without CJK with at most three words of three characters or
// more and none over five (an icon reads as "@", "Q", "MA"). Kana and kanji read as letters give long words
// ("AARBONBERAET"), and a page of Japanese has no clean Latin line.
[[nodiscard]] bool needs_second_reading(const ReadLine& line, const std::vector<ReadLine>& page);

inline constexpr double kReplaceOverlap = 0.3;
inline constexpr double kInsertOverlap = 0.1;

// One reading of the second pass from two models' readings of the same image: a line takes the other model's
// reading of it (overlap of 0.3 or more) when that scored higher, unless its own has kana; lines only the
// other model found are added in top-to-bottom order.
[[nodiscard]] std::vector<ReadLine> pick_readings(std::vector<ReadLine> a, std::vector<ReadLine> b);

// First-pass lines keep their boxes and take the kana reading of the best-overlapping second-pass line;
// kana lines found only by the second pass are inserted in top-to-bottom order.
[[nodiscard]] std::vector<OcrLine> merge_passes(std::vector<OcrLine> first, const std::vector<OcrLine>& second);
// The same, and a first-pass line that is Chinese, or that the first pass could not read, also takes a
// second-pass CJK reading read with more confidence (Traditional characters, Japanese kanji).
[[nodiscard]] std::vector<OcrLine> merge_passes(std::vector<ReadLine> first, const std::vector<ReadLine>& second);

} // namespace kr::ocr
