#pragma once
// The nineteen user actions, numbered by the field order of the Shortcuts record. The same number names the
// action in the hotkey table, the tray menu ids, the look-up payload and shortcut errors.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kr {

enum class ShortcutAction : std::uint8_t {
    Lookup = 0, Capture, Input, Snip, Perf, Preset, Last, Window, Delay, Color, Multi, Ocr, Frame, Pin, Pins,
    PinToggle, Clip, Record, Audio,
};

inline constexpr std::size_t kActionCount = 19;

inline constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "lookup", "capture", "input", "snip",  "perf", "preset", "last",      "window", "delay", "color",
    "multi",  "ocr",     "frame", "pin",   "pins", "pinToggle", "clip",   "record", "audio",
};

inline constexpr std::string_view action_name(ShortcutAction a) { return kActionNames[static_cast<std::size_t>(a)]; }

inline constexpr std::optional<ShortcutAction> action_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kActionCount; ++i)
        if (kActionNames[i] == name) return static_cast<ShortcutAction>(i);
    return std::nullopt;
}

} // namespace kr
