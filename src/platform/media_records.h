#pragma once
// Records that cross the media library's interface: the recording request, the camera bubble's labels and
// the camera's events. Filled and read by the recording and camera features.
#include "settings/settings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kr {

struct RecordingRequest {
    std::string path;
    std::string kind = "screen";       // "screen" or "audio"
    double x = 0, y = 0, w = 0, h = 0; // points
    std::uint32_t fps = 30;
    std::uint32_t segment = 0; // seconds; 0 = one file
    bool sys = false, mic = false, clicks = false, cursor = false, hevc = false, camera = false;
};

// Label key → text, for the bubble's own menu.
struct CameraLabels {
    std::map<std::string, std::string> texts;
};

struct CameraEvent {
    CameraLook look;
    bool closed = false;
    std::optional<std::string> error;
    bool operator==(const CameraEvent&) const = default;
};

// One conversion as the media library takes it (the page's job with its output path).
struct ConversionJob {
    std::string input;
    std::string output;
    std::string format;
    std::uint32_t height = 0;
    std::string quality;
    bool mute = false;
    double start = 0;
    double end = 0;
    std::uint32_t gif_width = 0;
    std::uint32_t gif_fps = 0;
};

} // namespace kr
