#pragma once
// What the selection reader and the trigger need to know about the window in front, read on a private xcb
// connection (any thread; calls are serialised). X errors are values: an unreadable property is empty.
#include <cstdint>
#include <optional>
#include <string>

namespace kr {

struct ActiveWindow {
    std::uint32_t window = 0;
    std::uint32_t pid = 0; // _NET_WM_PID, 0 when unknown
    std::string instance;  // WM_CLASS instance
    std::string cls;       // WM_CLASS class
    std::string title;     // _NET_WM_NAME (else WM_NAME), when asked for
};

// The _NET_ACTIVE_WINDOW window; none without a display or an active window.
std::optional<ActiveWindow> read_active_window(bool with_title);

// The program window that keys sent now would reach: the X input focus or its nearest ancestor with a
// WM_CLASS (the title is not read). None when nothing or the pointer's window holds the focus, or on an error.
// It can differ from the active window: the window manager updates _NET_ACTIVE_WINDOW after the focus moves.
std::optional<ActiveWindow> read_key_receiver();

// The PRIMARY selection is owned by a window of the same X client as `window` (a stale selection of
// another program does not count).
bool primary_owned_by_client_of(std::uint32_t window);

} // namespace kr
