#pragma once
// What each overlay page is told about its display: the session, why and how it started, the display, the
// pickable windows clipped to it, the first selection, the cursor and the drawing options. Built once per
// session by a pure function; the window start mode's single-window capture is passed in.
#include "base/json.h"
#include "platform/capabilities.h"
#include "platform/platform.h"
#include "settings/settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// Declared with the action targets (why and how a session starts); only the types are needed here, so that the
// managed states need not see the action targets.
enum class SnipPurpose : std::uint8_t;
enum class SnipStart : std::uint8_t;

std::string_view purpose_text(SnipPurpose purpose);
std::string_view start_text(SnipStart start);

struct WindowRect {
    std::uint32_t id = 0;
    double x = 0, y = 0, w = 0, h = 0; // display-local points
};

struct SnipPayload {
    std::uint64_t seq = 0;
    std::size_t i = 0;
    SnipPurpose purpose = SnipPurpose{1}; // shot
    Rect rect;
    std::uint32_t width = 0, height = 0;
    SnipStart start = SnipStart{0}; // select
    std::vector<WindowRect> windows;
    std::optional<Rect> initial;
    bool subject = false;
    std::vector<PresetSize> presets;
    std::optional<Point> cursor;
    std::shared_ptr<const Json> opts; // one object shared by every display
};

// The payload as the pages read it: keys in the fixed order, non-finite numbers as null.
OrderedJson snip_payload_json(const SnipPayload& p);
std::string write_snip_payload(const SnipPayload& p);

// The drawing options of the settings, keys in byte order.
Json snip_opts(const Shot& shot, const RecordCfg& record, const Capabilities& caps);

// The part of a rectangle on the display, display-local, when both sides are at least 4 points.
std::optional<Rect> clip_to_display(Rect display, Rect r);
std::optional<WindowRect> clip_window_to_display(Rect display, const OnScreenWindow& w);

// Half-open: left and top edges belong to the rectangle, right and bottom ones to the next.
bool rect_contains(Rect r, double x, double y);

struct PayloadDisplay {
    Rect rect;
    std::uint32_t width = 0, height = 0;
};

struct PayloadInput {
    SnipPurpose purpose = SnipPurpose{1}; // shot
    SnipStart start = SnipStart{0}; // select
    std::uint64_t seq = 0;
    std::vector<PayloadDisplay> displays;
    std::vector<OnScreenWindow> windows; // topmost first
    Point cursor;
    Shot shot;
    RecordCfg record;
    Capabilities caps;
    std::optional<Rect> last_region;
    // A pin handed over for annotation (start mode image only): its file bytes and its screen rectangle.
    std::optional<std::pair<std::shared_ptr<const std::vector<std::uint8_t>>, Rect>> annotate;
    // Start mode window: one window rendered by itself, and its PNG encoding (none when encoding fails).
    std::function<PResult<WindowShot>(std::uint32_t id, bool with_shadow)> capture_window;
    std::function<std::optional<std::vector<std::uint8_t>>(const BgraImage&)> encode_png;
};

struct PayloadOutput {
    std::vector<SnipPayload> payloads;
    std::shared_ptr<const std::vector<std::uint8_t>> subject;
};

PayloadOutput build_snip_payloads(const PayloadInput& in);

} // namespace kr
