#pragma once
// The clipboard history's managed state. The popup's visible / page-ready / show-pending flags live with the
// other mode flags (ActionTargets::flags); this keeps the store and the pause switch.
#include <atomic>
#include <cstdint>
#include <memory>

namespace kr {

class ClipStore;

struct ClipState {
    std::shared_ptr<ClipStore> store; // set when the feature is installed
    std::int64_t shown_at = 0;        // when the popup was last shown, ms since the epoch
    bool paused = false;              // history recording paused; not remembered across starts
};

} // namespace kr
