#pragma once

namespace kr {
// The program: wires the shell, builds the application and runs the event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);
} // namespace kr
