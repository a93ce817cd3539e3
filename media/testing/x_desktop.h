#pragma once
// What the desktop tests of the media library share: running the GLib main loop until a condition holds,
// real input through XTest, and reading the X screen back.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <glib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace x_desktop {

// Iterates the main loop until pred() is true or the limit passes; returns pred().
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // A bounded batch: camera frames can arrive faster than a loaded machine handles them, and the loop
        // would then never come back to the condition or the limit.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
}

// The test's own connection, opened once.
inline Display* xdpy() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}

// Real input through XTest, each followed by a pump so the event is handled before the next.
inline void pointer_to(int x, int y) {
    XTestFakeMotionEvent(xdpy(), -1, x, y, 0);
    XFlush(xdpy());
    pump_for(std::chrono::milliseconds(60));
}
inline void button(unsigned b, bool down) {
    XTestFakeButtonEvent(xdpy(), b, down, 0);
    XFlush(xdpy());
    pump_for(std::chrono::milliseconds(40));
}
inline void key_tap(const char* name) {
    KeyCode code = XKeysymToKeycode(xdpy(), XStringToKeysym(name));
    XTestFakeKeyEvent(xdpy(), code, True, 0);
    XTestFakeKeyEvent(xdpy(), code, False, 0);
    XFlush(xdpy());
    pump_for(std::chrono::milliseconds(120));
}

// One screen pixel (r, g, b); -1s when it cannot be read.
inline std::array<int, 3> pixel(int x, int y) {
    XImage* img = XGetImage(xdpy(), DefaultRootWindow(xdpy()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img)
        return {-1, -1, -1};
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
}

inline bool near(std::array<int, 3> p, std::array<int, 3> want, int tol = 24) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(p[i] - want[i]) > tol)
            return false;
    return true;
}

} // namespace x_desktop
