#pragma once
// What a finished shot in the capture overlay sends: the image as the raw body, where it lies in the header
// "x-box", what to do with it in "x-action" and its file-name stamp in "x-stamp".
#include "base/result.h"
#include "lib/invoke.h"
#include "platform/platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class Application;

// The shot's display (overlay index), its capture session, and its rectangle inside that display in points.
struct BoxAt {
    std::uint64_t i = 0;
    std::uint64_t seq = 0;
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const BoxAt&) const = default;
};

struct ShotRequest {
    std::vector<std::uint8_t> image;
    BoxAt box;
};

// An object with the six keys in any order (others skipped) or an array of the six values. The error names
// the problem with its line and column, e.g. "missing field `seq` at line 1 column 30".
Result<BoxAt> parse_box_at(std::string_view json);

// A header's value when every byte is visible ASCII or a tab; otherwise, and when absent, empty.
std::string header_text(const RawBody& body, const std::string& name);

// `body` is null when the request carried JSON arguments instead of a raw body: "no image".
Result<ShotRequest> parse_shot_request(const RawBody* body);

// The shot in global points: the display's top-left corner plus the box's; the size passes unchanged.
Rect place_on_display(const Rect& display, const BoxAt& box);

// None when the box names another session, a display the session lacks, or no session is open; otherwise
// the screen rectangle, which also becomes the session's last region.
std::optional<Rect> box_to_screen(Application& app, const BoxAt& box);

} // namespace kr
