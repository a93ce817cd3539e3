#pragma once
// Simplified or Traditional: the Simplified Chinese model only knows Simplified characters and the Traditional
// model only Traditional ones, so each reads either form as its own, at the same confidence. What tells the
// forms apart is the ink: a Traditional character has more strokes than its Simplified form. Thread-safe.
#include "ocr/decode.h"
#include "ocr/line_merge.h"

#include <string>
#include <string_view>
#include <vector>

namespace kr::ocr {

// The Simplified forms of the Han characters in the UTF-8 text; kana, punctuation and the rest stay as they are.
[[nodiscard]] std::string to_simplified(std::string_view text);

// Strokes of one Han character (UTF-8) by the Chinese stroke collation (tables made from ICU at build time);
// 0 when unknown.
[[nodiscard]] int han_strokes(std::string_view character);

// Stroke crossings of the glyph's box (rows and columns), over the line's height: about proportional to the
// strokes of the character written there, whatever its size.
[[nodiscard]] double glyph_ink(const GrayImage& image, const Glyph& glyph, double line_height);

enum class HanForm { Unknown, Simplified, Traditional };

// The form the line was written in, judged by its characters that have another Simplified form: the ink of
// each against the strokes of either form, scaled by the ink per stroke of the characters the two forms share
// (`ink_per_stroke`, measured over the page). Unknown when the line has no such character.
[[nodiscard]] HanForm written_form(const GrayImage& image, const ReadLine& line, double ink_per_stroke);

// When the page's second-pass lines without kana were written in Simplified form, they get their Simplified
// characters back (the Traditional model knows no other); otherwise they stay as read.
void restore_simplified(const GrayImage& image, std::vector<ReadLine>& lines);

} // namespace kr::ocr
