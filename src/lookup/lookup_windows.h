#pragma once
// The two windows of the text tools that exist from start-up on: the look-up panel and the selection dot.
// Both are hidden float panels until their feature shows them.
#include "base/result.h"

namespace kr {
class Application;
class HostWindow;

Result<HostWindow*> build_panel_window(Application& app);
Result<HostWindow*> build_dot_window(Application& app);
} // namespace kr
