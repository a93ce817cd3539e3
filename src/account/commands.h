#pragma once
#include "base/result.h"

namespace kr {
class Application;
// api_call and feedback_submit (async, on the task pool) and account_get (sync).
Result<void> register_account_commands(Application& app);
} // namespace kr
