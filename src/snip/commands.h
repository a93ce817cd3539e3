#pragma once
// The overlay page's commands: its payload, ready, cancel, done (recognition of a selection), window picks
// and keyboard focus. All synchronous; the session lock is held only while reading or changing fields.
#include "actions/action_targets.h"
#include "base/result.h"
#include "lib/args.h"
#include "platform/platform.h"

#include <cstdint>
#include <optional>

namespace kr {

class Application;

Result<void> register_snip_commands(Application& app);

// The display index and session number every overlay command carries, read with the argument errors' texts.
struct OverlayRef {
    std::uint64_t i = 0;
    std::uint64_t seq = 0;
};
Result<OverlayRef> read_overlay_ref(const Args& args);

// The pixel rectangle of a selection (display-local points) in an image of `width` x `height` pixels
// showing a display `points_wide` points wide; none when the image holds no pixels.
struct PixelRect {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> selection_pixels(std::uint32_t width, std::uint32_t height, double points_wide, double x,
                                          double y, double w, double h);

} // namespace kr
