#pragma once
// Recording a region chosen on the overlay. `snip_record` ends the capture session, stores the chosen
// switches as the new defaults and hands the region to the recording on a thread of its own; `snip_cam` keeps
// the camera bubble inside the selection while the user is still choosing. Both take the camera's, the
// session's and the settings' locks one at a time and hold none across window work or a thread start.
#include "base/result.h"
#include "platform/platform.h"
#include "record/recording.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

class Application;

// What the overlay asks: display index, session number, the selection in points relative to display i's
// top-left corner, and the switches.
struct RecordAsk {
    std::uint64_t i = 0, seq = 0;
    double x = 0, y = 0, w = 0, h = 0;
    bool sys = false, mic = false, clicks = false, camera = false;
};

// The body of `snip_record`. Any thread; it returns at once (the recording starts on a thread of its own).
void record_selection(Application& app, const RecordAsk& ask);

// The body of `snip_cam` (`ask`'s switches unused): nothing, or the rejection text. Blocks while the bubble
// is shown: never on the main thread.
std::optional<std::string> selection_camera(Application& app, const RecordAsk& ask, bool on);

// The region on display `display` (global points) that a selection records: cut to the display's right and
// bottom edges, its left and top edges kept at the display's; none when it is under 16 points either way.
std::optional<ScreenRecJob> clamp_region(Rect display, double x, double y, double w, double h);

Result<void> register_record_region_commands(Application& app);

} // namespace kr
