/*
 * Turns a menu shortcut written as text, such as "CmdOrCtrl+Shift+K", into a GDK key value and
 * modifier mask. The text is split at plus signs; the parts before the last must be modifiers and
 * the last one must be the key. Words are compared in upper case, so the spelling's case does not
 * matter. An unknown or empty part makes the whole result empty, and GTK has the final say on the
 * combination.
 */
#include "tray/accelerator.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace kr {
namespace {

// Strips spaces and tabs only. The result is a view into the caller's text and copies nothing.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only and does not depend on the locale; other bytes stay as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Expects a word already in upper case. Several spellings share a mask, so "Ctrl" and "CmdOrCtrl"
// give the same result, while "Cmd" alone means Super.
std::optional<unsigned> modifier(const std::string& word) {
    if (word == "ALT" || word == "OPTION")
        return GDK_MOD1_MASK;
    if (word == "CTRL" || word == "CONTROL")
        return GDK_CONTROL_MASK;
    if (word == "SHIFT")
        return GDK_SHIFT_MASK;
    if (word == "CMD" || word == "COMMAND" || word == "SUPER")
        return GDK_SUPER_MASK;
    // "Command or Control" is Control on this platform.
    if (word == "CMDORCTRL" || word == "CMDORCONTROL" || word == "COMMANDORCTRL" ||
        word == "COMMANDORCONTROL")
        return GDK_CONTROL_MASK;
    return std::nullopt;
}

// Built once, on first use. New words must be entered in upper case, because key() compares them
// with an upper-cased name. Several words may map to one key, as ESC and ESCAPE do.
const std::vector<std::pair<std::string_view, unsigned>>& named_keys() {
    static const std::vector<std::pair<std::string_view, unsigned>> table = {
        {"ESCAPE", GDK_KEY_Escape},
        {"ESC", GDK_KEY_Escape},
        {"SPACE", GDK_KEY_space},
        {"ENTER", GDK_KEY_Return},
        {"RETURN", GDK_KEY_Return},
        {"TAB", GDK_KEY_Tab},
        {"BACKSPACE", GDK_KEY_BackSpace},
        {"DELETE", GDK_KEY_Delete},
        {"INSERT", GDK_KEY_Insert},
        {"HOME", GDK_KEY_Home},
        {"END", GDK_KEY_End},
        {"PAGEUP", GDK_KEY_Page_Up},
        {"PAGEDOWN", GDK_KEY_Page_Down},
        {"ARROWUP", GDK_KEY_Up},
        {"UP", GDK_KEY_Up},
        {"ARROWDOWN", GDK_KEY_Down},
        {"DOWN", GDK_KEY_Down},
        {"ARROWLEFT", GDK_KEY_Left},
        {"LEFT", GDK_KEY_Left},
        {"ARROWRIGHT", GDK_KEY_Right},
        {"RIGHT", GDK_KEY_Right},
        {"COMMA", GDK_KEY_comma},
        {"PERIOD", GDK_KEY_period},
        {"SLASH", GDK_KEY_slash},
        {"BACKSLASH", GDK_KEY_backslash},
        {"SEMICOLON", GDK_KEY_semicolon},
        {"QUOTE", GDK_KEY_apostrophe},
        {"BACKQUOTE", GDK_KEY_grave},
        {"BRACKETLEFT", GDK_KEY_bracketleft},
        {"BRACKETRIGHT", GDK_KEY_bracketright},
        {"MINUS", GDK_KEY_minus},
        {"EQUAL", GDK_KEY_equal},
        {"NUMPADADD", GDK_KEY_KP_Add},
        {"NUMPADSUBTRACT", GDK_KEY_KP_Subtract},
        {"NUMPADMULTIPLY", GDK_KEY_KP_Multiply},
        {"NUMPADDIVIDE", GDK_KEY_KP_Divide},
        {"NUMPADDECIMAL", GDK_KEY_KP_Decimal},
        {"NUMPADENTER", GDK_KEY_KP_Enter},
        {"NUMPADEQUAL", GDK_KEY_KP_Equal},
        {"CAPSLOCK", GDK_KEY_Caps_Lock},
        {"NUMLOCK", GDK_KEY_Num_Lock},
        {"SCROLLLOCK", GDK_KEY_Scroll_Lock},
        {"PRINTSCREEN", GDK_KEY_Print},
        {"PAUSE", GDK_KEY_Pause},
        {"AUDIOVOLUMEUP", GDK_KEY_AudioRaiseVolume},
        {"AUDIOVOLUMEDOWN", GDK_KEY_AudioLowerVolume},
        {"AUDIOVOLUMEMUTE", GDK_KEY_AudioMute},
        {"MEDIAPLAYPAUSE", GDK_KEY_AudioPlay},
        {"MEDIASTOP", GDK_KEY_AudioStop},
        {"MEDIATRACKNEXT", GDK_KEY_AudioNext},
        {"MEDIATRACKPREVIOUS", GDK_KEY_AudioPrev},
    };
    return table;
}

// Tries the forms in turn: a single character, KeyA, Digit1, Numpad1 or Num1, F1 to F24, and last
// the table of names.
std::optional<unsigned> key(std::string_view part) {
    const std::string name = upper(part);
    if (name.size() == 1) {
        const char c = name[0];
        // Letters give the lower-case key value even when written in upper case; Shift counts only
        // when it is named as a modifier. "K" gives GDK_KEY_a + 10, which is GDK_KEY_k.
        if (c >= 'A' && c <= 'Z')
            return GDK_KEY_a + (c - 'A');
        if (c >= '0' && c <= '9')
            return GDK_KEY_0 + (c - '0');
        // Punctuation as itself (",", "." ...): the menu's own spelling of "CmdOrCtrl+,".
        if (c > ' ' && c < 0x7f)
            return gdk_unicode_to_keyval(static_cast<guint32>(c));
        // Reached by control characters and bytes outside ASCII. The space key has to be written
        // as a word, since a blank part is trimmed to nothing.
        return std::nullopt;
    }
    if (name.size() == 4 && name.starts_with("KEY") && name[3] >= 'A' && name[3] <= 'Z')
        return GDK_KEY_a + (name[3] - 'A');
    if (name.size() == 6 && name.starts_with("DIGIT") && name[5] >= '0' && name[5] <= '9')
        return GDK_KEY_0 + (name[5] - '0');
    // The exact length keeps the prefixes apart: "NUMPAD5" has 7 characters and matches the first,
    // "NUM5" has 4 and matches the second. Longer words such as NUMPADADD go on to the table.
    for (std::string_view prefix : {"NUMPAD", "NUM"})
        if (name.size() == prefix.size() + 1 && name.starts_with(prefix) && name.back() >= '0' &&
            name.back() <= '9')
            return GDK_KEY_KP_0 + (name.back() - '0');
    // For "F12" n becomes 1, then 12, and the result is GDK_KEY_F1 + 11. F0 and F25 are refused.
    // Returning early loses nothing while no word of two or three characters in the table starts
    // with F.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int n = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9')
                return std::nullopt;
            n = n * 10 + (name[i] - '0');
        }
        if (n >= 1 && n <= 24)
            return GDK_KEY_F1 + (n - 1);
        return std::nullopt;
    }
    for (const auto& [word, keyval] : named_keys())
        if (word == name)
            return keyval;
    return std::nullopt;
}

} // namespace

std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Adds one part more than there are plus signs, so parts is never empty afterwards and back()
    // is valid.
    while (true) {
        const std::size_t plus = text.find('+', start);
        parts.push_back(
            trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    MenuAccelerator acc;
    // Covers all parts but the last. A single part such as "F5" skips the loop and adds no
    // modifier.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An empty part comes from a leading plus sign or from two in a row.
        if (parts[i].empty())
            return std::nullopt;
        auto m = modifier(upper(parts[i]));
        if (!m)
            return std::nullopt; // a key before the last part, or an unknown word
        // Masks are combined with OR, so naming a modifier twice changes nothing.
        acc.mods |= *m;
    }
    // Text that ends in a plus sign, such as "Ctrl+", has no key.
    if (parts.back().empty())
        return std::nullopt;
    auto k = key(parts.back());
    if (!k)
        return std::nullopt;
    acc.keyval = *k;
    // GTK does not accept every combination, for example a modifier key as the key itself, so a
    // word known to the table can still give no accelerator.
    if (!gtk_accelerator_valid(acc.keyval, static_cast<GdkModifierType>(acc.mods)))
        return std::nullopt;
    return acc;
}

} // namespace kr
