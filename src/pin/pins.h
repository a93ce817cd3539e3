#pragma once
// Pin windows: image pins from encoded bytes, text cards, the window builder and its placement, the ready
// hand-shake, hiding and showing all pins, closing, mouse pass-through; and the feature's registration.
#include "base/result.h"
#include "pin/pin_state.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace kr {

class Application;

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();
// The decimal milliseconds and a three-digit suffix reserved by one atomic step, so two threads in the same
// millisecond never share an id.
std::string pin_id(PinState& state);
std::string make_pin_id(std::uint64_t millis, std::uint32_t reserved);

// The cursor's monitor in logical points, its scale and the cursor.
struct PinScreen {
    Rect monitor{0, 0, 1440, 900};
    double scale = 2;
    Point cursor{720, 450};
};
PinScreen pin_screen_info(Application& app);

// Pixels per point of a new image pin: from the box when its width is positive, else the monitor's.
double pin_scale(std::uint32_t pixel_width, const std::optional<Rect>& box, const PinScreen& screen);

// Where and how large a new pin window opens (logical points): base size, fit zoom, position and size.
struct PinPlacement {
    double base_w = 0, base_h = 0, zoom = 1;
    double x = 0, y = 0, w = 0, h = 0;
};
PinPlacement place_pin(const PinItem& item, const PinScreen& screen, const std::optional<Point>& at);

// Labels "pin-<n>" only.
bool is_pin_label(std::string_view label);
// X11 takes 16-bit signed window positions.
double clamp_position(double v);

PinCfg read_pin_cfg(Application& app);
void emit_pins_changed(Application& app);
// Stores the item (and its image bytes) in the index and tells the library window.
void add_pin_to_index(Application& app, const PinItem& item, const std::vector<std::uint8_t>* bytes);

// Blocking; never on the main thread.
Result<void> pin_image(Application& app, std::vector<std::uint8_t> bytes, std::optional<Rect> box);
void pin_text_card(Application& app, std::string text, std::optional<std::string> html);
void open_pin_window(Application& app, const PinItem& item, std::optional<Point> at);
// The same with the screen just read by the caller.
void open_pin_window(Application& app, const PinItem& item, std::optional<Point> at, const PinScreen& screen);

void mark_pin_ready(Application& app, const std::string& label);
// The hidden pin page started ahead of the next pin, which takes it over ("pin:take" with its number).
inline constexpr const char* kSparePinLabel = "pin-spare";
// Main thread: starts that page unless it is there. It goes with the kept web process.
void prepare_spare_pin(Application& app);
// The same from any thread, `delay` from now.
void prepare_spare_pin_later(Application& app, std::chrono::milliseconds delay);
void toggle_pins_visible(Application& app);
void close_pin_window(Application& app, const std::string& label);
// After the last pin has closed: the web process kept for the next pin is let go once no pin has come for a
// while. Any thread.
void release_web_process_when_idle(Application& app);
bool any_pin_through(PinState& state);
void clear_pins_through(Application& app);

// Main thread: clicks pass through the window (an empty input shape) or reach it again.
void set_click_through(GtkWindow* window, bool on);

// Wires the entry points (action targets) and registers the pin commands.
Result<void> register_pin_feature(Application& app);

} // namespace kr
