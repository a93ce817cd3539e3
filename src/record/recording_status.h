#pragma once
// What the tray and the shortcuts read of the running recording.
#include <cstdint>

namespace kr {

enum class RecordingKind : std::uint8_t { Screen = 0, Audio = 1, None = 2 };

struct RecordingStatus {
    std::uint64_t elapsed = 0; // seconds
    RecordingKind kind = RecordingKind::None;
    bool paused = false;
};

} // namespace kr
