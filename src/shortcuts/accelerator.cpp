/*
 * Turns accelerator text into modifier bits plus a key number, and key numbers into X keysyms,
 * using one table that is built on first use and constant afterwards. parse_accelerator splits the
 * text and, when there are several parts, tries each as a modifier before looking it up as a key.
 * keysym_of reads the same rows from number to keysym. Both lookups scan linearly and stop at the
 * first match, so rows that share a number must share a keysym.
 */
#include "shortcuts/accelerator.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <deque>
#include <string>
#include <vector>

namespace kr {
namespace {

// Key numbers: letters and digits by their ASCII code, punctuation by the ASCII code of the unshifted
// character, the rest in blocks. Escape keeps 114 because stored identifiers depend on it.
struct Table {
    // A deque because push_back leaves existing elements in place, and the view in each KeyName
    // points into these strings. A growing vector would relocate short strings together with their
    // inline characters and leave earlier views dangling. A copied Table would still view the
    // original's strings, so table() hands out a reference.
    std::deque<std::string> storage; // owns the generated names
    std::vector<KeyName> keys;

    void add(std::string name, std::uint16_t number, unsigned long keysym) {
        storage.push_back(std::move(name));
        // The view has to come from the stored string: `name` has been moved from and ends with
        // this call.
        keys.push_back({storage.back(), number, keysym});
    }

    Table() {
        for (char c = 'A'; c <= 'Z'; ++c) {
            // The number uses the upper-case code but the keysym is the lower-case one, which the
            // key gives without Shift: D is number 68 with XK_d.
            unsigned long sym = XK_a + (c - 'A');
            add(std::string(1, c), std::uint16_t(c), sym);
            add("KEY" + std::string(1, c), std::uint16_t(c), sym);
        }
        for (char c = '0'; c <= '9'; ++c) {
            unsigned long sym = XK_0 + (c - '0');
            add(std::string(1, c), std::uint16_t(c), sym);
            add("DIGIT" + std::string(1, c), std::uint16_t(c), sym);
        }
        // F1 to F24 take 128 to 151, directly after DELETE at 127; F5 is 127 + 5 = 132. The sum on
        // the keysym works because X numbers these function keys consecutively.
        for (int i = 1; i <= 24; ++i)
            add("F" + std::to_string(i), std::uint16_t(127 + i), XK_F1 + (i - 1));
        // Numpad digits have their own block, 160 to 169, so NUMPAD7 (167) and the top-row 7 (55)
        // stay different hotkeys.
        for (int i = 0; i <= 9; ++i) {
            add("NUMPAD" + std::to_string(i), std::uint16_t(160 + i), XK_KP_0 + i);
            add("NUM" + std::to_string(i), std::uint16_t(160 + i), XK_KP_0 + i);
        }
        // Rows with equal numbers are aliases and must repeat the same keysym. A new key needs a
        // number used neither here nor by the loops above, or its hotkeys would get the
        // identifiers of another key.
        const struct {
            const char* name;
            std::uint16_t number;
            unsigned long keysym;
        } named[] = {
            {"BACKSPACE", 8, XK_BackSpace},
            {"TAB", 9, XK_Tab},
            {"ENTER", 13, XK_Return},
            {"SPACE", 32, XK_space},
            {"QUOTE", 39, XK_apostrophe},
            {"COMMA", 44, XK_comma},
            {"MINUS", 45, XK_minus},
            {"PERIOD", 46, XK_period},
            {"SLASH", 47, XK_slash},
            {"SEMICOLON", 59, XK_semicolon},
            {"EQUAL", 61, XK_equal},
            {"BRACKETLEFT", 91, XK_bracketleft},
            {"BACKSLASH", 92, XK_backslash},
            {"BRACKETRIGHT", 93, XK_bracketright},
            {"BACKQUOTE", 96, XK_grave},
            {"INSERT", 100, XK_Insert},
            {"HOME", 101, XK_Home},
            {"END", 102, XK_End},
            {"PAGEUP", 103, XK_Prior},
            {"PAGEDOWN", 104, XK_Next},
            {"ARROWUP", 105, XK_Up},
            {"UP", 105, XK_Up},
            {"ARROWDOWN", 106, XK_Down},
            {"DOWN", 106, XK_Down},
            {"ARROWLEFT", 107, XK_Left},
            {"LEFT", 107, XK_Left},
            {"ARROWRIGHT", 108, XK_Right},
            {"RIGHT", 108, XK_Right},
            {"CAPSLOCK", 109, XK_Caps_Lock},
            {"NUMLOCK", 110, XK_Num_Lock},
            {"SCROLLLOCK", 111, XK_Scroll_Lock},
            {"PRINTSCREEN", 112, XK_Print},
            {"PAUSE", 113, XK_Pause},
            {"ESCAPE", kKeyEscape, XK_Escape},
            {"ESC", kKeyEscape, XK_Escape},
            {"DELETE", 127, XK_Delete},
            {"NUMPADADD", 170, XK_KP_Add},
            {"NUMPADSUBTRACT", 171, XK_KP_Subtract},
            {"NUMPADMULTIPLY", 172, XK_KP_Multiply},
            {"NUMPADDIVIDE", 173, XK_KP_Divide},
            {"NUMPADDECIMAL", 174, XK_KP_Decimal},
            {"NUMPADENTER", 175, XK_KP_Enter},
            {"NUMPADEQUAL", 176, XK_KP_Equal},
            {"AUDIOVOLUMEUP", 180, XF86XK_AudioRaiseVolume},
            {"VOLUMEUP", 180, XF86XK_AudioRaiseVolume},
            {"AUDIOVOLUMEDOWN", 181, XF86XK_AudioLowerVolume},
            {"VOLUMEDOWN", 181, XF86XK_AudioLowerVolume},
            {"AUDIOVOLUMEMUTE", 182, XF86XK_AudioMute},
            {"VOLUMEMUTE", 182, XF86XK_AudioMute},
            {"MEDIAPLAYPAUSE", 183, XF86XK_AudioPlay},
            {"MEDIATRACKNEXT", 184, XF86XK_AudioNext},
            {"MEDIATRACKPREVIOUS", 185, XF86XK_AudioPrev},
            {"MEDIASTOP", 186, XF86XK_AudioStop},
        };
        for (const auto& k : named)
            add(k.name, k.number, k.keysym);
    }
};

const Table& table() {
    // Initialised once even when several threads make the first call, and const from then on, so
    // readers need no lock.
    static const Table t;
    return t;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    // The last search cannot fail, since the first one already found a character to keep.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::uint32_t> modifier_bit(std::string_view part) {
    std::string u = upper_ascii(part);
    if (u == "ALT" || u == "OPTION")
        return kModOption;
    if (u == "CTRL" || u == "CONTROL")
        return kModControl;
    if (u == "SHIFT")
        return kModShift;
    if (u == "CMD" || u == "COMMAND" || u == "SUPER")
        return kModCommand;
    // The "command or control" words mean Control on a PC keyboard.
    if (u == "CMDORCTRL" || u == "CMDORCONTROL" || u == "COMMANDORCTRL" || u == "COMMANDORCONTROL")
        return kModControl;
    return std::nullopt;
}

std::optional<std::uint16_t> key_number(std::string_view part) {
    std::string u = upper_ascii(part);
    for (const auto& k : table().keys)
        if (k.name == u)
            return k.number;
    return std::nullopt;
}

} // namespace

std::span<const KeyName> key_names() {
    return table().keys;
}

unsigned long keysym_of(std::uint16_t key) {
    for (const auto& k : table().keys)
        if (k.number == key)
            return k.keysym;
    return 0;
}

std::optional<Hotkey> parse_accelerator(std::string_view text) {
    std::vector<std::string_view> parts;
    // The piece after the last "+" is stored even when empty, so "Alt+" yields "Alt" and "", and
    // the empty text yields one empty part.
    for (std::size_t start = 0;;) {
        auto plus = text.find('+', start);
        parts.push_back(
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    // A lone part is looked up as it stands, neither trimmed nor tried as a modifier, so " D",
    // "Alt" and the empty text all fail here.
    if (parts.size() == 1) {
        auto key = key_number(parts[0]);
        if (!key)
            return std::nullopt;
        return Hotkey{0, *key};
    }
    Hotkey h;
    bool have_key = false;
    for (auto raw : parts) {
        auto part = trim(raw);
        if (part.empty() || have_key)
            return std::nullopt; // empty part, or a part after the key
        if (auto bit = modifier_bit(part)) {
            // OR makes the order and repetition of modifiers irrelevant. "Ctrl+Shift+F5" gives 8 |
            // 512 = 520 with key 132, and "Alt+Alt+D" equals "Alt+D".
            h.mods |= *bit;
            continue;
        }
        auto key = key_number(part);
        if (!key)
            return std::nullopt;
        h.key = *key;
        have_key = true;
    }
    if (!have_key)
        return std::nullopt; // modifiers only
    return h;
}

} // namespace kr
