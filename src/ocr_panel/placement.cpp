/*
 * Builds the JSON that describes a recognition result and works out the panel's height and
 * position from plain numbers. Placement runs in a chain: the anchor's centre picks a screen
 * rectangle in points, the position is chosen within it, and a later height change may yield a new
 * top edge in pixels. Nothing here keeps state, so callers may use the functions in any order.
 */
#include "ocr_panel/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kr {

OrderedJson ocr_lines_json(const std::vector<OcrLine>& lines) {
    OrderedJson out = OrderedJson::array();
    for (const OcrLine& l : lines) {
        OrderedJson j;
        j["text"] = l.text;
        j["x"] = l.box.x;
        j["y"] = l.box.y;
        j["w"] = l.box.w;
        j["h"] = l.box.h;
        out.push_back(std::move(j));
    }
    return out;
}

OrderedJson ocr_payload_json(const OcrPayload& p) {
    OrderedJson j;
    j["seq"] = p.seq;
    j["source"] = "capture";
    j["mode"] = p.ocr ? "ocr" : "translate";
    j["silent"] = p.silent;
    j["lines"] = ocr_lines_json(p.lines);
    // The sequence number is part of the resource name, so results 42 and 43 get different image
    // addresses.
    j["image"] = "last?s=" + std::to_string(p.seq);
    j["width"] = p.width;
    j["height"] = p.height;
    j["error"] = p.error ? OrderedJson(*p.error) : OrderedJson(nullptr);
    return j;
}

OrderedJson ocr_error_json(const PlatformError& error) { return error.to_json(); }

bool ocr_result_silent(bool ocr_mode, bool has_lines, bool ocr_copy) { return ocr_mode && has_lines && ocr_copy; }

double ocr_panel_height(std::optional<double> height_px, std::optional<double> scale) {
    // The negated test also turns away a NaN scale, and a zero scale never reaches the division.
    if (!height_px || !scale || !(*scale > 0))
        return kOcrPanelHeight;
    return std::max(*height_px / *scale, 240.0);
}

Rect ocr_screen_for(const Rect& anchor, const std::vector<MonitorInfo>& monitors) {
    const double cx = anchor.x + anchor.w / 2, cy = anchor.y + anchor.h / 2;
    // Monitor fields are in pixels, so each is divided by the scale: 2880 x 1800 at scale 2
    // becomes 1440 x 900 points.
    if (auto m = find_monitor(monitors, cx, cy))
        return {m->x / m->scale, m->y / m->scale, m->width / m->scale, m->height / m->scale};
    return {0, 0, 1440, 900};
}

Point ocr_panel_position(const Rect& a, double h, const Rect& screen) {
    const double left = screen.x, top = screen.y, right = screen.x + screen.w, bottom = screen.y + screen.h;
    double x = 0, y = 0;
    if (a.x + a.w + 12 + kOcrPanelWidth <= right - 8) {
        x = a.x + a.w + 12;
        y = a.y;
    } else if (a.x - 12 - kOcrPanelWidth >= left + 8) {
        x = a.x - 12 - kOcrPanelWidth;
        y = a.y;
    } else {
        x = a.x;
        const double below = a.y + a.h + 12;
        // Level with the anchor the panel may overlap it, and the clamp below can still move it
        // up.
        y = below + h <= bottom ? below : a.y;
    }
    // Upper bounds raised to the lower ones: a screen smaller than the panel gives the margin position.
    x = std::clamp(x, left + 8, std::max(right - kOcrPanelWidth - 8, left + 8));
    y = std::clamp(y, top + 30, std::max(bottom - h - 8, top + 30));
    return {x, y};
}

double ocr_resize_height(double requested) {
    // With the constant as first argument of max, a NaN request comes out as 120.
    return std::min(640.0, std::max(120.0, requested));
}

std::optional<std::int32_t> ocr_resize_top(double y, double height_pt, const MonitorInfo& m) {
    const double s = m.scale;
    const double bottom = double(m.y) + double(m.height);
    // Strictly greater: on a 900 pixel monitor at scale 1, a bottom of 892 stays put and 893
    // moves.
    if (!(y + height_pt * s > bottom - 8 * s))
        return std::nullopt;
    const double top = std::max(bottom - 8 * s - height_pt * s, double(m.y) + 30 * s);
    // Saturating conversion to 32 bits.
    if (top >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (top <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    // The fraction is dropped towards zero; the range checks above keep this cast defined.
    return std::int32_t(top);
}

} // namespace kr
