#pragma once
// Camera frame sources for the camera worker: V4L2 devices driven directly (ioctl, mmap streaming, YUYV or
// MJPEG) and, in test builds, FFmpeg filter-graph cameras that hand their frames over as YUYV through the
// same decoding path. A source is made, read and destroyed on the camera worker thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cvm {

// A BGRA picture owned by the source, valid until its next call.
struct BgraView {
    const std::uint8_t* data = nullptr;
    int width = 0, height = 0, stride = 0;
};

class CamSource {
  public:
    virtual ~CamSource() = default;
    // Waits up to timeout_ms for a frame; the newest frame when several are queued (late ones are dropped).
    virtual bool next(int timeout_ms, BgraView& out) = 0;
};

// The source of a listed device id; null when it cannot be opened (no picture, no report).
std::unique_ptr<CamSource> open_camera(const std::string& id);

// The capture mode chosen from a device's frame sizes: 1280 × 720 when offered, else the largest up to
// 1920 × 1080 (by area), else the smallest offered.
struct Mode {
    int w = 0, h = 0;
};
Mode choose_mode(const std::vector<Mode>& offered);

} // namespace cvm
