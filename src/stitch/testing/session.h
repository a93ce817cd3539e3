#pragma once
// A stand-in for the scrolling capture's session thread: it scrolls a synthetic scene the way discrete
// wheel clicks do, runs the same change test, step rule and scroll limit, and feeds the real stitch worker
// on its own thread through the real channel and cells. No waits: each step waits instead for the worker
// to catch up, so a run is deterministic.
#include "stitch/assemble.h"
#include "stitch/testing/corpus.h"
#include "stitch/worker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kr::stitch::corpus {

// How the scrolled application answers: each requested distance becomes whole clicks of `assumed`
// pixels (what the sender believes a click scrolls, at least one click), each click moves `click` pixels,
// plus up to `jitter` pixels either way per step; the document stops at its end.
struct ScrollModel {
    std::uint32_t assumed = 40;
    std::uint32_t click = 40;
    std::uint32_t jitter = 0;
    std::uint64_t seed = 1;
};

// `mismatch_percent` bounds how far the real click may be from the assumed one (0: the sender knows it,
// and only whole clicks and jitter make the hints wrong).
[[nodiscard]] ScrollModel random_scroll_model(const Scene& scene, std::uint64_t seed,
                                              int mismatch_percent = 15);

struct SessionRun {
    std::string reason; // "bottom", "max" or "lost"
    FinalImage image;
    std::uint32_t crop_left = 0;
    std::uint32_t crop_right = 0;
    std::uint32_t strip = 0;
    bool scroll_bar = false;
    std::optional<std::uint32_t> header;
    std::optional<std::uint32_t> footer;
    std::uint32_t frames_sent = 0;
    std::vector<std::uint32_t> hints;  // the step sent with each frame
    std::vector<std::uint32_t> shifts; // the real scroll before each frame
};

// Runs one whole session over `scene`; `hooks` may carry preview functions.
[[nodiscard]] SessionRun run_session(const Scene& scene, const ScrollModel& model,
                                     const PreviewHooks& hooks = {});

} // namespace kr::stitch::corpus
