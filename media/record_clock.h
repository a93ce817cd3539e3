#pragma once
// The recorder's one clock: CLOCK_MONOTONIC in nanoseconds. Frames, sound packets and the stop are all
// stamped on it.
#include <cstdint>
#include <ctime>

namespace cvm::rec {

inline std::int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace cvm::rec
