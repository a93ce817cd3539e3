#pragma once
// Points to pixels and the display that holds a rectangle. Pure functions.
#include "capture/x_connection.h"
#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kr::capture {

// A length in points at a scale: max(round(L * s), 1) pixels, rounding half away from zero, saturating at
// 2^32 - 1.
std::uint32_t pixel_size(double points, double scale);

// The first display (pixels) whose rectangle in points holds (cx, cy): left and top edges inside, right and
// bottom edges outside.
std::optional<std::size_t> display_at(const std::vector<PixelRect>& displays, double scale, double cx, double cy);

PixelRect intersect(const PixelRect& a, const PixelRect& b);
inline bool empty(const PixelRect& r) { return r.w <= 0 || r.h <= 0; }

// What capture_rect reads: `image` is the requested rectangle in pixels (its size from the pixel-size rule),
// `source` the part of it on the display (may be empty), the rest is black.
struct GrabPlan {
    PixelRect image;
    PixelRect source;
};
// Error text "rect not on any display" when no display holds the centre.
Result<GrabPlan> plan_grab(Rect rect, const std::vector<PixelRect>& displays, double scale);

} // namespace kr::capture
