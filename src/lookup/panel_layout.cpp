/*
 * Turns a cursor or a named line into the panel's top-left, then decides at a height change
 * whether the panel has to move. Geometry is in logical points, so monitor pixels are divided by
 * the scale first. resize_panel compares the window's present position with the recorded placement
 * to tell an untouched panel from a dragged one. The computing functions never touch the two
 * locked slots: a caller has to store the placement it gets back and pass it in at the next
 * resize.
 */
#include "lookup/panel_layout.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kr {
namespace {

constexpr double kCursorOffset = 12;
constexpr double kBandAbove = 8, kBandBelow = 12;
constexpr double kGap = 4;
constexpr double kEdge = 8;
constexpr double kTopEdge = 30;
constexpr double kStillThere = 2;
constexpr double kSmallestMove = 1;

struct Edges {
    double left, top, right, bottom;
};

// A scale of zero or less counts as 1, so nothing divides by zero. A monitor at x 3840, 3840 wide
// at scale 2, spans 1920 to 3840.
Edges logical_edges(const MonitorInfo& m) {
    const double s = m.scale > 0 ? m.scale : 1;
    const double left = m.x / s, top = m.y / s;
    return {left, top, left + m.width / s, top + m.height / s};
}

template <class T> struct Slot {
    std::mutex mutex;
    std::optional<T> value;
};
Slot<PanelBand>& anchor_slot() {
    static Slot<PanelBand> s;
    return s;
}
Slot<PanelPlacement>& placement_slot() {
    static Slot<PanelPlacement> s;
    return s;
}

} // namespace

double panel_top_beside(PanelBand band, double monitor_top, double monitor_bottom, double h) {
    if (band.bottom + kGap + h <= monitor_bottom - kEdge)
        return band.bottom + kGap;
    // For a band of 992 to 1012 on a monitor ending at 1080, a height of 220 would reach 1236
    // below, past 1072, so the top becomes 992 - 4 - 220 = 768.
    if (band.top - kGap - h >= monitor_top + kTopEdge)
        return band.top - kGap - h;
    // The top margin wins over the bottom one: a 200-point monitor gives max(-28, 30) = 30 and the
    // panel runs off the bottom.
    return std::max(monitor_bottom - kEdge - h, monitor_top + kTopEdge);
}

PanelSpot place_lookup_panel(Point cursor, const std::optional<MonitorInfo>& monitor,
                      std::optional<PanelBand> anchor) {
    if (!monitor)
        return {{200, 200}, std::nullopt};
    const Edges e = logical_edges(*monitor);
    const PanelBand band = anchor ? *anchor : PanelBand{cursor.y - kBandAbove, cursor.y + kBandBelow};
    const double lo = e.left + kEdge, hi = e.right - kPanelWidth - kEdge;
    // A monitor narrower than the panel and both margins has no room to clamp into: keep the left margin.
    const double x = lo > hi ? lo : std::clamp(cursor.x + kCursorOffset, lo, hi);
    const double y = panel_top_beside(band, e.top, e.bottom, kPanelHeight);
    return {{x, y}, PanelPlacement{band, x, y}};
}

PanelResize resize_panel(double height, std::optional<Point> position,
                         const std::optional<MonitorInfo>& monitor, std::optional<PanelPlacement> placement) {
    PanelResize out;
    // NaN clamps to NaN; a page that sends none gets the smallest panel.
    out.height = std::isnan(height) ? kPanelMinHeight : std::clamp(height, kPanelMinHeight, kPanelMaxHeight);
    out.placement = placement;
    if (!position || !monitor)
        return out;
    const double s = monitor->scale > 0 ? monitor->scale : 1;
    if (placement && std::abs(position->x / s - placement->x) < kStillThere &&
        std::abs(position->y / s - placement->y) < kStillThere) {
        const Edges e = logical_edges(*monitor);
        // Worked out from the band, not from the current top, so a panel pushed up to 512 by a
        // height of 560 returns to 516 when it shrinks to 300.
        const double y = panel_top_beside(placement->band, e.top, e.bottom, out.height);
        // A skipped move leaves the recorded top alone too, so the record still matches the
        // window.
        if (std::abs(y - placement->y) >= kSmallestMove) {
            out.placement->y = y;
            out.move_to = Point{placement->x, y};
        }
        return out;
    }
    // Moved by the user, or never placed: only keep it on the monitor vertically (in pixels).
    out.placement.reset();
    // Summed as doubles, so a monitor with a negative y cannot wrap in integer arithmetic.
    const double bottom = double(monitor->y) + double(monitor->height);
    const double h = out.height * s;
    if (position->y + h > bottom - kEdge * s) {
        const double y = std::max(bottom - kEdge * s - h, double(monitor->y) + kTopEdge * s);
        out.move_to = Point{position->x / s, y / s};
    }
    return out;
}

void set_panel_anchor(std::optional<PanelBand> band) {
    auto& s = anchor_slot();
    std::lock_guard lock(s.mutex);
    s.value = band;
}

std::optional<PanelBand> take_panel_anchor() {
    auto& s = anchor_slot();
    std::lock_guard lock(s.mutex);
    // Read and emptied under one lock, so two threads cannot both take the same band.
    return std::exchange(s.value, std::nullopt);
}

std::optional<PanelPlacement> panel_placement() {
    auto& s = placement_slot();
    std::lock_guard lock(s.mutex);
    return s.value;
}

void set_panel_placement(std::optional<PanelPlacement> placement) {
    auto& s = placement_slot();
    std::lock_guard lock(s.mutex);
    s.value = placement;
}

} // namespace kr
