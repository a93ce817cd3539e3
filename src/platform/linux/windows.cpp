// Window and cursor operations of the platform. All window work happens on the main thread.
#include "base/main_thread.h"
#include "platform/host/web_host.h"
#include "platform/linux/linux_platform.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kr {

void LinuxPlatform::activate_app() {} // a GTK program is activated through its windows (present)

void LinuxPlatform::convert_to_panel(HostWindow& window, PanelKind) {
    GtkWindow* w = window.gtk_window();
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
}

PResult<void> LinuxPlatform::show_window_or_panel(HostWindow& window, bool make_key) {
    GtkWindow* w = window.gtk_window();
    gtk_widget_show(GTK_WIDGET(w));
    if (make_key) gtk_window_present(w);
    return {};
}

PResult<void> LinuxPlatform::set_window_frame(HostWindow& window, Rect frame) {
    GtkWindow* w = window.gtk_window();
    auto done = post_to_main_and_wait(
        [w, frame] {
            gtk_window_move(w, static_cast<int>(frame.x), static_cast<int>(frame.y));
            gtk_window_resize(w, std::max(1, static_cast<int>(frame.w)), std::max(1, static_cast<int>(frame.h)));
        },
        std::chrono::seconds(2));
    if (!done) return fail(PlatformError::failed(done.error()));
    return {};
}

PResult<void> LinuxPlatform::show_window_at(HostWindow& window, Point logical) {
    GtkWindow* w = window.gtk_window();
    gtk_window_move(w, static_cast<int>(logical.x), static_cast<int>(logical.y));
    gtk_widget_show(GTK_WIDGET(w));
    return {};
}

void LinuxPlatform::hide_window_or_panel(HostWindow& window) { gtk_widget_hide(GTK_WIDGET(window.gtk_window())); }

void LinuxPlatform::destroy_window_or_panel(HostWindow& window) { gtk_widget_destroy(GTK_WIDGET(window.gtk_window())); }

Point LinuxPlatform::cursor_location() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return {double(x), double(y)};
}

} // namespace kr
