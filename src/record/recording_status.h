#pragma once
// What the tray and the shortcuts read of the running recording.
#include <cstdint>

namespace kr {

// Not "None": X11 headers define that as a macro.
enum class RecordingKind : std::uint8_t { Screen = 0, Audio = 1, NoRecording = 2 };

struct RecordingStatus {
    std::uint64_t elapsed = 0; // seconds
    RecordingKind kind = RecordingKind::NoRecording;
    bool paused = false;
};

} // namespace kr
