#pragma once
// Turning raw left-button events into gestures: the click count from the desktop's double-click time and
// distance, the drag distance, and whether the release came with the text I-beam cursor. Pure, so the rules
// are tested without a display.
#include "platform/platform.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kr {

inline constexpr double kIbeamDrag = 4;

// How many left-button events the monitor has read (position included); for tests and diagnostics.
std::atomic<std::uint64_t>& mouse_events_read();

// XFixes cursor names that mean the text I-beam.
bool is_ibeam_cursor_name(std::string_view name);

class GestureTracker {
public:
    GestureTracker(std::int64_t double_click_ms, double double_click_distance)
        : m_time(double_click_ms), m_distance(double_click_distance) {}

    // A press at (x, y) points, time in ms.
    MouseGesture press(double x, double y, std::int64_t ms);
    // A release; `ibeam_cursor` is asked only when the gesture can select text (a drag or a multi-click).
    template <class F> MouseGesture release(double x, double y, F&& ibeam_cursor) {
        MouseGesture g;
        g.kind = MouseGesture::Kind::Release;
        g.clicks = m_clicks;
        g.drag = m_press ? std::hypot(x - m_press->x, y - m_press->y) : 0;
        g.ibeam = (g.clicks > 1 || g.drag >= kIbeamDrag) && ibeam_cursor();
        return g;
    }

private:
    std::int64_t m_time;
    double m_distance;
    std::optional<Point> m_press;
    std::int64_t m_press_ms = 0;
    std::int64_t m_clicks = 0;
};

} // namespace kr
