/*
 * Decides from text, confidence and boxes whether a page needs a second recognition pass, and
 * folds the readings into one list of lines. The character tests share one UTF-8 decoder, and the
 * pass rule and the merges build on them. The order is needs_second_pass on the first reading,
 * pick_readings where two models gave a second one, then merge_passes on both. Nothing is kept
 * between calls: lists come in as arguments and the merged one is returned.
 */
#include "ocr/line_merge.h"

#include <algorithm>

namespace kr::ocr {
namespace {

// Calls fn with each code point of valid UTF-8; stops early when fn returns true. Malformed bytes are skipped.
template <class Fn>
bool any_code_point(std::string_view s, Fn fn) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            ++i;
            continue;
        }
        if (i + len > s.size()) break;
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E3 81 82 goes 0x3, 0xC1, 0x3042 (hiragana).
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            // Step one byte, not len, so that a good character starting inside the broken sequence
            // is still found.
            ++i;
            continue;
        }
        i += len;
        if (fn(cp)) return true;
    }
    return false;
}

// Leaves out U+30FB and U+30FC, which is_cjk accepts, so a line of only those marks is CJK without
// kana.
bool is_kana(char32_t c) { return (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA); }
bool is_cjk(char32_t c) {
    return (c >= 0x3041 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}
bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

bool contains_kana(std::string_view text) { return any_code_point(text, is_kana); }
bool contains_cjk(std::string_view text) { return any_code_point(text, is_cjk); }
bool is_blank(std::string_view text) {
    return !any_code_point(text, [](char32_t c) { return !is_space(c); });
}

double box_overlap(const Rect& a, const Rect& b) {
    double ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    double iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    // Must come before the product: boxes apart on both axes give two negative sides, such as -0.4
    // and -0.4, whose product 0.16 would pass for an overlap. It also keeps boxes without area
    // from dividing by zero.
    if (ix <= 0 || iy <= 0) return 0;
    double inter = ix * iy;
    return inter / (a.w * a.h + b.w * b.h - inter);
}

bool needs_second_pass(const std::vector<OcrLine>& first) {
    return std::ranges::any_of(first, [](const OcrLine& l) { return contains_cjk(l.text) && !contains_kana(l.text); });
}

namespace {

// How many words (split at white space) have three characters or more; `longest` gets the longest word's
// length in characters.
std::size_t long_words(std::string_view text, std::size_t* longest = nullptr) {
    std::size_t count = 0, letters = 0;
    bool in_word = false;
    auto end_word = [&] {
        if (longest) *longest = std::max(*longest, letters);
        if (in_word && letters >= 3) ++count;
        in_word = false;
        letters = 0;
    };
    any_code_point(text, [&](char32_t c) {
        if (is_space(c)) {
            end_word();
        } else {
            in_word = true;
            ++letters;
        }
        return false;
    });
    // The last word may have no white space after it to close it.
    end_word();
    return count;
}

// A confident "Hello" is not enough; "Quarterly report is attached" has three long words and
// counts.
bool clean_latin(const ReadLine& l) {
    return l.confidence >= kCleanConfidence && !contains_cjk(l.line.text) && long_words(l.line.text) >= 2;
}

} // namespace

bool needs_second_reading(const ReadLine& line, const std::vector<ReadLine>& page) {
    // CJK text is decided here whatever its confidence, so Chinese read at 99 still goes to the
    // second pass.
    if (contains_cjk(line.line.text)) return !contains_kana(line.line.text);
    if (line.confidence >= kLowConfidence) return false;
    std::size_t longest = 0;
    const std::size_t words = long_words(line.line.text, &longest);
    // A run of kana or kanji reads as one long word of capitals ("AARBONBERAET"); icons as short ones.
    const bool icon_junk = words <= 3 && longest <= 5 &&
                           std::ranges::any_of(page, [&](const ReadLine& l) { return &l != &line && clean_latin(l); });
    return !icon_junk;
}

bool needs_second_pass(const std::vector<ReadLine>& first) {
    return std::ranges::any_of(first, [&](const ReadLine& l) { return needs_second_reading(l, first); });
}

std::vector<ReadLine> pick_readings(std::vector<ReadLine> a, std::vector<ReadLine> b) {
    std::vector<bool> used(b.size(), false);
    for (ReadLine& x : a) {
        std::size_t best = b.size();
        double best_overlap = -1;
        for (std::size_t i = 0; i < b.size(); ++i) {
            double o = box_overlap(x.line.box, b[i].line.box);
            // With >= the later line wins a tie; starting from -1, best stays b.size() only when b
            // is empty.
            if (o >= best_overlap) {
                best_overlap = o;
                best = i;
            }
        }
        // A line of b serves at most one line of a; when its best match is gone, x stays as read
        // rather than take the next best.
        if (best == b.size() || best_overlap < kReplaceOverlap || used[best]) continue;
        // Marked even when x keeps its own reading, or the loop below would add the same line a
        // second time.
        used[best] = true;
        // The whole line moves over, with box, confidence and glyphs, where merge_passes takes
        // only the text.
        if (!contains_kana(x.line.text) && b[best].confidence > x.confidence) x = std::move(b[best]);
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (used[i]) continue;
        auto at = std::ranges::find_if(a, [&](const ReadLine& r) { return r.line.box.y > b[i].line.box.y; });
        a.insert(at, std::move(b[i]));
    }
    return a;
}

std::vector<OcrLine> merge_passes(std::vector<ReadLine> first, const std::vector<ReadLine>& second) {
    std::vector<OcrLine> result;
    result.reserve(first.size());
    std::vector<bool> used(second.size(), false);
    for (ReadLine& a : first) {
        std::size_t best = second.size();
        double best_overlap = -1;
        for (std::size_t i = 0; i < second.size(); ++i) {
            double o = box_overlap(a.line.box, second[i].line.box);
            if (o >= best_overlap) { // the later line wins a tie
                best_overlap = o;
                best = i;
            }
        }
        if (best != second.size() && best_overlap >= kReplaceOverlap) {
            used[best] = true;
            const ReadLine& b = second[best];
            const bool a_kana = contains_kana(a.line.text);
            if (contains_kana(b.line.text) && !a_kana) {
                a.line.text = b.line.text;
            } else if (!a_kana && contains_cjk(b.line.text) && b.confidence > a.confidence &&
                       (contains_cjk(a.line.text) || a.confidence < kLowConfidence)) {
                a.line.text = b.line.text;
            }
        }
        result.push_back(std::move(a.line));
    }
    for (std::size_t i = 0; i < second.size(); ++i) {
        const OcrLine& b = second[i].line;
        if (used[i] || !contains_kana(b.text)) continue;
        // Tests against result, not first, so a line inserted earlier also blocks a later one over
        // it.
        bool overlaps = std::ranges::any_of(
            result, [&](const OcrLine& r) { return box_overlap(r.box, b.box) >= kInsertOverlap; });
        if (overlaps) continue;
        // The first line that starts further down; lines with the same top stay in front, and when
        // there is none the insert appends.
        auto at = std::ranges::find_if(result, [&](const OcrLine& r) { return r.box.y > b.box.y; });
        result.insert(at, b);
    }
    return result;
}

std::vector<OcrLine> merge_passes(std::vector<OcrLine> first, const std::vector<OcrLine>& second) {
    // Equal confidences: only the kana rule can replace a line.
    std::vector<ReadLine> a, b;
    a.reserve(first.size());
    b.reserve(second.size());
    for (auto& l : first) a.push_back({std::move(l), 100});
    for (const auto& l : second) b.push_back({l, 100});
    // The ReadLine vectors select the overload above, so this does not call itself.
    return merge_passes(std::move(a), b);
}

} // namespace kr::ocr
