#pragma once
// `Registered`: the user shortcuts of the last successful registration pass, hotkey identifier → action.
// The Escape hotkey is never entered here. Held in States::registered under its own lock.
#include "actions/shortcut_action.h"

#include <cstdint>
#include <unordered_map>

namespace kr {

struct RegisteredHotkeys {
    std::unordered_map<std::uint32_t, ShortcutAction> by_id;
};

} // namespace kr
