#pragma once
// Accelerator texts ("Alt+D", "CmdOrCtrl+Shift+F5") and the hotkeys they name. Pure: no X, no GTK.
//
// Grammar: the text is split at every "+". A single part is the key. With two or more parts each part is
// trimmed, none may be empty, every part before the key is a modifier word and the key is the last part.
// Modifier words and key names compare without regard to ASCII case.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kr {

// Modifier bits of a hotkey identifier (the same on every platform).
inline constexpr std::uint32_t kModOption = 1;
inline constexpr std::uint32_t kModControl = 8;
inline constexpr std::uint32_t kModShift = 512;
inline constexpr std::uint32_t kModCommand = 8192;

// A key number of this program's key table.
inline constexpr std::uint16_t kKeyEscape = 114;

struct Hotkey {
    std::uint32_t mods = 0; // kMod* bits
    std::uint16_t key = 0;  // key number
    bool operator==(const Hotkey&) const = default;
};

// modifier bits × 65536 + key number: equal for every spelling of the same combination.
inline constexpr std::uint32_t hotkey_id(Hotkey h) {
    return h.mods * 65536u + h.key;
}

// The Escape key without modifiers, which only cancels the mode in front and is never a user shortcut.
inline constexpr Hotkey kEscapeHotkey{0, kKeyEscape};
inline constexpr std::uint32_t kEscapeId = hotkey_id(kEscapeHotkey); // 114

// None when the text does not follow the grammar. The empty text is no hotkey either (callers skip it).
std::optional<Hotkey> parse_accelerator(std::string_view text);

// One key the table knows: its upper-case name, its number and the X keysym that grabs it. Aliases share
// the number of their key.
struct KeyName {
    std::string_view name;
    std::uint16_t number;
    unsigned long keysym;
};
std::span<const KeyName> key_names();

// The keysym of a key number; 0 for a number the table does not hold.
unsigned long keysym_of(std::uint16_t key);

} // namespace kr
