#pragma once
// The services a scrolling capture takes from the screen, the pointer and the window host, as one record so
// that tests can stand in for any of them. `real_long_shell` answers the real ones. Every member may be called
// from any thread; window work is posted to the main thread.
#include "platform/platform.h"
#include "stitch/worker.h"
#include "windows/monitors.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;

struct LongShell {
    std::function<std::vector<PermissionState>()> permission_status;
    std::function<PResult<BgraImage>(Rect logical)> capture_rect;
    std::function<PResult<void>(Point where, double distance)> post_scroll;
    std::function<Point()> cursor;
    std::function<void(Point)> warp_cursor;
    std::function<std::optional<MonitorInfo>(Point logical)> monitor_at;
    // The side window: built when missing, sized and shown at the frame (logical points) without the focus;
    // hidden; whether it exists and is visible.
    std::function<void(Rect frame)> show_window;
    std::function<void()> hide_window;
    std::function<bool()> window_visible;
    // No capture overlay is mapped any more (the first frame waits for that); none counts as yes.
    std::function<bool()> overlays_hidden;
    // "long:update" to the side window.
    std::function<void(std::string payload_json)> emit;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The stitch worker (a test may put one that fails).
    std::function<stitch::WorkerResult(stitch::StitchState, stitch::FrameChannel&, stitch::StitchCells&,
                                       std::optional<stitch::PreviewImage>, std::uint32_t,
                                       const stitch::PreviewHooks&)>
        worker;
};

LongShell real_long_shell(Application& app);

} // namespace kr
