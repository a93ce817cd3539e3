#pragma once
// The program's record of the camera bubble: who showed it last and where. Kept in Managed<CamState> (its own
// lock, held only to read or write these two fields).
#include "platform/platform.h"

#include <cstdint>
#include <optional>

namespace kr {

// Who owns the bubble: 0 nobody (the program believes it hidden), 1 the capture overlay, 2 a recording.
enum : std::uint8_t { kCamNone = 0, kCamCapture = 1, kCamRecording = 2 };

struct CamState {
    std::uint8_t owner = kCamNone;
    std::optional<Rect> bounds; // points, global, top-left origin
};

} // namespace kr
