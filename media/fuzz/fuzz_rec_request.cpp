// Fuzz target for the recorder's request and the rules fed by it: any bytes are decoded or refused without
// a crash or undefined behaviour, and a decoded region always lands inside its display with an encodable size.
#include "record_rules.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cvm::rec;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto request = decode_rec_request(text.c_str());
    if (!request)
        return 0;
    static const std::vector<Display> displays = {{0, 0, 1920, 1080}, {1920, -200, 3840, 2160}, {0, 1080, 5, 5}};
    for (int scale : {1, 2, 3}) {
        auto chosen = choose_display(displays, {request->x, request->y, request->w, request->h}, scale);
        if (!chosen || *chosen >= displays.size())
            std::abort();
        const Display& d = displays[*chosen];
        PixelRect r = source_rect(d, {request->x, request->y, request->w, request->h}, scale);
        if (r.width < 1 || r.height < 1 || r.x < d.x || r.y < d.y || r.x + r.width > d.x + d.width ||
            r.y + r.height > d.y + d.height)
            std::abort();
        Size s = pixel_size(r.width, r.height);
        if (s.width < 2 || s.height < 2 || s.width % 2 || s.height % 2 || s.width > 3840 || s.height > 3840 ||
            std::min(s.width, s.height) > 2160)
            std::abort();
        if (video_bit_rate(request->fps, s, request->hevc) < 2'000'000)
            std::abort();
    }
    FileParts parts = file_parts(request->path, request->audio_only());
    (void)temp_segment_path(parts, 4711, 1);
    return 0;
}
