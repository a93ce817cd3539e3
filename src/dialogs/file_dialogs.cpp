/*
 * Builds GTK native file choosers and turns the user's response into a path or a list of paths.
 * Each dialog function hands run a maker, which configures the chooser, and a reader, which
 * extracts the answer. On a worker, run posts the maker to the main thread and blocks on a future
 * that on_response fulfils; on the main thread it runs the dialog in place. Makers and readers
 * therefore touch GTK on the main thread only.
 */
#include "dialogs/file_dialogs.h"

#include "base/main_thread.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace kr {
namespace fs = std::filesystem;
namespace {

using Answer = Result<std::optional<fs::path>>;

// The one chosen path of a save or folder dialog.
Answer path_of(GtkFileChooser* chooser, gint response) {
    // Cancelling is a success that holds no path, which keeps it apart from the failure below.
    if (response != GTK_RESPONSE_ACCEPT)
        return std::optional<fs::path>{};
    gchar* name = gtk_file_chooser_get_filename(chooser);
    // A choice without a local path gives a null name; its URI then goes into the error text.
    if (!name) {
        gchar* uri = gtk_file_chooser_get_uri(chooser);
        std::string text = std::string("the chosen location is not a local file: ") + (uri ? uri : "");
        g_free(uri);
        return fail(text);
    }
    fs::path path(name);
    g_free(name);
    return std::optional<fs::path>(path);
}

// Carries one worker's request through GTK's untyped callback data. It lives on the heap from run
// until on_response frees it.
template <class T>
struct Pending {
    std::promise<T> promise;
    T (*read)(GtkFileChooser*, gint);
};

template <class T>
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the ownership that run released, so the promise is freed on return. The answer is
    // read before the unref, which may destroy the chooser.
    std::unique_ptr<Pending<T>> pending(static_cast<Pending<T>*>(data));
    pending->promise.set_value(pending->read(GTK_FILE_CHOOSER(dialog), response));
    g_object_unref(dialog);
}

// Runs `make` on the main thread and waits for the dialog's answer, read by `read`, however long the user takes.
template <class T, class Make>
T run(Make make, T (*read)(GtkFileChooser*, gint)) {
    // Waiting on a future here would block the very loop that has to deliver the response, so the
    // dialog runs a nested loop.
    if (on_main_thread()) {
        GtkFileChooserNative* d = make();
        const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
        T a = read(GTK_FILE_CHOOSER(d), response);
        g_object_unref(d);
        return a;
    }
    auto pending = std::make_unique<Pending<T>>();
    pending->read = read;
    // The future must be taken before release(): once the work is posted, on_response may free the
    // Pending at any moment.
    std::future<T> answer = pending->promise.get_future();
    post_to_main([make, p = pending.release()]() mutable {
        GtkFileChooserNative* d = make();
        g_signal_connect(d, "response", G_CALLBACK(on_response<T>), p);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
    return answer.get();
}

using Paths = std::optional<std::vector<std::string>>;

Paths paths_of(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        // The string is copied before it is freed; g_slist_free afterwards releases only the list
        // cells.
        paths.emplace_back(static_cast<char*>(n->data));
        g_free(n->data);
    }
    g_slist_free(names);
    return paths;
}

} // namespace

Answer run_save_dialog(const SaveDialog& s) {
    return run<Answer>([s] {
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(g_get_application_name(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* c = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
        gtk_file_chooser_set_current_folder(c, s.folder.c_str());
        gtk_file_chooser_set_current_name(c, s.name.c_str());
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, s.filter_name.c_str());
        // This pattern keeps the extension's letter case, unlike the patterns of open_file_dialog.
        gtk_file_filter_add_pattern(filter, ("*." + s.extension).c_str());
        gtk_file_chooser_add_filter(c, filter); // takes the floating reference
        return d;
    }, path_of);
}

std::optional<fs::path> run_folder_dialog(const fs::path& start) {
    Answer a = run<Answer>([start] {
        GtkFileChooserNative* d = gtk_file_chooser_native_new(g_get_application_name(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                              nullptr, nullptr);
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
        return d;
    }, path_of);
    // A failure and a cancel both become nullopt, so the error text ends here.
    return a ? *a : std::nullopt;
}

// Only ASCII letters become a two-letter set; digits and the bytes of other characters are copied
// unchanged, so "7z" gives "*.7[zZ]".
std::string case_insensitive_pattern(const std::string& extension) {
    std::string out = "*.";
    for (char ch : extension) {
        auto u = static_cast<unsigned char>(ch);
        if (g_ascii_isalpha(u)) {
            out += '[';
            out += static_cast<char>(g_ascii_tolower(u));
            out += static_cast<char>(g_ascii_toupper(u));
            out += ']';
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> open_file_dialog(const FileFilter& filter, bool multiple) {
    return run<Paths>([filter, multiple] {
        GtkFileChooserNative* d = gtk_file_chooser_native_new(g_get_application_name(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                              nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        // Restricting the choice to local files is what lets paths_of expect a file name for each
        // entry.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions)
            gtk_file_filter_add_pattern(f, case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, f); // takes the floating reference
        return d;
    }, paths_of);
}

} // namespace kr
