// Window, panel and cursor operations of the platform. GTK is touched on the main thread only: operations
// called elsewhere post their work there (and return without waiting, except the frame setter). A step that
// runs later holds its window through a WindowRef, so a window destroyed meanwhile is skipped, never touched.
#include "base/main_thread.h"
#include "platform/host/web_host.h"
#include "platform/linux/linux_platform.h"
#include "windows/panels.h"
#include "windows/window_ref.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kr {
namespace {

constexpr auto kFrameWait = std::chrono::seconds(2);

// Shows a panel and raises it without giving it the focus (panels are mapped with focus-on-map off).
void order_front(GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
        gdk_window_raise(gdk);
}

void show_step(GtkWindow* w, std::string_view label, bool make_key) {
    auto kind = panel_kind_of(w, label);
    if (!kind) {
        gtk_widget_show(GTK_WIDGET(w));
        return;
    }
    order_front(w);
    // A float panel refuses the focus, whatever the caller asks.
    if (make_key && panel_traits(*kind).takes_focus)
        gtk_window_present(w);
}

// Moves and sizes the window by its top-left corner, in logical points (rounded: truncation would move a
// window at -0.7 to 0).
void apply_window_frame(GtkWindow* w, Rect frame) {
    gtk_window_move(w, int(std::lround(frame.x)), int(std::lround(frame.y)));
    gtk_window_resize(w, std::max(1, int(std::lround(frame.w))), std::max(1, int(std::lround(frame.h))));
}

} // namespace

void LinuxPlatform::activate_app() {} // an X11 program is activated through its windows (present)

void LinuxPlatform::convert_to_panel(HostWindow& window, PanelKind kind) {
    GtkWindow* w = window.gtk_window();
    if (!w)
        return;
    // The window manager reads the window type and the input hint when it maps a window: a window that is
    // already shown is mapped again with its new hints.
    bool shown = gtk_widget_get_mapped(GTK_WIDGET(w));
    if (shown)
        gtk_widget_hide(GTK_WIDGET(w));
    apply_panel_hints(w, window.label(), kind);
    if (shown)
        order_front(w);
}

PResult<void> LinuxPlatform::show_window_or_panel(HostWindow& window, bool make_key) {
    WindowRef ref(window.gtk_window());
    post_to_main([ref, label = window.label(), make_key] {
        if (ref.alive())
            show_step(ref.get(), label, make_key);
    });
    return {};
}

PResult<void> LinuxPlatform::set_window_frame(HostWindow& window, Rect frame) {
    if (!window.gtk_window())
        return fail(PlatformError::failed("the window handle kind is not supported"));
    WindowRef ref(window.gtk_window());
    auto done = post_to_main_and_wait(
        [ref, frame] {
            if (ref.alive())
                apply_window_frame(ref.get(), frame);
        },
        kFrameWait);
    if (!done)
        return fail(PlatformError::failed(done.error()));
    return {};
}

PResult<void> LinuxPlatform::show_window_at(HostWindow& window, Point logical) {
    WindowRef ref(window.gtk_window());
    post_to_main([ref, label = window.label(), logical] {
        if (!ref.alive())
            return;
        gtk_window_move(ref.get(), int(logical.x), int(logical.y));
        show_step(ref.get(), label, false);
        // A window hidden a moment ago may still be released by the window manager, which puts it back where it
        // was; the move of a mapped window is a request the manager handles after that.
        gtk_window_move(ref.get(), int(logical.x), int(logical.y));
    });
    return {};
}

void LinuxPlatform::hide_window_or_panel(HostWindow& window) {
    WindowRef ref(window.gtk_window());
    post_to_main([ref] {
        if (ref.alive())
            gtk_widget_hide(GTK_WIDGET(ref.get()));
    });
}

void LinuxPlatform::destroy_window_or_panel(HostWindow& window) {
    WindowRef ref(window.gtk_window());
    post_to_main([ref, label = window.label()] {
        // The registry's window of that label if it still exists, else the one passed in.
        GtkWindow* recorded = forget_panel(label);
        GtkWindow* target = recorded ? recorded : (ref.alive() ? ref.get() : nullptr);
        if (target)
            gtk_widget_destroy(GTK_WIDGET(target)); // the host forgets it in its destroy handler
        if (recorded)
            g_object_unref(recorded);
    });
}

Point LinuxPlatform::cursor_location() {
    auto read = [] {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return Point{};
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y); // logical points
        return Point{x, y};
    };
    auto p = post_to_main_and_wait(read, std::chrono::seconds(2));
    return p ? *p : Point{};
}

} // namespace kr
