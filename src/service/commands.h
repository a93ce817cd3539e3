#pragma once
#include "base/result.h"

namespace kr {
class Application;
// api_base: the API base address as a JSON text.
Result<void> register_service_commands(Application& app);
} // namespace kr
