#pragma once
// The framed screenshot: snip_frame (a window picked in the overlay, captured by itself, handed to the frame
// window), frame_current and frame_output.
#include "base/json.h"
#include "base/result.h"
#include "frame/frame_state.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kr {

class Application;

// Registers the three commands and installs the real services when none are set.
Result<void> register_frame_commands(Application& app);

// {"seq", "width", "height", "scale", "wallpaper"} in this order.
std::string write_frame_payload(const FramePayload& p);

// Image pixels per point: pixel width / max(points wide, 1).
double frame_scale(std::uint32_t pixel_width, double points_wide);

// Keeps the PNG as the current entry, with the desktop picture behind the rectangle's centre when the main
// thread finds it within `wait`, then announces it and raises the frame window. A worker thread: it blocks up
// to `wait`. Answers the payload it stored.
FramePayload open_frame_window(Application& app, std::vector<std::uint8_t> png, std::uint32_t width,
                               std::uint32_t height, Rect rect, double scale,
                               std::chrono::milliseconds wait = std::chrono::seconds(2));

} // namespace kr
