#pragma once
// The two windows of the text tools that exist from start-up on: the look-up panel and the selection dot.
// Both are hidden float panels until their feature shows them. The dot is a native window (no page): building
// or showing it never starts the web engine.
#include "base/result.h"

namespace kr {
class Application;
class HostWindow;
class DotWindow;

Result<HostWindow*> build_panel_window(Application& app);
// Main thread. The dot is the trigger's own (its state holds it); built once, later calls answer it again.
Result<DotWindow*> build_dot_window(Application& app);
} // namespace kr
