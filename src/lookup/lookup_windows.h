#pragma once
// The two float panels of the text tools: the look-up panel and the selection dot. Each is made hidden when
// its feature first shows it, and goes with the web engine when that ends at idle.
#include "base/result.h"

namespace kr {
class Application;
class HostWindow;

Result<HostWindow*> build_panel_window(Application& app);
Result<HostWindow*> build_dot_window(Application& app);
} // namespace kr
