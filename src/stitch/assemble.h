#pragma once
// The final stitched image, built once the worker has handed its state back.
#include "stitch/stitch_state.h"

#include <cstdint>
#include <vector>

namespace kr::stitch {

struct FinalImage {
    std::vector<std::uint8_t> pixels; // packed 4-byte pixels in capture byte order, rows top-down
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Takes the stitched image out of `state`: the scroll-bar strip is painted over with the column beside
// it once a moving scroll bar was seen, and the fixed footer of the last matched frame goes below. When
// nothing ever matched, the first frame comes back unchanged.
[[nodiscard]] FinalImage assemble_final(StitchState&& state);

} // namespace kr::stitch
