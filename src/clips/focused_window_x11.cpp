// Showing a key panel with the keyboard focus (the clipboard-history popup). Before the focus moves, the
// window that was active is remembered: paste back returns to it.
#include "base/main_thread.h"
#include "clips/key_strokes.h"
#include "platform/host/web_host.h"
#include "platform/linux/linux_platform.h"
#include "windows/panels.h"
#include "windows/window_ref.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>

namespace kr {
namespace {

std::uint32_t xid_of(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk && GDK_IS_X11_WINDOW(gdk) ? std::uint32_t(gdk_x11_window_get_xid(gdk)) : 0;
}

// The press's own time, however long ago, so the window manager grants the focus as for that key (unless the
// user has acted elsewhere since); without a press, the server's time now.
guint32 focus_time(GdkWindow* gdk, std::uint32_t press_time) {
    if (press_time != 0)
        return press_time;
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
}

} // namespace

PResult<void> LinuxPlatform::show_focused_window_at(HostWindow& window, Point logical, std::uint32_t press_time) {
    WindowRef ref(window.gtk_window());
    if (!ref.get())
        return fail(PlatformError::failed("the window handle kind is not supported"));
    auto moved = post_to_main_and_wait(
        [ref, logical] {
            if (ref.alive())
                gtk_window_move(ref.get(), int(std::lround(logical.x)), int(std::lround(logical.y)));
        },
        std::chrono::seconds(2));
    if (!moved)
        return fail(PlatformError::failed(moved.error()));
    // The window in front now is where a paste goes later (unless it is this very window).
    const std::uint32_t front = active_window();
    post_to_main([ref, label = window.label(), front, press_time] {
        if (!ref.alive())
            return;
        GtkWindow* w = ref.get();
        if (front != 0 && front != xid_of(w))
            remember_paste_target(front);
        else if (front == 0)
            remember_paste_target(0);
        gtk_widget_show(GTK_WIDGET(w));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (gdk)
            gdk_window_raise(gdk);
        if (panel_kind_of(w, label) && !panel_traits(*panel_kind_of(w, label)).takes_focus)
            return; // a float panel never takes the focus
        gtk_window_present_with_time(w, focus_time(gdk, press_time));
    });
    return {};
}

} // namespace kr
