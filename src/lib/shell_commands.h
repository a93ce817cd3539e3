#pragma once
#include "base/result.h"

namespace kr {
class Application;
// The commands answered inside the dispatcher itself.
Result<void> register_dispatcher_commands(Application& app);
} // namespace kr
