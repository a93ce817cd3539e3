#pragma once
// The two float panels of the text tools: the look-up panel, a page made when it is first shown (it goes
// with the web engine when that ends at idle), and the selection dot, a native window built at set-up:
// building or showing it never starts the web engine.
#include "base/result.h"

namespace kr {
class Application;
class HostWindow;
class DotWindow;

Result<HostWindow*> build_panel_window(Application& app);
// Main thread. The dot is the trigger's own (its state holds it); built once, later calls answer it again.
Result<DotWindow*> build_dot_window(Application& app);
} // namespace kr
