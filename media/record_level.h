#pragma once
// The recorder's peak meter: one value in four of each sound packet, decaying by 0.8 per packet and by 0.6
// per status read. Reads nothing beyond the buffer and allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cvm::rec {

enum class SampleFormat : std::uint8_t { Float32, Int16, Other };

// The largest magnitude among values 0, 4, 8, ... of the buffer; 16-bit values scaled by 2^-15.
inline float sound_peak(const void* data, std::size_t bytes, SampleFormat format) {
    if (!data)
        return 0;
    float peak = 0;
    const auto* p = static_cast<const unsigned char*>(data);
    if (format == SampleFormat::Float32) {
        for (std::size_t i = 0; i + sizeof(float) <= bytes; i += 4 * sizeof(float)) {
            float v;
            std::memcpy(&v, p + i, sizeof v);
            if (v == v) // NaN counts as silence
                peak = std::max(peak, std::fabs(v));
        }
    } else if (format == SampleFormat::Int16) {
        for (std::size_t i = 0; i + sizeof(std::int16_t) <= bytes; i += 4 * sizeof(std::int16_t)) {
            std::int16_t v;
            std::memcpy(&v, p + i, sizeof v);
            peak = std::max(peak, std::fabs(float(v)) * (1.0f / 32768.0f));
        }
    }
    return peak;
}

// Below this the meter reads as silence: decaying on, it would crawl through the denormal numbers and stop
// at the smallest one instead of reaching 0.
constexpr float kMeterFloor = 1e-4f;

inline float meter_floor(float level) {
    return level < kMeterFloor ? 0.0f : level;
}

// The meter after one packet: it rises at once and falls off by 0.8 per packet; capped at 1.
inline float meter_after_packet(float level, float peak) {
    return meter_floor(std::max(std::min(peak, 1.0f), level * 0.8f));
}

// Each status read reports the level and leaves 0.6 of it.
constexpr float kReadDecay = 0.6f;

inline float meter_after_read(float level) {
    return meter_floor(level * kReadDecay);
}

} // namespace cvm::rec
