#pragma once
// The scrolling capture: a region chosen in the capture overlay is scrolled with wheel clicks, captured after
// every step and stitched on a worker thread; the side window "long" shows the growing preview and then the
// result, which is output like any other shot.
#include "base/result.h"
#include "long/long_state.h"
#include "platform/platform.h"
#include "shot/shot_request.h"
#include "stitch/worker.h"
#include "windows/monitors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;

inline constexpr const char* kLongLabel = "long";
inline constexpr double kLongWindowWidth = 300;
inline constexpr double kLongWindowHeight = 520;

// Where the side window goes for a region (global points) on the monitor holding its centre (none: a
// 1440 x 900 monitor at the origin): beside the region, else left of it, else over its right part.
Rect side_window_frame(Rect region, const std::optional<MonitorInfo>& monitor);

// What the first frame fixes for the whole session.
struct LongParams {
    Rect region;
    std::uint32_t frame_width = 0, frame_height = 0;
    double scale = 1;
    std::uint32_t edge = 0;     // right strip left out of change tests (a scroll bar)
    std::uint32_t rows_cap = 0; // most rows the stitched image may reach
    std::uint32_t preview_width = 0;
};
LongParams long_params(Rect region, std::uint32_t frame_width, std::uint32_t frame_height);

// The next scroll in points before it becomes whole clicks: 45 % of the scrolling body, 30 % of the region
// before the stitcher knows the body, at least 30; once the worker has caught up, at most 85 % of its scroll
// limit and at least 10.
double long_step_points(const LongParams& p, std::uint32_t body_rows, std::optional<double> limit_px,
                        bool caught_up);

// Wheel clicks for a step of `step_px` pixels when one click moves `px_per_click` (0: not known yet, one
// click): as many whole clicks as fit in the step, at least one, so consecutive frames keep their overlap.
std::uint32_t clicks_for_step(double step_px, double px_per_click);

// The resized preview of capture-order pixels at `width` (height in proportion, at least 1), capture order kept.
stitch::PreviewImage make_preview(stitch::ImageView source, std::uint32_t width);

// The work of snip_long: the rejection text ("gone", "busy", "noPermission", "small") or a started session.
Result<void> start_long_session(Application& app, const BoxAt& box);
// Thread body of one session.
void run_long_session(Application& app, std::uint64_t seq, Rect region);

// Asks the session to stop, hides the side window, drops the images when no session runs.
void close_long_window(Application& app);
bool long_session_active(Application& app);
void cancel_long_shot(Application& app);

// Puts the real services in place (unless a test already did) and hands the Escape entry points over.
void install_long(Application& app);
Result<void> register_long_commands(Application& app);

} // namespace kr
