#pragma once
#include "video/convert_queue.h"

#include <memory>
#include <optional>
#include <string>

namespace kr {

// The video player's and the converter's state (behind Managed's lock).
struct VideoState {
    std::optional<std::string> pending_video;
    // Files handed to the converter before its page asked for them.
    std::optional<PendingConvert> pending_convert;
    // The converter queue has a lock of its own; job threads hold it alive.
    std::shared_ptr<ConvertQueue> converter = std::make_shared<ConvertQueue>();
};

} // namespace kr
