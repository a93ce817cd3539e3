// Menu accelerators read from the settings' text form.
#include "tray/accelerator.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

using namespace kr;

namespace {
// One text and the exact accelerator it must give; in this table each row expects a value.
struct Row {
    const char* text;
    std::optional<MenuAccelerator> expected;
};
// Alt is checked as GDK's Mod1 bit and Cmd as the Super bit. Held as plain unsigned values, they
// can be or-ed together for MenuAccelerator::mods.
constexpr unsigned kAlt = GDK_MOD1_MASK, kCtrl = GDK_CONTROL_MASK, kShift = GDK_SHIFT_MASK,
                   kSuper = GDK_SUPER_MASK;
} // namespace

// The rows also fix that case and spaces around the plus do not matter, that letters give the
// lower-case key value, and that a repeated modifier adds nothing: "Alt+Alt+D" equals "Alt+D".
TEST(MenuAccelerator, ReadsEveryModifierSpellingAndKeyNameTheSettingsHold) {
    const Row table[] = {
        {"Alt+D", MenuAccelerator{GDK_KEY_d, kAlt}},
        {"Option+KeyD", MenuAccelerator{GDK_KEY_d, kAlt}},
        {"alt + shift + a", MenuAccelerator{GDK_KEY_a, kAlt | kShift}},
        {"CmdOrCtrl+,", MenuAccelerator{GDK_KEY_comma, kCtrl}},
        {"CmdOrCtrl+Q", MenuAccelerator{GDK_KEY_q, kCtrl}},
        {"CommandOrControl+Comma", MenuAccelerator{GDK_KEY_comma, kCtrl}},
        {"Ctrl+Digit5", MenuAccelerator{GDK_KEY_5, kCtrl}},
        {"Cmd+Space", MenuAccelerator{GDK_KEY_space, kSuper}},
        {"Super+F12", MenuAccelerator{GDK_KEY_F12, kSuper}},
        {"F5", MenuAccelerator{GDK_KEY_F5, 0}},
        {"Control+ArrowUp", MenuAccelerator{GDK_KEY_Up, kCtrl}},
        {"Alt+Alt+D", MenuAccelerator{GDK_KEY_d, kAlt}},
        {"Shift+Numpad7", MenuAccelerator{GDK_KEY_KP_7, kShift}},
    };
    for (const auto& r : table)
        EXPECT_EQ(parse_menu_accelerator(r.text), r.expected) << r.text;
}

TEST(MenuAccelerator, TextsTheMenuCannotReadGiveNoAcceleratorInsteadOfAWrongOne) {
    // "Alt++" counts as empty parts, not as the plus key. F0 and F25 bound the function keys on
    // both sides.
    const char* table[] = {"",      "Alt+", "D+Alt", "Alt+Shift", "Alt+Nonsense", "Hyper+D",
                           "Alt++", "+D",   "F25",   "F0",        "Alt+D+E"};
    for (const char* text : table)
        EXPECT_EQ(parse_menu_accelerator(text), std::nullopt) << text;
}
