#include "shortcuts/keyboard_grab.h"

#include <gtk/gtk.h>

namespace kr {
namespace {

GtkWidget* g_holder = nullptr; // the window holding the grab, weakly

void forget_holder() {
    if (g_holder) g_object_remove_weak_pointer(G_OBJECT(g_holder), reinterpret_cast<gpointer*>(&g_holder));
    g_holder = nullptr;
}

} // namespace

bool grab_keyboard_for(GtkWindow* window) {
    release_keyboard_grab();
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk || !gdk_window_is_viewable(gdk)) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    // Owner events: keys still go to the focused widget of our own window, the page.
    if (gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) !=
        GDK_GRAB_SUCCESS)
        return false;
    g_holder = GTK_WIDGET(window);
    // A destroyed window loses the grab with it (the server ends a grab whose window goes away).
    g_object_add_weak_pointer(G_OBJECT(g_holder), reinterpret_cast<gpointer*>(&g_holder));
    return true;
}

void release_keyboard_grab() {
    if (!g_holder) return;
    if (GdkWindow* gdk = gtk_widget_get_window(g_holder))
        gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    forget_holder();
}

bool keyboard_grabbed() { return g_holder != nullptr; }

} // namespace kr
