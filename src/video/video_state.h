#pragma once
#include <optional>
#include <string>

namespace kr {

// The video handed to the player window before its page has asked for it (behind Managed's lock).
struct VideoState {
    std::optional<std::string> pending_video;
};

} // namespace kr
