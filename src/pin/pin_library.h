#pragma once
// The pins library window's commands: list, open again, delete, clear, copy, save and turning pass-through
// off. The records and files are the pins index's; the windows are the open pins.
#include "base/result.h"
#include "pin/pin_state.h"

#include <string>
#include <vector>

namespace kr {

class Application;

// What the library needs of one open pin window.
struct OpenPin {
    std::string item_id;
    bool through = false;
};

// The pins_list reply: every record in index order with "open" (some window shows it) and "through" (the
// first such window lets clicks pass).
std::string pins_list_json(const std::vector<PinItem>& items, const std::vector<OpenPin>& open);

// Moves the first entry of `id` to the front with a new time; false when there is none.
bool move_pin_first(std::vector<PinItem>& list, const std::string& id, std::uint64_t at);

// Keeps the entries whose id some open window shows (in their order) and answers the others.
std::vector<PinItem> keep_open_pins(std::vector<PinItem>& list, const std::vector<OpenPin>& open);

Result<void> register_pin_library_commands(Application& app);

} // namespace kr
