#pragma once
// The clipboard history's managed state. The popup's flags and the pause switch live with the other mode
// flags (ActionTargets::flags); this keeps the store.
#include <atomic>
#include <cstdint>
#include <memory>

namespace kr {

class ClipStore;
class ClipWatcher;

struct ClipState {
    std::shared_ptr<ClipStore> store; // set when the feature is installed
    std::shared_ptr<ClipWatcher> watcher; // from the set-up hook until the application ends
};

} // namespace kr
