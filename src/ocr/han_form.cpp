#include "ocr/han_form.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kr::ocr {
namespace {

#include "han_tables.inc"

// The code point of the UTF-8 sequence at text[i] and its length; length 1 and no code point for bytes that
// do not start a valid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t simplified_form(char32_t c) {
    auto it = std::ranges::lower_bound(kSimplifiedForms, c, {}, &std::pair<char32_t, char32_t>::first);
    return it != std::end(kSimplifiedForms) && it->first == c ? it->second : c;
}

int strokes_of(char32_t c) {
    if (c < kHanTableFirst || c - kHanTableFirst >= std::size(kStrokes)) return 0;
    return kStrokes[c - kHanTableFirst];
}

} // namespace

std::string to_simplified(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode_at(text, i);
        const char32_t simple = len == 3 ? simplified_form(cp) : cp;
        if (simple == cp)
            out.append(text.substr(i, len));
        else
            append_utf8(out, simple);
        i += len;
    }
    return out;
}

int han_strokes(std::string_view character) {
    if (character.empty()) return 0;
    auto [cp, len] = decode_at(character, 0);
    return len == character.size() ? strokes_of(cp) : 0;
}

double glyph_ink(const GrayImage& image, const Glyph& g, double line_height) {
    const int W = static_cast<int>(image.width), H = static_cast<int>(image.height);
    const int x0 = std::clamp(g.x, 0, W), y0 = std::clamp(g.y, 0, H);
    const int x1 = std::clamp(g.x + g.w, 0, W), y1 = std::clamp(g.y + g.h, 0, H);
    if (x1 <= x0 || y1 <= y0 || line_height <= 0) return 0;
    auto at = [&](int x, int y) { return image.pixels[static_cast<std::size_t>(y) * image.width + x]; };
    int lo = 255, hi = 0;
    long below = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            lo = std::min<int>(lo, at(x, y));
            hi = std::max<int>(hi, at(x, y));
        }
    if (hi - lo < 32) return 0;
    const int mid = (lo + hi) / 2;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) below += at(x, y) < mid;
    // Ink is the minority side: dark text on light ground or light text on dark.
    const bool dark_ink = 2 * below < long{x1 - x0} * (y1 - y0);
    auto ink = [&](int x, int y) { return dark_ink ? at(x, y) < mid : at(x, y) >= mid; };
    long crossings = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) crossings += ink(x, y) && (x == x0 || !ink(x - 1, y));
    for (int x = x0; x < x1; ++x)
        for (int y = y0; y < y1; ++y) crossings += ink(x, y) && (y == y0 || !ink(x, y - 1));
    return static_cast<double>(crossings) / line_height;
}

namespace {

double line_height_px(const GrayImage& image, const ReadLine& line) { return line.line.box.h * image.height; }

// Glyphs whose Simplified form is another character, with the strokes of both forms.
struct Pair {
    double ink;
    int simplified, traditional;
};

template <class Fn>
void for_han_glyphs(const GrayImage& image, const ReadLine& line, Fn fn) {
    const double h = line_height_px(image, line);
    for (const Glyph& g : line.glyphs) {
        const int strokes = han_strokes(g.text);
        if (strokes == 0) continue;
        const double ink = glyph_ink(image, g, h);
        if (ink <= 0) continue;
        const std::string simple = to_simplified(g.text);
        fn(ink, strokes, simple == g.text ? strokes : han_strokes(simple));
    }
}

} // namespace

namespace {

struct FormErrors {
    double simplified = 0, traditional = 0;
    int differing = 0;
};

// How far the ink of the line's characters that have another Simplified form is from the strokes of either form.
FormErrors form_errors(const GrayImage& image, const ReadLine& line, double ink_per_stroke) {
    FormErrors e;
    if (ink_per_stroke <= 0) return e;
    for_han_glyphs(image, line, [&](double ink, int strokes, int simple_strokes) {
        if (simple_strokes == strokes || simple_strokes == 0) return;
        ++e.differing;
        e.simplified += std::abs(std::log(ink / (ink_per_stroke * simple_strokes)));
        e.traditional += std::abs(std::log(ink / (ink_per_stroke * strokes)));
    });
    return e;
}

// The engine's character boxes are rough (a neighbour's strokes fall into a box), so Simplified is taken only
// when the ink fits it clearly better.
constexpr double kSimplifiedMargin = 0.7;

HanForm judge(const FormErrors& e) {
    if (e.differing == 0) return HanForm::Unknown;
    return e.simplified < kSimplifiedMargin * e.traditional ? HanForm::Simplified : HanForm::Traditional;
}

} // namespace

HanForm written_form(const GrayImage& image, const ReadLine& line, double ink_per_stroke) {
    return judge(form_errors(image, line, ink_per_stroke));
}

void restore_simplified(const GrayImage& image, std::vector<ReadLine>& lines) {
    // The ink per stroke of characters written the same in both forms, over the page: the median resists a
    // misread character or two.
    std::vector<double> per_stroke;
    std::vector<ReadLine*> candidates;
    for (ReadLine& l : lines) {
        if (l.glyphs.empty() || contains_kana(l.line.text)) continue;
        if (to_simplified(l.line.text) == l.line.text) continue;
        candidates.push_back(&l);
        for_han_glyphs(image, l, [&](double ink, int strokes, int simple_strokes) {
            if (simple_strokes == strokes) per_stroke.push_back(ink / strokes);
        });
    }
    if (candidates.empty() || per_stroke.size() < 2) return;
    auto mid = per_stroke.begin() + static_cast<std::ptrdiff_t>(per_stroke.size() / 2);
    std::nth_element(per_stroke.begin(), mid, per_stroke.end());
    const double ink_per_stroke = *mid;
    // A page is written in one form: its lines are judged together, which outweighs a line of few characters.
    FormErrors page;
    for (ReadLine* l : candidates) {
        FormErrors e = form_errors(image, *l, ink_per_stroke);
        page.simplified += e.simplified;
        page.traditional += e.traditional;
        page.differing += e.differing;
    }
    if (judge(page) != HanForm::Simplified) return;
    for (ReadLine* l : candidates) l->line.text = to_simplified(l->line.text);
}

} // namespace kr::ocr
