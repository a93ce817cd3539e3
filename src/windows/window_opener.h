#pragma once
// The nine ordinary windows, opened by kind: built once, brought back on every later open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

class Application;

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

// Callable from any thread; the work happens on the main thread.
void open_window(Application& app, WindowKind kind, std::optional<std::string> page);

} // namespace kr
