#include "ocr/han_form.h"

#include <unicode/alphaindex.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace kr::ocr {
namespace {

// ICU's transliterator keeps state while it runs: one at a time.
struct Simplifier {
    std::mutex m;
    std::unique_ptr<icu::Transliterator> t;
};

Simplifier& simplifier() {
    static Simplifier* s = [] {
        auto* out = new Simplifier;
        UErrorCode e = U_ZERO_ERROR;
        out->t.reset(icu::Transliterator::createInstance("[:Han:]; Hant-Hans", UTRANS_FORWARD, e));
        if (U_FAILURE(e)) out->t.reset();
        return out;
    }();
    return *s;
}

// The stroke collation's index has one bucket per stroke count, 1 to 40 or so, after one underflow bucket.
const icu::AlphabeticIndex::ImmutableIndex* stroke_index() {
    static const icu::AlphabeticIndex::ImmutableIndex* index = [] {
        UErrorCode e = U_ZERO_ERROR;
        icu::AlphabeticIndex builder(icu::Locale("zh@collation=stroke"), e);
        builder.setMaxLabelCount(1000, e);
        auto* built = U_SUCCESS(e) ? builder.buildImmutableIndex(e) : nullptr;
        if (U_FAILURE(e)) {
            delete built;
            return static_cast<icu::AlphabeticIndex::ImmutableIndex*>(nullptr);
        }
        return built;
    }();
    return index;
}

} // namespace

std::string to_simplified(std::string_view text) {
    Simplifier& s = simplifier();
    if (!s.t || !contains_cjk(text)) return std::string(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    {
        std::lock_guard lock(s.m);
        s.t->transliterate(u);
    }
    std::string out;
    u.toUTF8String(out);
    return out;
}

int han_strokes(std::string_view character) {
    const auto* index = stroke_index();
    if (!index || !contains_cjk(character)) return 0;
    UErrorCode e = U_ZERO_ERROR;
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), static_cast<int32_t>(character.size())));
    const int32_t bucket = index->getBucketIndex(u, e);
    return U_SUCCESS(e) && bucket > 0 ? bucket : 0;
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
