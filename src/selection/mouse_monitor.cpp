// The global mouse monitor on X11: XInput2 raw button events on a connection of its own, read by a thread
// that sleeps in poll() while there is no input; each left-button gesture goes to the handler on the main
// thread.
#include "selection/mouse_monitor.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "platform/linux/linux_platform.h"
#include "selection/atspi_focus.h"
#include "selection/selected_text.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>

namespace kr {

std::atomic<std::uint64_t>& mouse_events_read() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

bool is_ibeam_cursor_name(std::string_view name) { return name == "text" || name == "xterm" || name == "ibeam"; }

// Each press is compared with the press just before it, not with the first of the run, so a run
// can go on past the double-click time as a whole. With 400 ms and 5 points, presses at 0, 300 and
// 600 ms on one spot count 1, 2, 3; a press 401 ms after the last, or 6 points away, starts again
// at 1. Both limits are inclusive.
MouseGesture GestureTracker::press(double x, double y, std::int64_t ms) {
    const bool again = m_press && m_clicks > 0 && ms - m_press_ms <= m_time &&
                       std::hypot(x - m_press->x, y - m_press->y) <= m_distance;
    m_clicks = again ? m_clicks + 1 : 1;
    m_press = Point{x, y};
    m_press_ms = ms;
    return MouseGesture{MouseGesture::Kind::Press, false, 0, 0};
}

namespace {

// The handler in force: a later install replaces it (the monitor itself starts once). Main thread only.
MouseHandler& current_handler() {
    // Never deleted, so a task that still runs while the process exits finds a live object.
    static auto* handler = new MouseHandler;
    return *handler;
}

// Left-button presses read so far; the panels' outside-press watchers wait here.
struct Presses {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t count = 0;
};
Presses& presses() {
    static auto* p = new Presses;
    return *p;
}

// The values used when the desktop gives none: milliseconds, points, and device pixels per point.
struct DesktopClicks {
    std::int64_t time = 400;
    double distance = 5;
    double scale = 1;
};

// The steady clock keeps a change of the wall-clock time from joining or splitting clicks.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Without XFixes, a cursor image or a cursor name the answer is no. The name lives inside the
// image, so it is compared before the image is freed.
bool cursor_is_ibeam(Display* d, bool has_xfixes) {
    if (!has_xfixes)
        return false;
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    if (!image)
        return false;
    bool ibeam = false;
    if (image->name)
        ibeam = is_ibeam_cursor_name(image->name);
    XFree(image);
    return ibeam;
}

void monitor_thread(Display* d, int xi_opcode, bool has_xfixes, DesktopClicks clicks) {
    pthread_setname_np(pthread_self(), "mouse-monitor"); // its wake-ups can be counted
    GestureTracker tracker(clicks.time, clicks.distance);
    const Window root = DefaultRootWindow(d);
    // XQueryPointer answers in device pixels; dividing by the scale gives points, so 600 at scale
    // 2 becomes 300.
    auto pointer = [&](double& x, double& y) {
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
        x = rx / clicks.scale;
        y = ry / clicks.scale;
    };
    for (;;) {
        // Xlib may already hold events it read from the socket, for example during the pointer
        // query below. Polling then would sleep on an empty socket with input waiting, so the
        // queue is asked first.
        if (!XPending(d)) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                return;
            // The connection to the X server is gone, which ends the thread.
            if (p.revents & (POLLERR | POLLHUP))
                return;
        }
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            // The data is fetched last, so an event skipped by the first two tests has nothing to
            // free.
            if (cookie->type != GenericEvent || cookie->extension != xi_opcode || !XGetEventData(d, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            // Button and type are copied out here because the raw event is gone after
            // XFreeEventData.
            const bool left = raw->detail == 1;
            const int type = cookie->evtype;
            XFreeEventData(d, cookie);
            if (!left)
                continue;
            // A raw event carries no screen position, so the server is asked where the pointer is
            // now.
            double x = 0, y = 0;
            pointer(x, y);
            MouseGesture g;
            if (type == XI_RawButtonPress) {
                g = tracker.press(x, y, now_ms());
                // A new press ends what the previous release said about the cursor.
                ibeam_at_release().store(false);
                {
                    // Counting under the mutex keeps a waiter from missing the press between its
                    // check and its sleep.
                    std::lock_guard lock(presses().m);
                    ++presses().count;
                }
                presses().cv.notify_all();
            } else if (type == XI_RawButtonRelease) {
                // The cursor is passed as a question: release() asks it only for a multi-click or
                // a drag of at least 4 points, which spares plain clicks a round trip.
                g = tracker.release(x, y, [&] { return cursor_is_ibeam(d, has_xfixes); });
                ibeam_at_release().store(g.ibeam);
            } else {
                continue;
            }
            mouse_events_read().fetch_add(1);
            // The gesture is copied into the task, and the handler is looked up when the task
            // runs, so a replaced or emptied handler takes effect for gestures already queued.
            post_to_main([g] {
                if (const MouseHandler& handler = current_handler())
                    handler(g);
            });
        }
    }
}

void start_monitor() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto read = [] {
            DesktopClicks c;
            if (GtkSettings* s = gtk_settings_get_default()) {
                gint time = 0, distance = 0;
                g_object_get(s, "gtk-double-click-time", &time, "gtk-double-click-distance", &distance, nullptr);
                if (time > 0)
                    c.time = time;
                if (distance > 0)
                    c.distance = distance;
            }
            if (GdkScreen* screen = gdk_screen_get_default())
                c.scale = std::max(1, gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)));
            return c;
        };
        // GTK may be asked only on the main thread. With no answer within 3 seconds the defaults
        // of DesktopClicks apply.
        auto clicks = post_to_main_and_wait(read, std::chrono::seconds(3));
        Display* d = XOpenDisplay(nullptr);
        if (!d) {
            std::fprintf(stderr, "mouse monitor: no X display\n");
            return;
        }
        int opcode = 0, event = 0, error = 0;
        int major = 2, minor = 2; // from 2.1 on, raw events come during grabs too (every release)
        if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
            std::fprintf(stderr, "mouse monitor: no XInput2\n");
            XCloseDisplay(d);
            return;
        }
        int fixes_event = 0, fixes_error = 0;
        const bool has_xfixes = XFixesQueryExtension(d, &fixes_event, &fixes_error);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        // Selecting on the master devices reports a click once, not again for the physical device
        // behind it.
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XFlush(d);
        kr::tasks::detach_thread(monitor_thread, d, opcode, has_xfixes, clicks ? *clicks : DesktopClicks{});
    });
}

} // namespace

void LinuxPlatform::install_mouse_monitor(MouseHandler handler) {
    post_to_main([handler = std::move(handler)]() mutable { current_handler() = std::move(handler); });
    static std::once_flag once;
    // The accessibility focus is known only from focus events: listen from now on.
    std::call_once(once, [] { kr::tasks::detach_thread([] { atspi_start(); }); });
    start_monitor();
}

// Pass the returned count back as `seen` in the next call. With `seen` 7 and two presses since, it
// returns 9 at once; after the time limit without a press it returns 7 again.
std::uint64_t LinuxPlatform::wait_left_press(std::uint64_t seen, std::chrono::milliseconds limit) {
    start_monitor();
    Presses& p = presses();
    std::unique_lock lock(p.m);
    p.cv.wait_for(lock, limit, [&] { return p.count != seen; });
    return p.count;
}

} // namespace kr
