// Another program for the selection tests.
//   selection_fixture STATE_FILE text      an entry, a text view and a password entry, accessible
//   selection_fixture STATE_FILE terminal  a terminal's WM_CLASS (XTerm); counts the keys it receives
//   selection_fixture STATE_FILE copier    a widget that copies "copied words" on Ctrl+C, without owning
//                                         PRIMARY or exposing any text
//   selection_fixture STATE_FILE empty-copier / web-copier
//                                         the copier as a browser copies: the words and its custom data,
//                                         marked as copied from an empty selection or not
// The state file is rewritten (temporary name, then rename) after every change as "key=value" lines:
// focus, entry selection start/end, password text, keys and copies.
// Commands on standard input, one per line: "select-entry A B", "focus-password", "select-password",
// "focus-view", "select-view A B", "focus-entry", "slow-caret" (the entry then takes half a second
// over each change of its selection, as a busy program does), "own-primary PATH" (PRIMARY becomes the file's
// bytes as UTF8_STRING, whatever they are), "copy-from PATH" (the copier's Ctrl+C copies the file's text
// instead), "quit".
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::string g_path;
std::string g_focus = "none";
int g_keys = 0, g_copies = 0;
int out_primary = -1; // bytes put on PRIMARY by own-primary
std::string g_copy_text = "copied words";
int g_copy_size = -1; // bytes the copier copies after copy-from
bool g_slow_caret = false;
GtkWidget *g_entry, *g_view, *g_password, *g_copier;

void save() {
    std::ostringstream out;
    out << "focus=" << g_focus << "\n";
    if (g_entry) {
        int a = 0, b = 0;
        gtk_editable_get_selection_bounds(GTK_EDITABLE(g_entry), &a, &b);
        out << "entry=" << a << "," << b << "\n";
        out << "caret=" << gtk_editable_get_position(GTK_EDITABLE(g_entry)) << "\n";
    }
    if (g_view) {
        GtkTextIter s, e;
        GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
        gtk_text_buffer_get_selection_bounds(buf, &s, &e);
        out << "view=" << gtk_text_iter_get_offset(&s) << "," << gtk_text_iter_get_offset(&e) << "\n";
    }
    if (g_password) {
        GtkAllocation a;
        gtk_widget_get_allocation(g_password, &a);
        out << "password_y=" << a.y + a.height / 2 << "\n";
    }
    out << "keys=" << g_keys << "\ncopies=" << g_copies << "\n";
    out << "primary=" << out_primary << "\n";
    out << "copy=" << g_copy_size << "\n";
    const std::string tmp = g_path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        const std::string s = out.str();
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), g_path.c_str());
    }
}

// A browser's copy: UTF8_STRING and its custom data, UTF-16LE JSON saying whether the selection was empty.
void copy_as_browser(bool empty_selection) {
    static const GtkTargetEntry targets[] = {{const_cast<char*>("UTF8_STRING"), 0, 0},
                                             {const_cast<char*>("chromium/x-web-custom-data"), 0, 1}};
    auto get = +[](GtkClipboard*, GtkSelectionData* data, guint info, gpointer empty) {
        if (info == 0) {
            gtk_selection_data_set_text(data, "copied words", -1);
            return;
        }
        const std::string json = std::string("{\"isFromEmptySelection\":") + (empty ? "true" : "false") + "}";
        std::string utf16;
        for (char c : json) {
            utf16.push_back(c);
            utf16.push_back('\0');
        }
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(utf16.data()), int(utf16.size()));
    };
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 2, get, nullptr,
                                GINT_TO_POINTER(empty_selection));
}

void focus_name(GtkWidget* w, const char* name) {
    g_signal_connect_data(w, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                              g_focus = static_cast<const char*>(n);
                              save();
                              return FALSE;
                          }), const_cast<char*>(name), nullptr, GConnectFlags(0));
}

gboolean on_command(GIOChannel* ch, GIOCondition, gpointer) {
    gchar* line = nullptr;
    if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    std::istringstream in(line);
    g_free(line);
    std::string cmd;
    int a = 0, b = 0;
    in >> cmd >> a >> b;
    if (cmd == "select-entry" && g_entry) {
        gtk_widget_grab_focus(g_entry);
        gtk_editable_select_region(GTK_EDITABLE(g_entry), a, b);
    } else if (cmd == "focus-entry" && g_entry) {
        gtk_widget_grab_focus(g_entry);
    } else if (cmd == "focus-password" && g_password) {
        gtk_widget_grab_focus(g_password);
    } else if (cmd == "select-password" && g_password) {
        gtk_widget_grab_focus(g_password);
        gtk_editable_select_region(GTK_EDITABLE(g_password), 0, -1);
    } else if ((cmd == "select-view" || cmd == "focus-view") && g_view) {
        gtk_widget_grab_focus(g_view);
        if (cmd == "select-view") {
            GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view));
            GtkTextIter s, e;
            gtk_text_buffer_get_iter_at_offset(buf, &s, a);
            gtk_text_buffer_get_iter_at_offset(buf, &e, b);
            gtk_text_buffer_select_range(buf, &s, &e);
        }
    } else if (cmd == "own-primary") {
        std::string path;
        std::istringstream(in.str()) >> cmd >> path;
        static std::string bytes;
        gchar* data = nullptr;
        gsize len = 0;
        if (g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
            bytes.assign(data, len);
            g_free(data);
            static const GtkTargetEntry target{const_cast<char*>("UTF8_STRING"), 0, 0};
            gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_PRIMARY), &target, 1,
                                        +[](GtkClipboard*, GtkSelectionData* sel, guint, gpointer) {
                                            gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                                                                   reinterpret_cast<const guchar*>(bytes.data()),
                                                                   int(bytes.size()));
                                        },
                                        nullptr, nullptr);
            out_primary = int(bytes.size());
        }
    } else if (cmd == "copy-from") {
        std::string path;
        std::istringstream(in.str()) >> cmd >> path;
        gchar* data = nullptr;
        gsize len = 0;
        if (g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
            g_copy_text.assign(data, len);
            g_free(data);
            g_copy_size = int(len);
        }
    } else if (cmd == "slow-caret") {
        g_slow_caret = true;
    } else if (cmd == "quit") {
        gtk_main_quit();
    }
    save();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    g_path = argv[1];
    const std::string mode = argv[2];
    if (mode == "terminal") {
        g_set_prgname("xterm");
        gdk_set_program_class("XTerm");
    } else {
        g_set_prgname("selection-fixture");
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ("selection-" + mode).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 300);
    gtk_window_move(GTK_WINDOW(window), 300, 300);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_add(GTK_CONTAINER(window), box);
    if (mode == "text") {
        g_entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(g_entry), "alpha beta gamma");
        g_view = gtk_text_view_new();
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view)), "first line of the view\nsecond", -1);
        gtk_widget_set_size_request(g_view, 560, 120);
        g_password = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
        gtk_entry_set_text(GTK_ENTRY(g_password), "hunter2secret");
        gtk_box_pack_start(GTK_BOX(box), g_entry, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), g_view, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
        focus_name(g_entry, "entry");
        focus_name(g_view, "view");
        focus_name(g_password, "password");
        for (GtkWidget* w : {g_entry, g_password})
            g_signal_connect(w, "notify::selection-bound", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                                 if (g_slow_caret)
                                     g_usleep(500 * 1000);
                                 save();
                             }), nullptr);
        g_signal_connect(g_entry, "notify::cursor-position", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                             save(); // a triple click moves only the caret end of the selection
                         }), nullptr);
        // Keys sent to the window, counted before any widget handles them.
        g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             ++g_keys;
                             save();
                             return FALSE;
                         }), nullptr);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_view)), "mark-set",
                         G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter*, GtkTextMark*, gpointer) { save(); }), nullptr);
    } else {
        // A plain focusable area: keys are counted; the copier copies on Ctrl+C.
        g_copier = gtk_drawing_area_new();
        gtk_widget_set_can_focus(g_copier, TRUE);
        gtk_widget_set_size_request(g_copier, 560, 260);
        gtk_widget_add_events(g_copier, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK);
        gtk_box_pack_start(GTK_BOX(box), g_copier, TRUE, TRUE, 0);
        focus_name(g_copier, mode == "terminal" ? "terminal" : "copier");
        static const int browser = mode == "empty-copier" ? 1 : mode == "web-copier" ? 2 : 0;
        g_signal_connect(g_copier, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_widget_grab_focus(w);
                             return TRUE;
                         }), nullptr);
        const bool copier = mode != "terminal";
        g_signal_connect(g_copier, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer copy) -> gboolean {
                             if (GPOINTER_TO_INT(copy) && (e->state & GDK_CONTROL_MASK) &&
                                 (e->keyval == GDK_KEY_c || e->keyval == GDK_KEY_C)) {
                                 if (browser)
                                     copy_as_browser(browser == 1);
                                 else
                                     gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), g_copy_text.data(),
                                                            int(g_copy_text.size()));
                                 ++g_copies;
                             }
                             ++g_keys; // every key, modifiers included
                             save();
                             return TRUE;
                         }), GINT_TO_POINTER(copier));
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_command, nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    if (g_copier)
        gtk_widget_grab_focus(g_copier);
    save();
    gtk_main();
    return 0;
}
