/*
 * Decides which keys paste into a window and runs the paste as a sequence of steps against a
 * KeyIo. paste_into checks the target, gets it focused, picks the keys from its WM_CLASS and hands
 * them to post_key_stroke, which first deals with modifiers the user still holds. Time and
 * sleeping also go through KeyIo, so the waits follow whatever clock it supplies. The one piece of
 * shared state is the remembered target window, which has to be stored before a paste reads it.
 */
#include "clips/key_strokes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kr {
namespace {


// Atomic because the store and the load may come from different threads; it is a single value, so
// no lock is needed.
std::atomic<std::uint32_t> g_paste_target{0};

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

} // namespace

bool is_terminal_class(std::string_view wm_class) {
    static constexpr std::array<std::string_view, 22> kTerminals = {
        "xterm", "uxterm", "urxvt", "rxvt", "gnome-terminal", "gnome-terminal-server", "org.gnome.console",
        "kgx", "konsole", "kitty", "alacritty", "xfce4-terminal", "terminator", "tilix", "lxterminal",
        "mate-terminal", "qterminal", "st-256color", "st", "wezterm", "foot", "sakura"};
    const std::string c = lower(wm_class);
    // The whole name must match: "XTerm" is found, "xterm-dev" is not.
    return std::find(kTerminals.begin(), kTerminals.end(), c) != kTerminals.end();
}

PasteKeys paste_keys_for(std::string_view wm_class) {
    // Their default key tables paste PRIMARY with Shift+Insert and bind nothing to Ctrl+Shift+V (st binds
    // it to CLIPBOARD in some builds only; Shift+Insert pastes in all of them).
    static constexpr std::array<std::string_view, 6> kShiftInsert = {"xterm", "uxterm", "rxvt", "urxvt", "st",
                                                                     "st-256color"};
    // Without a newline, nl is npos, so the first name is the whole string and the second is
    // empty.
    const auto nl = wm_class.find('\n');
    const std::string_view names[] = {wm_class.substr(0, nl),
                                      nl == std::string_view::npos ? std::string_view() : wm_class.substr(nl + 1)};
    // Must run before the terminal check: these six names are in kTerminals too, so the other
    // order would answer CtrlShiftV for "xterm\nXTerm".
    for (std::string_view name : names)
        if (std::find(kShiftInsert.begin(), kShiftInsert.end(), lower(name)) != kShiftInsert.end())
            return PasteKeys::ShiftInsert;
    for (std::string_view name : names)
        if (is_terminal_class(name))
            return PasteKeys::CtrlShiftV;
    return PasteKeys::CtrlV;
}

// Does not report whether the keys were let go or the time ran out, so post_key_stroke asks again.
void wait_modifiers_released(KeyIo& io) {
    const auto start = io.now();
    while (io.now() - start < kModifierWait && (io.held_modifiers() & kWatchedModifiers) != 0)
        io.sleep(kModifierPoll);
}

void post_key_stroke(KeyIo& io, std::uint32_t keysym, std::uint16_t modifiers) {
    wait_modifiers_released(io);
    // A modifier still down would join the stroke: with Alt held from a hot key, Ctrl+V would
    // arrive as Ctrl+Alt+V.
    if (io.held_modifiers() & kWatchedModifiers)
        io.release_modifiers();
    io.key_stroke(keysym, modifiers);
}

PasteOutcome paste_into(KeyIo& io, std::uint32_t target) {
    if (!io.has_xtest())
        return PasteOutcome::NoXTest;
    if (target == 0)
        return PasteOutcome::NoTarget;
    if (!io.window_alive(target))
        return PasteOutcome::TargetGone;
    if (!io.holds_focus(target)) {
        io.request_activation(target);
        const auto start = io.now();
        // The focus is tested before the clock, so a focus that arrives during the last sleep
        // still counts.
        while (!io.holds_focus(target)) {
            if (io.now() - start >= kFocusWait)
                return PasteOutcome::NotFocused;
            io.sleep(kFocusPoll);
        }
    }
    // An empty class, as from a window without WM_CLASS, matches no list and gets Ctrl+V.
    switch (paste_keys_for(io.window_class(target))) {
    case PasteKeys::CtrlV:
        post_key_stroke(io, kKeyV, kControlMask);
        break;
    case PasteKeys::CtrlShiftV:
        post_key_stroke(io, kKeyV, kControlMask | kShiftMask);
        break;
    case PasteKeys::ShiftInsert:
        // Comes before the keys because the terminal asks for PRIMARY as soon as it sees
        // Shift+Insert, and would otherwise paste whatever was selected before.
        if (!io.offer_primary())
            return PasteOutcome::NoPrimary;
        post_key_stroke(io, kKeyInsert, kShiftMask);
        break;
    }
    return PasteOutcome::Pasted;
}

void remember_paste_target(std::uint32_t window) { g_paste_target.store(window); }
std::uint32_t paste_target() { return g_paste_target.load(); }

} // namespace kr
