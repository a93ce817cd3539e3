// Synthetic scrolling for the scrolling capture: the pointer goes to the point and the wheel turns in whole
// clicks (buttons 4 and 5 through XTest). X has no pixel scrolling, and how far one click scrolls is the
// application's choice, so `distance` counts clicks here: the caller learns their size from what it sees.
#include "base/main_thread.h"
#include "platform/linux/linux_platform.h"

#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace kr {
namespace {

using namespace std::chrono_literals;

std::mutex g_input_lock;
Display* g_input_display = nullptr;
bool g_input_tried = false;

// The shared input connection, opened once; null when there is no display or no XTest. Lock held.
Display* input_display() {
    if (!g_input_tried) {
        g_input_tried = true;
        g_input_display = XOpenDisplay(nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        if (g_input_display && !XTestQueryExtension(g_input_display, &event, &error, &major, &minor)) {
            XCloseDisplay(g_input_display);
            g_input_display = nullptr;
        }
    }
    return g_input_display;
}

// Points to pixels: GDK's one scale for every monitor.
double pixel_scale() {
    auto scale = post_to_main_and_wait(
        [] {
            GdkWindow* root = gdk_get_default_root_window();
            return root ? gdk_window_get_scale_factor(root) : 1;
        },
        std::chrono::seconds(2));
    return scale && *scale >= 1 ? double(*scale) : 1.0;
}

int to_pixel(double v, double scale) {
    const double p = std::round(v * scale);
    if (std::isnan(p))
        return 0;
    return int(std::clamp(p, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

std::int64_t whole_clicks(double distance) {
    if (std::isnan(distance))
        return 0;
    const double r = std::round(distance); // half away from zero
    return std::int64_t(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                   double(std::numeric_limits<std::int32_t>::max())));
}

} // namespace

PResult<void> LinuxPlatform::post_scroll(Point where, double distance) {
    for (const PermissionState& p : permission_status())
        if (p.id == "accessibility" && !p.granted)
            return fail(PlatformError::no_permission("accessibility"));
    const double scale = pixel_scale();
    std::lock_guard lock(g_input_lock);
    Display* d = input_display();
    if (!d)
        return fail(PlatformError::failed("scroll event"));
    XTestFakeMotionEvent(d, -1, to_pixel(where.x, scale), to_pixel(where.y, scale), CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(16ms);
    // A positive distance shows later content: the wheel turns down (button 5).
    std::int64_t remaining = whole_clicks(distance);
    const unsigned button = remaining > 0 ? 5 : 4;
    for (; remaining != 0; remaining += remaining > 0 ? -1 : 1) {
        if (!XTestFakeButtonEvent(d, button, True, CurrentTime) || !XTestFakeButtonEvent(d, button, False, CurrentTime))
            return fail(PlatformError::failed("scroll event"));
        XSync(d, False);
        std::this_thread::sleep_for(8ms);
    }
    return {};
}

void LinuxPlatform::warp_cursor(Point global) {
    const double scale = pixel_scale();
    std::lock_guard lock(g_input_lock);
    Display* d = input_display();
    if (!d)
        return;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, to_pixel(global.x, scale), to_pixel(global.y, scale));
    XSync(d, False);
}

} // namespace kr
