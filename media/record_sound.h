#pragma once
// The recorder's sound side on libpulse (PipeWire serves it too): a threaded main loop of its own, system
// sound from "@DEFAULT_MONITOR@" (48 kHz float stereo) and the microphone from "@DEFAULT_SOURCE@" (48 kHz
// float mono). Each packet is stamped on CLOCK_MONOTONIC by the stream's SoundClock: placed once from the
// timing data (the first sample of a read was heard `latency` before the read), then from the sample count.
// A stream's first 0.1 s is handed on once that placing has settled.
//
// The monitor carries every sound the machine plays, this program's own included.
#include "record_segment.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cvm::rec {

class SoundCapture {
public:
    using Sink = std::function<void(SoundKind, const float* samples, std::int64_t frames, std::int64_t ns)>;

    ~SoundCapture();
    // Connects to the sound server (never spawning one); none when it is unreachable or refuses.
    static std::unique_ptr<SoundCapture> connect();
    bool has_default_source();
    // Starts one record stream delivering to `sink` on the sound thread; false with a reason.
    bool open(SoundKind kind, const Sink& sink, std::string& error);
    // Stops every stream; no sink call runs after it returns.
    void stop();
    // The server connection or a stream failed by itself (the server went away).
    bool lost() const;

    struct Impl;

private:
    SoundCapture();
    std::unique_ptr<Impl> m;
};

// 1 when the server accepts a connection and names a default source, else 0.
int mic_available();

} // namespace cvm::rec
