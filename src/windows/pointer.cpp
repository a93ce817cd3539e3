/*
 * Decides whether the pointer is over a window by comparing the cursor in logical points with the
 * window's outer frame. GTK is read in steps posted to the main thread, each waited for at most
 * two seconds, and the frame travels in pixels together with its scale.
 */
#include "windows/pointer.h"

#include "base/main_thread.h"
#include "platform/host/web_host.h"

#include <gtk/gtk.h>

#include <chrono>
#include <string>

namespace kr {

// With x = 200, width = 800 and scale = 2 the frame spans 100 to 500 points, and a cursor at
// exactly 500 is inside. Testing the scale first also avoids a division by zero.
bool cursor_in_frame(Point cursor, const std::optional<WindowFrame>& frame) {
    if (!frame || frame->scale <= 0)
        return true;
    const double left = frame->x / frame->scale;
    const double top = frame->y / frame->scale;
    const double right = left + frame->width / frame->scale;
    const double bottom = top + frame->height / frame->scale;
    return left <= cursor.x && cursor.x <= right && top <= cursor.y && cursor.y <= bottom;
}

std::optional<WindowFrame> window_frame(WebHost& host, std::string_view label) {
    auto read = [&host, name = std::string(label)]() -> std::optional<WindowFrame> {
        HostWindow* w = host.find(name);
        if (!w || !w->gtk_window())
            return std::nullopt;
        GtkWindow* gw = w->gtk_window();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
        if (!gdk)
            return std::nullopt;
        // The frame as the window manager placed it, in GDK's logical units; reported in pixels like the
        // window system's own queries.
        GdkRectangle r{};
        gdk_window_get_frame_extents(gdk, &r);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
        return WindowFrame{double(r.x) * scale, double(r.y) * scale, double(r.width) * scale,
                           double(r.height) * scale, double(scale)};
    };
    auto frame = post_to_main_and_wait(read, std::chrono::seconds(2));
    // Two layers: the outer one is empty when the wait failed, the inner one when the window has
    // no frame to report.
    return frame ? *frame : std::nullopt;
}

bool window_visible(WebHost& host, std::string_view label) {
    auto read = [&host, name = std::string(label)] {
        HostWindow* w = host.find(name);
        return w && w->gtk_window() && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()));
    };
    auto visible = post_to_main_and_wait(read, std::chrono::seconds(2));
    return visible && *visible;
}

// A label without a window gives no frame and so answers true; ask window_visible when that
// difference matters.
bool cursor_in_window(Platform& platform, WebHost& host, std::string_view label) {
    return cursor_in_frame(platform.cursor_location(), window_frame(host, label));
}

} // namespace kr
