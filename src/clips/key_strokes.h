#pragma once
// Synthetic keys for paste back and the selection reader: waiting until the user lets go of the modifier
// keys, one key stroke through XTest, and which windows are terminals (they paste with Ctrl+Shift+V, or
// Shift+Insert from PRIMARY, and must never be sent Ctrl+C). The steps run against KeyIo, so their order and timing are tested with a double;
// the program's KeyIo is an xcb connection of its own (X errors are values).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kr {

// X modifier masks the waits look at: Shift, Control, Alt (Mod1), Super (Mod4).
inline constexpr std::uint16_t kShiftMask = 1u << 0;
inline constexpr std::uint16_t kControlMask = 1u << 2;
inline constexpr std::uint16_t kAltMask = 1u << 3;
inline constexpr std::uint16_t kSuperMask = 1u << 6;
inline constexpr std::uint16_t kWatchedModifiers = kShiftMask | kControlMask | kAltMask | kSuperMask;

inline constexpr auto kModifierWait = std::chrono::milliseconds(400);
inline constexpr auto kModifierPoll = std::chrono::milliseconds(15);
inline constexpr auto kFocusWait = std::chrono::milliseconds(300);
inline constexpr auto kFocusPoll = std::chrono::milliseconds(10);

// Key symbols used here.
inline constexpr std::uint32_t kKeyV = 0x0076;
inline constexpr std::uint32_t kKeyC = 0x0063;
inline constexpr std::uint32_t kKeyRight = 0xff53;
inline constexpr std::uint32_t kKeyInsert = 0xff63;

// WM_CLASS classes (or instances) of terminal emulators, compared without letter case.
bool is_terminal_class(std::string_view wm_class);

// How a window pastes by default, from its WM_CLASS ("instance\nclass"): Ctrl+V; Ctrl+Shift+V in the
// terminals that bind it; Shift+Insert, which pastes PRIMARY, in the XTerm family (xterm, uxterm, rxvt,
// urxvt, st), where Ctrl+Shift+V types a literal ^V.
enum class PasteKeys : std::uint8_t { CtrlV, CtrlShiftV, ShiftInsert };
PasteKeys paste_keys_for(std::string_view wm_class);

class KeyIo {
public:
    virtual ~KeyIo() = default;
    virtual bool has_xtest() = 0;
    // The window still exists and is mapped.
    virtual bool window_alive(std::uint32_t window) = 0;
    // "instance\nclass" of WM_CLASS, or "".
    virtual std::string window_class(std::uint32_t window) = 0;
    virtual void request_activation(std::uint32_t window) = 0;
    // The X input focus is on the window or inside it.
    virtual bool holds_focus(std::uint32_t window) = 0;
    // The held modifiers among kWatchedModifiers.
    virtual std::uint16_t held_modifiers() = 0;
    // Releases every modifier key still down (XTest key-ups), so a stroke carries exactly its own modifiers.
    virtual void release_modifiers() = 0;
    // Modifiers down, the key down and up, the modifiers up; waits until the server has them.
    virtual void key_stroke(std::uint32_t keysym, std::uint16_t modifiers) = 0;
    // Puts the clip just written to the clipboard on PRIMARY as well, for a Shift+Insert paste.
    virtual bool offer_primary() = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The program's KeyIo on $DISPLAY; null when the display cannot be reached.
std::unique_ptr<KeyIo> connect_key_io();

// Returns when no watched modifier is held, or after 400 ms (checked every 15 ms).
void wait_modifiers_released(KeyIo& io);
// wait_modifiers_released, release what is still held, then the stroke.
void post_key_stroke(KeyIo& io, std::uint32_t keysym, std::uint16_t modifiers);

enum class PasteOutcome : std::uint8_t { Pasted, NoXTest, NoTarget, TargetGone, NotFocused, NoPrimary };

// Paste back into `target` (the window that was active when the popup opened; 0 = none): no XTest or no
// window → nothing sent; else ask for the window to be activated and wait up to 300 ms for its focus
// (never focused → nothing sent), then the window's paste keys (paste_keys_for) after the modifiers are let
// go; for Shift+Insert the clip goes on PRIMARY first (refused → nothing sent).
PasteOutcome paste_into(KeyIo& io, std::uint32_t target);

// The window that was active when the popup was last shown (not the popup itself); 0 when none.
void remember_paste_target(std::uint32_t window);
std::uint32_t paste_target();
// The X window currently active (_NET_ACTIVE_WINDOW); 0 when none or unreadable.
std::uint32_t active_window();

} // namespace kr
