#pragma once
// Menu accelerators from the settings' text form ("Alt+D", "CmdOrCtrl+,"). The menu only shows them (the
// global shortcuts do the work), so a text it cannot read just leaves the item without one.
#include <optional>
#include <string_view>

namespace kr {

struct MenuAccelerator {
    unsigned keyval = 0; // a GDK key value
    unsigned mods = 0;   // GdkModifierType bits
    bool operator==(const MenuAccelerator&) const = default;
};

// None for an empty text, an unknown word, an empty part, a part after the key, or modifiers alone.
std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text);

} // namespace kr
