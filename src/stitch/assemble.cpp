#include "stitch/assemble.h"

#include <cstring>

namespace kr::stitch {

FinalImage assemble_final(StitchState&& state) {
    FinalImage out;
    if (!state.established) {
        out.width = state.frame_width;
        out.height = state.stitched_height;
        out.pixels = std::move(state.image);
        return out;
    }
    const std::uint32_t width = state.crop_width();
    const std::size_t row_bytes = std::size_t{width} * 4;
    std::vector<std::uint8_t>& image = state.image;

    // A scroll bar's thumb sits at a different place in every frame: stitched, it would be a smear.
    if (state.scroll_bar && state.strip > 0 && state.strip < width) {
        const std::uint32_t fill_x = width - state.strip - 1;
        for (std::uint32_t y = state.header.value_or(0); y < state.stitched_height; ++y) {
            std::uint8_t* row = image.data() + y * row_bytes;
            for (std::uint32_t x = fill_x + 1; x < width; ++x)
                std::memcpy(row + x * 4, row + fill_x * 4, 4);
        }
    }

    std::uint32_t footer = state.footer.value_or(0);
    if (footer > state.frame_height)
        footer = 0;
    // A blank footer may be page that sat still: after a frame cut short by the cap its rows are not the
    // ones below the image's last row but later ones, and would leave a gap. Blank, it is not missed.
    if (state.blank_footer && state.cut_by_cap)
        footer = 0;
    if (footer != 0) {
        image.reserve(image.size() + footer * row_bytes);
        const ImageView last = state.prev_view();
        for (std::uint32_t y = state.frame_height - footer; y < state.frame_height; ++y) {
            const std::uint8_t* src = last.pixel(state.crop_left, y);
            image.insert(image.end(), src, src + row_bytes);
        }
    }
    out.width = width;
    out.height = state.stitched_height + footer;
    out.pixels = std::move(image);
    return out;
}

} // namespace kr::stitch
