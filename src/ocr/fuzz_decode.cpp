// libFuzzer target: the decoding entry of text recognition takes bytes from pages and files.
#include "ocr/decode.h"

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
    auto image = kr::ocr::decode_image({data, size}, 4'000'000);
    if (image && image->pixels.size() != std::size_t{image->width} * image->height) __builtin_trap();
    return 0;
}
