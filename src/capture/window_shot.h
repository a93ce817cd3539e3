#pragma once
// One window rendered by itself from its composite pixmap (whole even when covered), with or without the
// shadow a client-side-decorated window draws around itself.
#include "platform/platform.h"

#include <optional>

namespace kr::capture {

// The shadow widening measured on the first image (the window with its shadow, squeezed into the frame's
// size): the frame to capture again, or none to keep the first image and the frame. The opaque middle row
// and column give the body (L..R, T..B), the non-transparent bounding box the shadow's extent.
std::optional<Rect> widened_frame(const BgraImage& first, Rect frame);

// capture_window: Failed "window gone" when the window no longer exists or shows nothing. Any thread.
PResult<WindowShot> shoot_window(std::uint32_t id, bool with_shadow);

} // namespace kr::capture
