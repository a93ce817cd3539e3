#include "windows/kept_picture.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kr {
namespace {

gboolean drop_picture(GtkWidget* widget, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(drop_picture), nullptr);
    if (GdkWindow* gw = gtk_widget_get_window(widget); gw && GDK_IS_X11_WINDOW(gw))
        XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), None); // as GDK makes its windows
    return FALSE;
}

} // namespace

void keep_picture_while_hidden(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw || !GDK_IS_X11_WINDOW(gw) || !gtk_widget_get_mapped(widget))
        return;
    Display* display = GDK_WINDOW_XDISPLAY(gw);
    const ::Window xid = GDK_WINDOW_XID(gw);
    const int scale = gdk_window_get_scale_factor(gw);
    const int width = gdk_window_get_width(gw) * scale, height = gdk_window_get_height(gw) * scale;
    XWindowAttributes a;
    if (width <= 0 || height <= 0 || !XGetWindowAttributes(display, xid, &a))
        return;
    // Drawn by the widgets themselves, not copied from the screen: a window over ours would be in a copy.
    const Pixmap pixmap = XCreatePixmap(display, xid, unsigned(width), unsigned(height), unsigned(a.depth));
    cairo_surface_t* surface = cairo_xlib_surface_create(display, pixmap, a.visual, width, height);
    cairo_surface_set_device_scale(surface, scale, scale);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    XSetWindowBackgroundPixmap(display, xid, pixmap);
    // The server keeps the pixmap while it is the background, and frees it when it no longer is.
    XFreePixmap(display, pixmap);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(drop_picture), nullptr);
    g_signal_connect_after(widget, "draw", G_CALLBACK(drop_picture), nullptr);
}

} // namespace kr
