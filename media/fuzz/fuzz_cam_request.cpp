// Fuzz target for the camera bubble's show request: any bytes are decoded or refused without a crash, and a
// decoded request always gives a finite bubble and window inside X11's coordinate range, whatever numbers it
// carries (1e308 is valid JSON).
#include "cam_look.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto request = cvm::decode_show_request(text.c_str());
    if (!request)
        return 0;
    const cvm::Box& b = request->bounds;
    if (!(b.x >= cvm::kCoordMin && b.x + b.w <= cvm::kCoordMax + 1e-6 && b.y >= cvm::kCoordMin &&
          b.y + b.h <= cvm::kCoordMax + 1e-6 && b.w >= 0 && b.h >= 0))
        std::abort();
    // X11 places a window at signed 16-bit coordinates and sizes it in unsigned 16 bits: a bubble of 90 % of
    // bounds as wide as the whole range is wider than 32767.
    cvm::Box p = cvm::panel_rect(request->look, b);
    for (double v : {p.x, p.y})
        if (!std::isfinite(v) || v < cvm::kCoordMin - 14 || v > cvm::kCoordMax + 14)
            std::abort();
    for (double v : {p.w, p.h})
        if (!std::isfinite(v) || v < 0 || v > 65535)
            std::abort();
    cvm::PixelSize px = cvm::pixel_size({p.w, p.h}, 2);
    if (px.w < 2 || px.h < 2)
        std::abort();
    double s = cvm::scrolled_size(request->look.size, 8, b);
    (void)s;
    if (!cvm::looks_equal(*cvm::look_from_json(cvm::look_to_json(request->look)), request->look) &&
        !std::isnan(request->look.size))
        std::abort();
    return 0;
}
