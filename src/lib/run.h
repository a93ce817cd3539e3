#pragma once
#include "context/app_context.h"

#include <functional>
#include <optional>
#include <string>

namespace kr {
// The program: wires the shell, builds the application and runs the event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);

// Builds the configuration on its own 8 MiB thread and joins it; a builder that yields nothing ends the process
// with status 101 after a message on standard error.
AppContext build_context_on_big_stack(const std::function<std::optional<AppContext>()>& builder);

// Ends start-up for good: "启动失败" followed by the error, status 1.
[[noreturn]] void fail_startup(const std::string& error);
} // namespace kr
