// A window of another program with one text entry: the paste-back tests type into it. It writes the entry's
// text to the file given as the first argument after every change (write to a temporary name, then rename),
// and "ready" there once the entry has the keyboard focus. The second argument, when given, is its WM_CLASS.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_path;

void save(const char* text) {
    const std::string tmp = g_path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fputs(text, f);
        std::fclose(f);
        std::rename(tmp.c_str(), g_path.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    g_path = argv[1];
    if (argc > 2)
        g_set_prgname(argv[2]);
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "paste-target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    gtk_window_move(GTK_WINDOW(window), 700, 500);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                         save(gtk_entry_get_text(GTK_ENTRY(e)));
                     }), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         static bool once = false;
                         if (!once) {
                             once = true;
                             save("ready");
                         }
                         (void)w;
                         return FALSE;
                     }), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
