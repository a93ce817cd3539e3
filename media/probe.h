#pragma once
// What one media file holds, read with libavformat/libavcodec. A probe never fails: every property that
// cannot be read falls back on its own (0, false, "").
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace cvm {

struct Probe {
    double duration = 0;
    double width = 0;
    double height = 0;
    double fps = 0;
    bool has_video = false;
    bool has_audio = false;
    bool playable = false;
    std::string codec;
};

Probe probe_file(const std::string& path);
// The same over bytes in memory (no file involved).
Probe probe_memory(std::span<const std::uint8_t> bytes);

// The probe reply: nine keys, "ok" = has video or audio.
nlohmann::json probe_reply(const Probe& p);

// A codec tag as libavformat stores it (first character in the low byte) as its four characters in reading
// order, trimmed of spaces and tabs; "" when a byte is not ASCII.
std::string fourcc_text(std::uint32_t tag);
// Width and height shown after a display matrix (16.16 fixed point, libavutil's layout): the bounding box of
// the turned picture, rounded half away from zero. No matrix: the size itself.
void displayed_size(double w, double h, const std::int32_t* matrix, double& out_w, double& out_h);
// Seconds, or 0 when not finite or not positive.
double finite_seconds(double seconds);

} // namespace cvm
