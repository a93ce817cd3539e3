#pragma once
// The framed screenshot's managed state: the latest window image with its desktop picture, replaced whole by
// each new framed screenshot and read by the image scheme ("frame", "wallpaper") and frame_current.
#include "lib/managed.h"
#include "platform/platform.h"
#include "snip/snip_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {

// The payload of "frame:show" and the reply of frame_current.
struct FramePayload {
    std::uint64_t seq = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1;
    bool wallpaper = false;
    bool operator==(const FramePayload&) const = default;
};

struct FrameEntry {
    FramePayload payload;
    SharedBytes image;                         // the window's PNG
    std::optional<std::string> wallpaper_path; // read when "wallpaper" is requested
};

// What opening a framed screenshot needs from the desktop; tests stand in for it.
struct FrameServices {
    // Main thread: the desktop picture behind a global logical point.
    std::function<std::optional<std::string>(Point)> wallpaper_for_point;
    // Any thread: "frame:show" to the window "frame" (ignored while it does not exist).
    std::function<void(std::string payload_json)> emit_show;
    // Any thread, never waits: the program activated and the frame window created or brought to the front.
    std::function<void()> raise_window;
};

struct FrameState {
    std::atomic<std::uint64_t> seq_counter{0};
    Managed<std::optional<FrameEntry>> current;
    // Set once when the feature is wired (real services unless a test put its own first).
    std::shared_ptr<FrameServices> services;
};

} // namespace kr
