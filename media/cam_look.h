#pragma once
// The camera bubble's look and show request as they cross the library's boundary, and the bubble's geometry:
// shape table, inner size, placement inside the bounds, dragging and wheel resizing. Pure functions, any
// thread. Coordinates are global points with a top-left origin (X11 is top-left already).
#include "request.h"

#include <map>
#include <optional>
#include <string>

namespace cvm {

struct CamLook {
    std::string device;
    std::string shape = "circle";
    double size = 200;
    double x = 0.86;
    double y = 0.8;
    bool mirror = true;
    bool border = true;
    bool key = false;
    std::string key_color = "#00b140";
    double key_strength = 0.5;
};

// All ten fields equal: texts after canonical composition, numbers numerically (NaN equals nothing).
bool looks_equal(const CamLook& a, const CamLook& b);
// Strict: all ten keys with their JSON types; extra keys ignored.
std::optional<CamLook> look_from_json(const Json& j);
Json look_to_json(const CamLook& look);

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

struct CamShowRequest {
    CamLook look;
    Box bounds; // already brought into the X11 coordinate range
    std::map<std::string, std::string> labels;
};
// The request of cv_cam_show; none for null, bad JSON, a missing key or a wrong type.
std::optional<CamShowRequest> decode_show_request(const char* text);

// Every coordinate of a window must fit X11's signed 16 bits: a bounds rectangle (1e308 is valid JSON) is
// cut to that range, so the bubble always lands on the virtual screen.
inline constexpr double kCoordMin = -32768, kCoordMax = 32767;
Box clamp_bounds(double bx, double by, double bw, double bh);

struct Size2 {
    double w = 0, h = 0;
};
// Width and height before fitting, from the shape table (sizes under 60 drawn as 60).
Size2 shape_size(const CamLook& look);
double corner_factor(const std::string& shape);
// At most 90 % of the bounds on either axis, aspect kept, whole points (halves away from zero).
Size2 inner_size(const CamLook& look, const Box& bounds);
inline double margin(const CamLook& look) {
    return look.border ? 14 : 0;
}

// The w × h bubble around the look's centre, moved as little as needed to stay inside the bounds.
Box bubble_rect(const CamLook& look, const Box& bounds);
// The window: the bubble grown by the margin.
Box panel_rect(const CamLook& look, const Box& bounds);

// Dragging: the bubble's new top-left for a window that started at `from` and a pointer moved by (dx, dy).
Box dragged_bubble(const CamLook& look, const Box& bounds, const Box& bubble_from, double dx, double dy);
// The look's fractions for a bubble centred in `bubble`; false (nothing changed) for empty bounds.
bool take_centre(CamLook& look, const Box& bounds, const Box& bubble);

// Wheel resizing: the size after a step of dy points (up grows); unchanged when the result is equal.
double scrolled_size(double size, double dy, const Box& bounds);

// The pixel size handed to the camera side: truncated, at least 2 × 2.
struct PixelSize {
    int w = 2, h = 2;
};
PixelSize pixel_size(Size2 inner, int scale);

// Label text: the label, or its key when missing.
std::string label_text(const std::map<std::string, std::string>& labels, const std::string& key);

} // namespace cvm
