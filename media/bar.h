#pragma once
// The menu-bar icon hider. A tray icon cannot push other programs' icons away, so on this platform the hider
// keeps what it is given and refuses every fold-up, as it would when its items have no window: the state is
// always "unfolded" and the callback is never called (no click and no timer can reach it).
#include <cstdint>

namespace cvm {

using BarCallback = void (*)(void* ctx, std::int32_t collapsed);

struct BarSettings {
    bool enabled = false;
    double auto_secs = 0;
    BarCallback callback = nullptr;
    void* ctx = nullptr;
};

void bar_apply(std::int32_t enabled, std::int32_t collapsed, double auto_secs, BarCallback callback,
               void* ctx);
std::int32_t bar_collapsed();
// What the last apply stored (for tests).
BarSettings bar_settings();

} // namespace cvm
