#pragma once
#include "base/result.h"

namespace kr {
class Application;
// The shell's window commands (open_settings, open_pins, open_image, open_feedback, open_account, open_input,
// close_window), open_web, and launch at login (autostart_get, autostart_set). All sync, on the main thread.
Result<void> register_window_commands(Application& app);
} // namespace kr
