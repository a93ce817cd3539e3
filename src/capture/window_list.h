#pragma once
// The windows a user can pick: what the X server and the window manager say about each window (WindowFacts,
// read by read_window_facts) and the pure rules that keep or drop it (pick_windows).
#include "platform/platform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr::capture {

class CaptureConnection;

enum class WindowType : std::uint8_t {
    Normal, Dialog, Desktop, Dock, Toolbar, Menu, Utility, Splash, DropdownMenu, PopupMenu, Tooltip,
    Notification, Combo, Dnd,
};

struct WindowFacts {
    std::uint32_t id = 0; // the client window
    bool popup = false;   // a mapped override-redirect child of the root (menu, tooltip)
    std::vector<WindowType> types; // _NET_WM_WINDOW_TYPE, known types only, in the property's order
    bool hidden = false;           // _NET_WM_STATE_HIDDEN (minimised)
    bool above = false;            // _NET_WM_STATE_ABOVE
    std::optional<std::uint32_t> pid; // _NET_WM_PID, else the X-Resource client's process
    std::optional<std::uint32_t> desktop; // _NET_WM_DESKTOP
    std::optional<double> opacity;        // _NET_WM_WINDOW_OPACITY / 0xffffffff
    std::int64_t x = 0, y = 0, w = 0, h = 0; // the client window on the root, pixels
    std::optional<std::array<std::uint32_t, 4>> frame_extents; // left, right, top, bottom (server decorations)
    std::optional<std::array<std::uint32_t, 4>> gtk_extents;   // left, right, top, bottom (client-side shadow)
    std::optional<std::string> wm_class; // the class part of WM_CLASS
    std::optional<std::string> comm;     // /proc/<pid>/comm
    std::optional<std::string> net_wm_name;
    std::optional<std::string> wm_name;
};

struct PickContext {
    std::uint32_t own_pid = 0;
    std::optional<std::uint32_t> current_desktop;
    double scale = 1;
};

// The layer class of a window: 101 for popups and menu-like types, 0 for normal windows and dialogs, 1..23
// for docks, utilities, toolbars, splashes, notifications and keep-above windows; none for desktops.
std::optional<int> layer_of(const WindowFacts& f);

// The frame in points: with the window manager's decorations, without a client-side shadow.
Rect window_bounds(const WindowFacts& f, double scale);

// The windows that stay, in the given order (front-most first), as the list reports them.
std::vector<OnScreenWindow> pick_windows(const std::vector<WindowFacts>& windows, const PickContext& context);

// Reads the facts of the managed windows (_NET_CLIENT_LIST_STACKING, topmost first) after the mapped
// override-redirect children of the root (topmost first). None when the window manager's list is unreadable.
std::optional<std::vector<WindowFacts>> read_window_facts(CaptureConnection& conn);

// list_on_screen_windows: never fails; [] when the list cannot be read. Any thread.
std::vector<OnScreenWindow> list_windows();

} // namespace kr::capture
