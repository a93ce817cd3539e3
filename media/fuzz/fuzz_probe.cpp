// Fuzz target for the probe: arbitrary bytes read from memory by libavformat must give a reply within its
// rules (finite, non-negative numbers; a codec of at most four ASCII characters; "ok" = video or audio).
#include "probe.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cvm::Probe p = cvm::probe_memory({data, size});
    for (double v : {p.duration, p.width, p.height, p.fps})
        if (!std::isfinite(v) || v < 0)
            std::abort();
    if (p.codec.size() > 4)
        std::abort();
    for (char c : p.codec)
        if (static_cast<unsigned char>(c) > 127)
            std::abort();
    if (!p.has_video && (p.width != 0 || p.height != 0 || !p.codec.empty()))
        std::abort();
    auto reply = cvm::probe_reply(p);
    if (reply.size() != 9 || reply["ok"] != (p.has_video || p.has_audio))
        std::abort();
    return 0;
}
