#pragma once
// The action dispatcher: the one place where a shortcut press or a status-bar menu choice becomes the work
// of the feature that owns the action. It tests a few flags and hands on; whatever waits runs on a detached
// thread of its own. Any thread; it waits for the main thread only while it builds the clipboard-history
// popup (at most 3 s).
#include "actions/shortcut_action.h"

namespace kr {

class Application;

void run_action(Application& app, ShortcutAction action);

} // namespace kr
