#pragma once
// Preparing a pair that is not installed: a small window of the bridge's own (title and message from the
// caller, a spinner) stays up while the pair's package is installed, and the calling thread waits for it.
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>

namespace cvb {

// The call behind cv_translate_prepare. Never on the thread that runs the program's main loop: the window is
// shown there, so that thread would wait for itself.
nlohmann::json prepare_with_window(const std::string& from, const std::string& to, const std::string& title,
                                   const std::string& message);

// The work the window stands for: none when the pair is ready, else the failure code.
std::optional<std::string> prepare_pair(const std::string& from, const std::string& to,
                                        const std::atomic<bool>* abandoned = nullptr);

} // namespace cvb
