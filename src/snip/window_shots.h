#pragma once
// Window shots of the overlay: picked windows captured each on its own thread and laid out in rows on one
// transparent canvas (drawn with cairo at the largest display scale), and the live mode's grab of one display.
#include "base/result.h"
#include "platform/platform.h"

#include <optional>
#include <vector>

namespace kr {

class Application;

Result<void> register_window_shot_commands(Application& app);

struct ShotLayout {
    std::vector<Point> places; // top-left of each shot, points from the canvas origin
    double w = 0, h = 0;       // canvas size in points
};
// Rows of shots with 20-point gaps: of the layouts for 1 .. n row limits, the least elongated (ratio over 3)
// and then the smallest area (or ratio, when every layout is elongated); ties keep the fewer rows.
ShotLayout layout_shots(const std::vector<std::pair<double, double>>& sizes);

// Where the page shows the composite on its display (display-local points): a single window lying wholly on
// the display where it is; otherwise the canvas fitted with 40 points each side, never enlarged, centred.
Rect window_shot_placement(Rect display, double canvas_w, double canvas_h, std::optional<Rect> single);

// The canvas of max(round(W*s),1) x max(round(H*s),1) pixels with each shot drawn (resized bilinearly where its
// pixel size differs) at its place times s; premultiplied BGRA like every captured image.
BgraImage compose_shots(const std::vector<WindowShot>& shots, const ShotLayout& layout, double s);

} // namespace kr
