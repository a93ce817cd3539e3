#pragma once
// The displays and the cursor, for placing windows near the mouse. Positions are in the global desktop space
// of the X screen (origin at its top-left corner, y downwards); MonitorInfo carries physical pixels, the
// cursor and the display rectangles used for matching are logical points (physical / scale).
#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace kr {

class Application;

struct MonitorInfo {
    std::optional<std::string> name;
    std::uint32_t width = 0, height = 0; // physical pixels
    std::int32_t x = 0, y = 0;           // physical top-left
    struct {
        std::int32_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
    } work_area;      // physical
    double scale = 1; // physical pixels per point
};

struct CursorAndMonitor {
    double x = 0, y = 0;
    std::optional<MonitorInfo> monitor;
};

// Left and top edges belong to the display, right and bottom edges to the next one.
bool monitor_contains(const MonitorInfo& m, double x, double y);
// The first display in list order that contains the logical point.
std::optional<MonitorInfo> find_monitor(const std::vector<MonitorInfo>& monitors, double x, double y);

// Main thread: the displays (RandR monitors, in the server's order; GDK's monitors when RandR 1.5 is
// missing), and the primary one (else the first).
std::vector<MonitorInfo> list_monitors();
std::optional<MonitorInfo> primary_monitor();
// Main thread: the display holding the largest part of the window; none when it has no X window yet.
std::optional<MonitorInfo> window_monitor(GtkWindow* window);

// Any thread: the display queries are answered by the main thread; a query that gets no answer yields none.
std::optional<MonitorInfo> monitor_at_point(Application& app, double x, double y);
// The cursor (logical) and the display under it, else the main display, else none.
CursorAndMonitor cursor_and_monitor(Application& app);
// The cursor location in logical points (the platform's cursor_location); (0, 0) when it cannot be read.
Point cursor_location(Application& app);

} // namespace kr
