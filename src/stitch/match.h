#pragma once
// Matching a new frame against the last matched one, and appending what it reveals.
#include "stitch/stitch_state.h"

#include <cstdint>
#include <vector>

namespace kr::stitch {

enum class MatchOutcome { matched, unchanged, unmatched };

struct MatchResult {
    MatchOutcome outcome = MatchOutcome::unmatched;
    std::uint32_t shift = 0; // rows the content moved up; 0 unless matched
    // The overlap held too little to vote, so the expected scroll placed the frame: the shift says nothing
    // about how far a wheel click scrolls.
    bool by_hint = false;
};

// One attempt: compare `next` with the last matched frame, the scroll expected to be `hint` pixels (0: no
// expectation, search the whole body). On a match the revealed rows are appended and `next` becomes the
// reference, its bytes copied once.
MatchResult match_frame(StitchState& state, ImageView next, std::uint64_t hint);

// The worker's form: the frame's bytes are taken over on a match instead of copied, and an unmatched
// attempt with a hint is retried once over the whole body, reusing the signatures of the first attempt.
// `bytes` is left as it was unless the frame matched.
MatchResult match_frame_with_retry(StitchState& state, std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                   std::uint32_t height, std::uint64_t hint);

} // namespace kr::stitch
