#pragma once
// The services a capture session takes from the system and the window host, as one record so that tests can
// stand in for the screen, the monitors and the overlay windows. `real_snip_shell` answers the real ones.
#include "base/result.h"
#include "platform/capabilities.h"
#include "platform/platform.h"
#include "snip/frozen_views.h"
#include "windows/monitors.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class Application;
struct SnipDisplay;

struct SnipShell {
    // Any thread.
    std::function<Result<std::vector<MonitorInfo>>()> monitors;
    std::function<std::vector<PermissionState>()> permission_status;
    std::function<void(const std::string& id)> request_screen_access;
    std::function<PResult<BgraImage>(Rect logical)> capture_rect;
    // The frozen display as the overlay page loads it.
    std::function<std::vector<std::uint8_t>(const BgraImage&)> encode_frozen;
    std::function<std::optional<std::vector<std::uint8_t>>(const BgraImage&)> encode_png;
    std::function<std::vector<OnScreenWindow>()> list_windows;
    std::function<PResult<WindowShot>(std::uint32_t id, bool with_shadow)> capture_window;
    std::function<Point()> cursor;
    // True when a compositing manager runs (transparent windows show what is behind them).
    std::function<bool()> composited;
    std::function<Capabilities()> capabilities;

    // Overlay windows, by display index; each posts its window work to the main thread.
    std::function<Result<void>(std::size_t i)> build_overlay;
    std::function<void(std::size_t i, Rect logical, const MonitorInfo& monitor)> place_overlay;
    std::function<bool(std::size_t i)> overlay_exists;
    // Shows the overlay; with make_key it takes the keyboard (and pointer) from every other overlay.
    std::function<void(std::size_t i, bool make_key)> show_overlay;
    // Hides every overlay and its stand-in and lets the keyboard go.
    std::function<void()> hide_overlays;
    // True when the overlay's page is loaded and can show a session at once.
    std::function<bool(std::size_t i)> overlay_loaded;
    // Native stand-ins while the pages load (null: none): shown, holding the keyboard, unless start
    // `generation` has ended; waits until they are on the screen. False when the wait gave up (the step may
    // still run and read `displays`).
    std::function<bool(std::uint64_t generation, std::shared_ptr<const std::vector<SnipDisplay>> displays,
                       std::vector<std::optional<Rect>> initials, Point cursor)>
        show_frozen;
    // After a reveal: the stand-ins go once the revealed pages have drawn.
    std::function<void()> hand_over;
    // Events: to one window (label) or, without a label, to every window.
    std::function<void(std::optional<std::string> label, std::string name, std::string payload_json)> emit;
};

SnipShell real_snip_shell(Application& app);

} // namespace kr
