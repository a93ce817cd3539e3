/*
 * Turns the text of a show request into a checked look and clamped bounds, and works out from
 * these two where the bubble and its window go. Decoding comes first and rejects the whole request
 * on one bad field; placement then runs from the shape's nominal size through the fit into the
 * bounds to the bubble's rectangle and the window around it. A drag goes the other way: the moved
 * rectangle is written back into the look as centre fractions. The functions share no state and
 * work only on their arguments.
 */
#include "cam_look.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace cvm {
namespace {

// The text in composed Unicode form (NFC). GLib returns null for invalid UTF-8; the text is then
// used as it is, so broken names can still be compared byte by byte.
std::string composed(const std::string& text) {
    std::unique_ptr<gchar, decltype(&g_free)> nfc(
        g_utf8_normalize(text.c_str(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC), g_free);
    return nfc ? std::string(nfc.get()) : text;
}

// Equal bytes settle most comparisons without normalising. Otherwise an "é" stored as one code
// point equals an "e" followed by a combining accent, as may happen with device names from
// different sources.
bool same_text(const std::string& a, const std::string& b) {
    return a == b || composed(a) == composed(b);
}

// NaN compares unequal through ==, as the equality rule wants.
bool same_number(double a, double b) {
    return a == b;
}

// A finite number kept inside [lo, hi]; infinities land on the nearer end.
double clamp_finite(double v, double lo, double hi) {
    // NaN would slip through min and max in a way that depends on argument order, so it gets a
    // fixed result, the lower end.
    if (std::isnan(v))
        return lo;
    return std::min(hi, std::max(lo, v));
}

// Sizes beyond this are no bubble any screen can show; the cap keeps w × h and 9 w / 16 finite.
constexpr double kSizeCap = 1e6;

} // namespace

// A look holding a NaN is not even equal to itself, so a comparison with it always reports a
// change.
bool looks_equal(const CamLook& a, const CamLook& b) {
    return same_text(a.device, b.device) && same_text(a.shape, b.shape) && same_number(a.size, b.size) &&
           same_number(a.x, b.x) && same_number(a.y, b.y) && a.mirror == b.mirror && a.border == b.border &&
           a.key == b.key && same_text(a.key_color, b.key_color) &&
           same_number(a.key_strength, b.key_strength);
}

std::optional<CamLook> look_from_json(const Json& j) {
    if (!j.is_object() || !has_fields(j, {{"device", Field::Text},
                                          {"shape", Field::Text},
                                          {"size", Field::Number},
                                          {"x", Field::Number},
                                          {"y", Field::Number},
                                          {"mirror", Field::Flag},
                                          {"border", Field::Flag},
                                          {"key", Field::Flag},
                                          {"keyColor", Field::Text},
                                          {"keyStrength", Field::Number}}))
        return std::nullopt;
    // The dereferences below rest on the has_fields check: a field read here must be in that list
    // with the same kind. Only kinds are checked, not values; an unknown shape or a size out of
    // range passes and is dealt with by the geometry.
    CamLook l;
    l.device = *text_field(j, "device");
    l.shape = *text_field(j, "shape");
    l.size = *number_field(j, "size");
    l.x = *number_field(j, "x");
    l.y = *number_field(j, "y");
    l.mirror = *flag_field(j, "mirror");
    l.border = *flag_field(j, "border");
    l.key = *flag_field(j, "key");
    l.key_color = *text_field(j, "keyColor");
    l.key_strength = *number_field(j, "keyStrength");
    return l;
}

// Writes the same ten names that look_from_json requires, so the two lists must change together.
Json look_to_json(const CamLook& l) {
    return Json{{"device", l.device},
                {"shape", l.shape},
                {"size", l.size},
                {"x", l.x},
                {"y", l.y},
                {"mirror", l.mirror},
                {"border", l.border},
                {"key", l.key},
                {"keyColor", l.key_color},
                {"keyStrength", l.key_strength}};
}

std::optional<CamShowRequest> decode_show_request(const char* text) {
    auto j = decode_request(text ? text : "");
    if (!j || !has_fields(*j, {{"look", Field::Object},
                               {"bx", Field::Number},
                               {"by", Field::Number},
                               {"bw", Field::Number},
                               {"bh", Field::Number},
                               {"labels", Field::Object}}))
        return std::nullopt;
    auto look = look_from_json((*j)["look"]);
    if (!look)
        return std::nullopt;
    CamShowRequest r;
    r.look = *look;
    // Label names are free, but a single value that is not text rejects the whole request.
    for (const auto& [k, v] : (*j)["labels"].items()) {
        if (!v.is_string())
            return std::nullopt;
        r.labels[k] = v.get<std::string>();
    }
    // Clamping here means the request never carries raw bounds to the placement code.
    r.bounds = clamp_bounds(*number_field(*j, "bx"), *number_field(*j, "by"), *number_field(*j, "bw"),
                            *number_field(*j, "bh"));
    return r;
}

Box clamp_bounds(double bx, double by, double bw, double bh) {
    // Both edges are cut, not the origin and the extent: a huge width from a valid origin still ends at the
    // edge of the coordinate range.
    double x0 = clamp_finite(bx, kCoordMin, kCoordMax);
    double y0 = clamp_finite(by, kCoordMin, kCoordMax);
    // With bx = 100 and bw = 1e308 the right edge lands on kCoordMax and the width becomes
    // kCoordMax − 100. Using x0 as the lower limit keeps the width from going negative.
    double x1 = clamp_finite(bx + std::max(0.0, bw), x0, kCoordMax);
    double y1 = clamp_finite(by + std::max(0.0, bh), y0, kCoordMax);
    // A zero, negative or NaN extent leaves an empty axis at the clamped origin.
    if (std::isnan(bw) || bw <= 0)
        x1 = x0;
    if (std::isnan(bh) || bh <= 0)
        y1 = y0;
    return Box{x0, y0, x1 - x0, y1 - y0};
}

// Nominal size before the bounds are considered. At size 200, wide is 300 × 168.75 (16:9), tall is
// 170 × 226.67 (3:4), and all other shapes, unknown ones included, are 200 × 200. Sizes under 60,
// and NaN, count as 60, so neither side is ever zero.
Size2 shape_size(const CamLook& look) {
    double s = clamp_finite(look.size, 60, kSizeCap);
    if (look.shape == "wide") {
        double w = 1.5 * s;
        return {w, 9 * w / 16};
    }
    if (look.shape == "tall") {
        double w = 0.85 * s;
        return {w, 4 * w / 3};
    }
    return {s, s};
}

// Corner radius as a share of the side: 0.5 makes a square box a circle. Unknown shapes get square
// corners, matching their square size in shape_size.
double corner_factor(const std::string& shape) {
    if (shape == "circle")
        return 0.5;
    if (shape == "rounded")
        return 0.18;
    if (shape == "wide" || shape == "tall")
        return 0.08;
    return 0;
}

Size2 inner_size(const CamLook& look, const Box& bounds) {
    Size2 s = shape_size(look);
    // One factor for both sides keeps the proportions, and the cap of 1 means it only ever
    // shrinks. For 570 × 320.6 in bounds of 300 × 200 the candidates are 0.561 and 0.474; the
    // smaller gives 270 × 152.
    double k = std::min(0.9 * bounds.h / s.h, std::min(0.9 * bounds.w / s.w, 1.0));
    // Written as a negation so that NaN is caught along with negative values.
    if (!(k >= 0))
        k = 0;
    return {std::round(s.w * k), std::round(s.h * k)};
}

Box bubble_rect(const CamLook& look, const Box& bounds) {
    Size2 in = inner_size(look, bounds);
    double cx = bounds.x + bounds.w * look.x;
    double cy = bounds.y + bounds.h * look.y;
    // An infinite x over bounds of zero width gives 0 × infinity, which is NaN; the middle is used
    // then.
    if (std::isnan(cx))
        cx = bounds.x + bounds.w / 2;
    if (std::isnan(cy))
        cy = bounds.y + bounds.h / 2;
    // Per axis; a bubble larger than the bounds keeps its right and top edges on the bounds.
    cx = std::min(bounds.x + bounds.w - in.w / 2, std::max(cx, bounds.x + in.w / 2));
    // The outermost call decides when both limits cannot hold. inner_size stays within 90% of the
    // bounds, so that takes tiny bounds: at 0.6 wide, 0.54 rounds up to 1.
    cy = std::max(bounds.y + in.h / 2, std::min(cy, bounds.y + bounds.h - in.h / 2));
    return Box{cx - in.w / 2, cy - in.h / 2, in.w, in.h};
}

// The window's rectangle: the bubble plus the margin on each side, so a 200-point bubble with a
// margin of 14 needs 228. It is not clamped again and may reach past the bounds.
Box panel_rect(const CamLook& look, const Box& bounds) {
    Box b = bubble_rect(look, bounds);
    double pad = margin(look);
    return Box{b.x - pad, b.y - pad, b.w + 2 * pad, b.h + 2 * pad};
}

Box dragged_bubble(const CamLook& look, const Box& bounds, const Box& bubble_from, double dx, double dy) {
    (void)look;
    double ox = bubble_from.x + dx;
    double oy = bubble_from.y + dy;
    // The size is left alone and only the origin is limited: a 200-point bubble in bounds 1920
    // wide from 0 can start anywhere from 0 to 1720.
    ox = std::min(bounds.x + bounds.w - bubble_from.w, std::max(ox, bounds.x));
    oy = std::min(bounds.y + bounds.h - bubble_from.h, std::max(oy, bounds.y));
    return Box{ox, oy, bubble_from.w, bubble_from.h};
}

// The inverse of the centre computation in bubble_rect: a bubble at 951.2, 200 wide, in bounds of
// 1920 from 0 gives (951.2 + 100) / 1920 = 0.5475. Without a positive extent on both axes there is
// nothing to divide by, so the look stays untouched and false is returned.
bool take_centre(CamLook& look, const Box& bounds, const Box& bubble) {
    if (!(bounds.w > 0) || !(bounds.h > 0))
        return false;
    look.x = (bubble.x + bubble.w / 2 - bounds.x) / bounds.w;
    look.y = (bubble.y + bubble.h / 2 - bounds.y) / bounds.h;
    return true;
}

double scrolled_size(double size, double dy, const Box& bounds) {
    double limit = 0.9 * std::min(bounds.w, bounds.h);
    double v = size + dy;
    // In bounds of 1920 × 1080 the size runs from 80 to 972. The outer max lets 80 win when the
    // bounds are so small that the limit falls below it.
    double next = std::max(80.0, std::min(v, limit));
    // A size already at its limit comes back exactly as given, unrounded, so a caller can tell
    // that nothing changed.
    if (next == size)
        return size;
    return std::round(next);
}

PixelSize pixel_size(Size2 inner, int scale) {
    // The clamp must come before the casts: converting a double outside the range of int is
    // undefined. Fractions are cut off, and each side is at least 2 pixels, even for an empty or
    // NaN size.
    double pw = std::trunc(clamp_finite(inner.w * scale, 0, kCoordMax));
    double ph = std::trunc(clamp_finite(inner.h * scale, 0, kCoordMax));
    return {std::max(2, static_cast<int>(pw)), std::max(2, static_cast<int>(ph))};
}

// A missing label shows its own key, so the text is never blank for want of an entry.
std::string label_text(const std::map<std::string, std::string>& labels, const std::string& key) {
    auto it = labels.find(key);
    return it == labels.end() ? key : it->second;
}

} // namespace cvm
