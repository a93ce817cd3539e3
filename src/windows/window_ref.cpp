/*
 * Holds a GTK window by reference count and tells whether it still exists by looking for its
 * pointer in GTK's toplevel list.
 */
#include "windows/window_ref.h"

#include "base/main_thread.h"

#include <gtk/gtk.h>

namespace kr {

WindowRef::WindowRef(GtkWindow* window) : m_window(window) {
    if (m_window)
        g_object_ref(m_window);
}

WindowRef::WindowRef(const WindowRef& other) : WindowRef(other.m_window) {}

WindowRef::~WindowRef() {
    if (!m_window)
        return;
    // Copied to a local, because the posted step may run after this WindowRef is gone.
    GtkWindow* w = m_window;
    post_to_main([w] { g_object_unref(w); }); // inline on the main thread
}

bool WindowRef::alive() const {
    return window_alive(m_window);
}

bool window_alive(GtkWindow* window) {
    if (!window)
        return false;
    GList* all = gtk_window_list_toplevels();
    bool found = g_list_find(all, window) != nullptr;
    // Frees only the list; the windows in it are not ours.
    g_list_free(all);
    return found;
}

} // namespace kr
