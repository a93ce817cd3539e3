// Fuzz target of the shared image decoder, every format it knows: any bytes give an image within the cap or
// an error, and the size-only decoder agrees with the full one.
#include "image/decode.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loaders warn about every broken input; printing those would be most of the run's time.
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                          nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A lower cap keeps single inputs quick; the refusal path is the same as at the real cap.
    const kr::DecodeLimits limits{.max_pixels = 4'000'000, .more_formats = true};
    auto image = kr::decode_image({data, size}, limits);
    if (image && (std::uint64_t{image->width} * image->height > limits.max_pixels ||
                  image->pixels.size() != std::size_t{image->width} * image->height * 4))
        __builtin_trap();
    auto dims = kr::decode_image_size({data, size}, limits);
    if (image && dims && (dims->width != image->width || dims->height != image->height))
        __builtin_trap();
    return 0;
}
