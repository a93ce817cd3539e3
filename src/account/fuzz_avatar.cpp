// Fuzz target of the account picture's decoder: any bytes the service points at give the 36 x 36 square or
// none, never a crash, a sanitizer report or a bitmap past the picture's limits.
#include "account/avatar_picture.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loaders warn about every broken input; printing those would be most of the run's time.
    g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                          nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto square = kr::account::avatar_square(std::string_view(reinterpret_cast<const char*>(data), size));
    if (square && (square->width != kr::account::kAvatarSide || square->height != kr::account::kAvatarSide ||
                   square->pixels.size() != std::size_t{kr::account::kAvatarSide} * kr::account::kAvatarSide * 4))
        __builtin_trap();
    return 0;
}
