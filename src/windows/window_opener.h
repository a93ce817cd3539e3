#pragma once
// The nine ordinary windows, opened by kind: built once, brought back on every later open.
#include "platform/platform.h"
#include "windows/monitors.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace kr {

class Application;
class HostWindow;

enum class WindowKind : std::uint8_t {
    Settings = 0,
    Input = 1,
    Account = 2,
    Image = 3,
    Feedback = 4,
    Pins = 5,
    Frame = 6,
    Video = 7,
    Convert = 8,
};
inline constexpr int kWindowKindCount = 9;

struct WindowKindInfo {
    WindowKind kind;
    std::string_view label;
    int width, height;
    int min_width, min_height; // 0: none
    bool resizable;
};

const WindowKindInfo& window_kind_info(WindowKind kind);

// "&page=<page>" when every character is an ASCII letter or digit (an empty page gives "&page="), else "".
std::string page_suffix(const std::optional<std::string>& page);

// The input box centred on the whole display (not its work area), in logical points.
Point input_box_position(const MonitorInfo& display);

// The first size of a window whose page is mostly text: the table's size grown with the desktop's text scale
// (1.0 = 96 dpi), never below the table's size, and capped to the work area (logical pixels).
std::pair<int, int> text_scaled_size(int width, int height, double text_scale, int work_width, int work_height);

// The title of a kind's window in a UI language: the native text "window.<label>".
std::string window_title(WindowKind kind, std::string_view language);

// Builds the kind's window, or shows, un-minimises, focuses the existing one and sends it "window:refocus"
// (a page given for an existing window is ignored). Callable from any thread; the work happens on the main
// thread and this call does not wait for it.
void open_window(Application& app, WindowKind kind, std::optional<std::string> page);

// Main thread: activates the program and focuses the window when it is shown.
void activate_and_focus(Application& app, HostWindow& window);

} // namespace kr
