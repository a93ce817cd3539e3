#pragma once
// The focused accessible element of the desktop, through AT-SPI. One thread of its own, with its own GLib main
// context and its own connection to the accessibility bus (libatspi's one connection belongs to the toolkit's
// bridge, which answers for our windows on the main thread): it keeps the element that last took the focus
// (from focus events) and answers the questions below. Callers on any thread wait for the answer; every
// AT-SPI call is bounded by 250 ms, and a question that gets no answer in time counts as unanswered.
#include <cstdint>
#include <optional>
#include <string>

namespace kr {

inline constexpr int kAtspiTimeoutMs = 250;

// Starts the thread once the accessibility bus and its registry answer; false while they do not (tried again
// on the next call).
bool atspi_start();

struct AtspiFocus {
    bool focused = false;       // an element holds the focus (and belongs to `pid`)
    std::uint32_t pid = 0;      // its process
    bool secure = false;        // a password field
    std::optional<std::string> selection; // its selected text, when it has one (may be blank)
};

// The focused element. None when AT-SPI cannot be reached or does not answer in time. When `active_pid` is
// not 0, an element of another process (the focus left for a program without accessibility) is not focused.
std::optional<AtspiFocus> atspi_focus(std::uint32_t active_pid);

enum class CollapseOutcome : std::uint8_t {
    NoFocus,   // nothing focused, or no answer
    Ignored,   // a role other than text, entry or combo box, or an empty selection
    Collapsed, // the caret now sits at the selection's end
    NeedKey,   // the selection could not be read or moved: the caller sends the Right arrow
};
CollapseOutcome atspi_collapse(std::uint32_t active_pid);

} // namespace kr
