#pragma once
// Where the look-up panel goes: the pure placement and resize rules (logical points unless said otherwise),
// and the two process-wide slots the callers and the resize step share.
#include "platform/platform.h"
#include "windows/monitors.h"

#include <optional>

namespace kr {

inline constexpr double kPanelWidth = 360;
inline constexpr double kPanelHeight = 220;
inline constexpr double kPanelMinHeight = 96;
inline constexpr double kPanelMaxHeight = 560;

// A line to keep clear: its top and bottom.
struct PanelBand {
    double top = 0, bottom = 0;
    bool operator==(const PanelBand&) const = default;
};

// The band a placement was made against and the top-left it gave.
struct PanelPlacement {
    PanelBand band;
    double x = 0, y = 0;
    bool operator==(const PanelPlacement&) const = default;
};

// The panel's top-left for a cursor (logical) on a monitor, against the caller's band or the one around the
// cursor; the placement to record, none when no monitor is known.
struct PanelSpot {
    Point at;
    std::optional<PanelPlacement> placement;
};
PanelSpot place_lookup_panel(Point cursor, const std::optional<MonitorInfo>& monitor,
                      std::optional<PanelBand> anchor);

// The top of a panel of height h beside the band: below it, else above it, else as low as fits.
double panel_top_beside(PanelBand band, double monitor_top, double monitor_bottom, double h);

// What a resize does: the inner height, a move (logical top-left) when one is needed, and the placement
// afterwards. `position` is the window's outer top-left in pixels; the monitor is the one the window is on.
struct PanelResize {
    double height = kPanelMinHeight;
    std::optional<Point> move_to;
    std::optional<PanelPlacement> placement;
};
PanelResize resize_panel(double height, std::optional<Point> position,
                         const std::optional<MonitorInfo>& monitor, std::optional<PanelPlacement> placement);

// The process-wide slots, each behind its own lock. Any thread.
void set_panel_anchor(std::optional<PanelBand> band);
std::optional<PanelBand> take_panel_anchor();
std::optional<PanelPlacement> panel_placement();
void set_panel_placement(std::optional<PanelPlacement> placement);

} // namespace kr
