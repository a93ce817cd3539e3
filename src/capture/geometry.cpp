/*
 * Plans which pixels to read for a rectangle given in points. plan_grab picks the display under
 * the rectangle's centre, rounds position and size to pixels, then clips that image to the chosen
 * display alone. Displays come in pixels, and display_at divides them by the scale, which must be
 * nonzero.
 */
#include "capture/geometry.h"

#include <algorithm>
#include <cmath>

namespace kr::capture {
namespace {

std::int64_t to_pixel(double v) {
    // Positions far outside any screen are clamped; they only ever meet no display.
    double r = std::round(v);
    // Written as a negation so that NaN, which fails every comparison, also stops here and never
    // reaches the integer cast.
    if (!(r > -1e15))
        return std::int64_t(-1e15);
    if (r > 1e15)
        return std::int64_t(1e15);
    return std::int64_t(r);
}

} // namespace

std::uint32_t pixel_size(double points, double scale) {
    double v = std::round(points * scale);
    if (!(v >= 1))
        return 1; // NaN, zero and negative lengths too
    if (v >= 4294967295.0)
        return 4294967295u;
    return std::uint32_t(v);
}

std::optional<std::size_t> display_at(const std::vector<PixelRect>& displays, double scale, double cx, double cy) {
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const PixelRect& d = displays[i];
        double left = double(d.x) / scale, top = double(d.y) / scale;
        double right = double(d.x + d.w) / scale, bottom = double(d.y + d.h) / scale;
        if (left <= cx && cx < right && top <= cy && cy < bottom)
            return i;
    }
    return std::nullopt;
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    std::int64_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    // Rectangles that merely touch give x1 == x0 and count as empty; disjoint ones would otherwise
    // get negative sizes.
    if (x1 <= x0 || y1 <= y0)
        return {x0, y0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
}

Result<GrabPlan> plan_grab(Rect rect, const std::vector<PixelRect>& displays, double scale) {
    double cx = rect.x + rect.w * 0.5, cy = rect.y + rect.h * 0.5;
    auto d = display_at(displays, scale, cx, cy);
    if (!d)
        return fail(std::string("rect not on any display"));
    GrabPlan plan;
    // Position and size round separately: x 10.4 and w 10.4 at scale 1 end at pixel 20, though
    // 20.8 rounds to 21.
    plan.image = {to_pixel(rect.x * scale), to_pixel(rect.y * scale), pixel_size(rect.w, scale),
                  pixel_size(rect.h, scale)};
    plan.source = intersect(plan.image, displays[*d]);
    return plan;
}

} // namespace kr::capture
