#pragma once
// The camera bubble as the program drives it: showing it for the capture overlay (owner 1) or a recording
// (owner 2) with the look from the settings and the menu texts in the UI language, hiding it, and applying
// what the user changes on the bubble to the settings.
#include "camera/cam_state.h"
#include "platform/media_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

class Application;

// The 26 label keys the bubble's menu uses.
inline constexpr std::string_view kCameraLabelKeys[] = {
    "shape",   "shape.circle", "shape.rounded", "shape.square", "shape.wide", "shape.tall", "size",
    "size.s",  "size.m",       "size.l",        "size.xl",      "size.hint",  "mirror",     "border",
    "key",     "key.off",      "key.green",     "key.blue",     "key.edges",  "key.pick",   "key.weak",
    "key.mid", "key.strong",   "device",        "close",        "tip"};

// The UI text key of a label key: "cam." + key without a dot; a dotted key takes an "s" before its first dot;
// "size.hint" is "cam.sizeHint".
std::string camera_text_key(std::string_view label_key);
// Every label in a UI language ("zh-CN", "en", "ja").
CameraLabels camera_labels(std::string_view lang);

// The error text of a failed show: "unsupported" (no library), "noCamera" (access refused), else the
// library's own code ("noDevice", "badJob", …).
std::string camera_show_error(const PlatformError& error);

// Shows the bubble in `bounds` for `owner`; nothing, or "unsupported", "noCamera" or the library's failure
// code (after which the bubble is hidden and forgotten). Waits for the main thread: never call it there.
std::optional<std::string> show_camera_overlay(Application& app, Rect bounds, std::uint8_t owner);
// Hides the bubble and forgets it; the library is called only when the program had shown it. Any thread.
void hide_camera_overlay(Application& app);
// The owner byte. Any thread.
std::uint8_t camera_overlay_shown(Application& app);

// What the user changed or closed on the bubble: into the settings (normalised, saved), the camera option
// off on a close, "cam:closed" (the error or "") and then "settings:changed". Main thread (the library's
// callback).
void apply_camera_event(Application& app, const CameraEvent& event);

// Registers apply_camera_event with the library; the set-up hook calls it once.
void listen_for_camera_events(Application& app);

// Sets the camera's entry points: the action targets' camera_overlay_mode / hide_camera_overlay /
// show_camera_overlay and Application::refresh_camera_bubble.
void wire_camera(Application& app);

} // namespace kr
