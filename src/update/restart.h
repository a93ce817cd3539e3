#pragma once
// Restart after an update: the process replaces itself (execv, no shell) with the program at the path it
// was started from. The path is saved at start-up, because once the new tree is swapped in,
// /proc/self/exe names the removed old file.
#include <string>
#include <vector>

namespace kr::update {

struct SavedLaunch {
    std::string exe;               // absolute path of the running program
    std::vector<std::string> args; // the launch arguments after the program name
};

// Call once from main, before anything can replace the install tree.
[[nodiscard]] SavedLaunch save_launch(int argc, char** argv);

// Replaces the process with the saved program and arguments (the environment is kept; descriptors other
// than standard input, output and error are not passed on). Returns only when that fails, with the reason.
[[nodiscard]] std::string restart_into(const SavedLaunch& launch);

} // namespace kr::update
