#pragma once
// Runs a helper program for its output without letting it hang, flood or block us.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// Runs argv (no shell; the program is looked up in PATH) in the temporary folder, with `input` as its standard
// input (none: nothing to read), and answers its standard output when it exits with 0 within `limit` having
// written at most `cap` bytes. None otherwise; a child still running is killed.
std::optional<std::string> run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                       std::size_t cap, const std::optional<std::string>& input = std::nullopt);

} // namespace kr
