#pragma once
#include "base/result.h"

#include <string>
#include <vector>

namespace kr {
class Application;
// The set-up hook: runs once when the event loop starts. A failure here is fatal.
Result<void> setup(Application& app, const std::vector<std::string>& args);
} // namespace kr
