#pragma once
// Start-up stamps: with KR_TRACE set in the environment, each call writes "[trace] <wall-clock seconds> <what>"
// to standard error, so a launcher that notes its own spawn time can lay out where the start goes.
#include <cstdio>
#include <cstdlib>
#include <time.h>

namespace kr {

inline bool trace_on() {
    static const bool on = std::getenv("KR_TRACE") != nullptr;
    return on;
}

inline void trace_stamp(const char* what) {
    if (!trace_on())
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::fprintf(stderr, "[trace] %ld.%09ld %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec, what);
}

} // namespace kr
