// The pointer's button state for the watchers that hide panels on an outside press. It is read from any
// thread, so it uses its own X connection rather than GDK's; the connection is opened once and shared under
// a lock (a query is one round trip).
#include "platform/linux/linux_platform.h"

#include <X11/Xlib.h>

#include <mutex>

namespace kr {
namespace {
std::mutex g_pointer_lock;
Display* g_pointer_display = nullptr;
bool g_pointer_tried = false;
} // namespace

bool LinuxPlatform::left_button_down() {
    std::lock_guard lock(g_pointer_lock);
    if (!g_pointer_tried) {
        g_pointer_tried = true;
        g_pointer_display = XOpenDisplay(nullptr);
    }
    if (!g_pointer_display)
        return false;
    Window root_return = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(g_pointer_display, DefaultRootWindow(g_pointer_display), &root_return, &child, &rx, &ry, &wx,
                       &wy, &mask))
        return false; // the pointer is on another screen
    return (mask & Button1Mask) != 0;
}

} // namespace kr
