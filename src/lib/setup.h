#pragma once
#include "base/result.h"

#include <string>
#include <vector>

namespace kr {
class Application;
// The set-up hook: runs once when the event loop starts. A failure here is fatal.
Result<void> setup(Application& app, const std::vector<std::string>& args);

// Steps 3-5 of the hook: reads "settings.json" (defaults when missing or unreadable), normalises the record,
// registers its shortcuts and gives the application its SettingsState. Tests use it to stand up a program
// without the rest of the hook.
void load_settings(Application& app);
} // namespace kr
