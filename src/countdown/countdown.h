#pragma once
// The delayed capture: a small "countdown" window near the top-right corner of the display under the cursor
// counts the seconds down, then the capture overlay opens on that display. Escape cancels.
#include "base/result.h"
#include "platform/platform.h"
#include "windows/monitors.h"

#include <cstdint>
#include <vector>

namespace kr {

class Application;
class HostWindow;

inline constexpr int kCountdownSize = 72;

// 24 points left of the right edge (after the window's width) and 40 below the top of the first display that
// holds the cursor; (40, 40) when none does.
Point countdown_position(const std::vector<MonitorInfo>& monitors, Point cursor);

// The "countdown" float panel, built hidden on first use (shared with the recording countdown). Off the main
// thread: it waits for the main thread.
Result<HostWindow*> build_countdown_window(Application& app);

// Thread body of the delay action; `countdown` of the mode flags is set by the caller.
void run_countdown(Application& app, std::uint32_t seconds);
// Clears the flag, hides the window, lets Escape go.
void cancel_countdown(Application& app);

// Hands run_countdown and cancel_countdown to the action dispatcher and the Escape path.
void wire_countdown(Application& app);

} // namespace kr
