#pragma once
// Whether the pointer lies over one of the program's windows: the watchers that hide the OCR panel and the
// look-up panel on an outside press ask it.
#include "platform/platform.h"

#include <optional>
#include <string_view>

namespace kr {

class Platform;
class WebHost;

// A window's outer frame as the window system reports it: position and size in pixels, and its scale.
struct WindowFrame {
    double x = 0, y = 0, width = 0, height = 0;
    double scale = 1;
};

// The cursor (global logical points) inside the frame divided by its scale, all edges included. A frame that
// could not be read counts as inside, so a failed query never hides a panel the user is pointing at.
bool cursor_in_frame(Point cursor, const std::optional<WindowFrame>& frame);

// Any thread: the window's frame, or none when it does not exist or the query failed.
std::optional<WindowFrame> window_frame(WebHost& host, std::string_view label);

// Any thread: the window exists and is shown; a failed query counts as not visible.
bool window_visible(WebHost& host, std::string_view label);

// Any thread.
bool cursor_in_window(Platform& platform, WebHost& host, std::string_view label);

} // namespace kr
