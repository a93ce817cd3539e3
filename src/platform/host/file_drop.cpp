#include "platform/host/file_drop.h"

#include "base/json.h"
#include "platform/host/webkit_host.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace kr {
namespace {

struct DropSite {
    WebKitHost* host = nullptr;
    HostWindow* window = nullptr;
    std::string label;
    bool inside = false;   // an enter has been sent for the drag under way
    bool dropping = false; // the data asked for is the drop's
    guint leave_source = 0;
};

GdkAtom uri_list() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// A drag of files from another program, onto a page that listens for drops.
bool ours(DropSite* s, GtkWidget* widget, GdkDragContext* context) {
    if (!s->window->listens("kr://drag-drop") || gtk_drag_get_source_widget(context))
        return false;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list())
            return true;
    (void)widget;
    return false;
}

Json position(gint x, gint y) {
    return Json{{"x", x}, {"y", y}};
}

void send(DropSite* s, const char* name, Json payload) {
    // A file name need not be UTF-8: such bytes are written as U+FFFD rather than failing the event.
    s->host->emit_to(s->label, name, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* s = static_cast<DropSite*>(data);
    if (!ours(s, widget, context))
        return FALSE;
    if (s->leave_source) { // a leave followed at once by a new motion: still the same drag
        g_source_remove(s->leave_source);
        s->leave_source = 0;
    }
    if (!s->inside) {
        s->inside = true;
        s->dropping = false;
        gtk_drag_get_data(widget, context, uri_list(), time); // the enter carries the paths
    }
    send(s, "kr://drag-over", Json{{"position", position(x, y)}});
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* s = static_cast<DropSite*>(data);
    if (!ours(s, widget, context))
        return FALSE;
    if (s->leave_source) { // GTK sends a leave just before the drop
        g_source_remove(s->leave_source);
        s->leave_source = 0;
    }
    s->dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

gboolean send_leave(gpointer data) {
    auto* s = static_cast<DropSite*>(data);
    s->leave_source = 0;
    s->inside = false;
    send(s, "kr://drag-leave", nullptr);
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* s = static_cast<DropSite*>(data);
    if (!s->inside || !ours(s, widget, context))
        return;
    // Held back a moment: a drop comes right after a leave and then no leave is sent.
    if (!s->leave_source)
        s->leave_source = g_timeout_add(50, send_leave, s);
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
             guint time, gpointer data) {
    auto* s = static_cast<DropSite*>(data);
    if (!ours(s, widget, context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    Json paths = Json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            // Local files only: another host's file: URI or any other scheme has no path here.
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                gchar* text = g_filename_display_name(file);
                paths.push_back(std::string(text));
                g_free(text);
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    if (s->dropping) {
        s->dropping = false;
        s->inside = false;
        send(s, "kr://drag-drop", Json{{"paths", paths}, {"position", position(x, y)}});
        gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
        send(s, "kr://drag-enter", Json{{"paths", paths}, {"position", position(x, y)}});
    }
}

void free_site(gpointer data) {
    auto* s = static_cast<DropSite*>(data);
    if (s->leave_source)
        g_source_remove(s->leave_source);
    delete s;
}

} // namespace

void remove_file_drop(HostWindow& window) {
    GObject* view = G_OBJECT(window.web_view());
    if (gpointer site = g_object_get_data(view, "kr-file-drop")) {
        g_signal_handlers_disconnect_by_data(view, site);
        g_object_set_data(view, "kr-file-drop", nullptr); // frees the site
    }
}

void install_file_drop(WebKitHost& host, HostWindow& window) {
    GtkWidget* view = GTK_WIDGET(window.web_view());
    auto* site = new DropSite{&host, &window, window.label()};
    g_object_set_data_full(G_OBJECT(view), "kr-file-drop", site, free_site);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), site);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), site);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), site);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), site);
}

} // namespace kr
