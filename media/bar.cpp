#include "bar.h"

#include <mutex>

namespace cvm {
namespace {
std::mutex& bar_mutex() {
    static std::mutex m;
    return m;
}
BarSettings& stored() {
    static BarSettings s;
    return s;
}
} // namespace

void bar_apply(std::int32_t enabled, std::int32_t collapsed, double auto_secs, BarCallback callback,
               void* ctx) {
    (void)collapsed; // a fold-up is refused: no item here has a window in a bar it could widen
    std::lock_guard lock(bar_mutex());
    stored() = BarSettings{enabled != 0, auto_secs, callback, ctx};
}

std::int32_t bar_collapsed() {
    return 0;
}

BarSettings bar_settings() {
    std::lock_guard lock(bar_mutex());
    return stored();
}

} // namespace cvm
