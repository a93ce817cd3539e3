/*
 * Asks the user for one or more files and returns their local paths. make_dialog configures the
 * chooser and chosen reads it after the response, both on the main thread. A worker allocates a
 * Waiting, posts the dialog and blocks on the future until on_response fills the promise and
 * releases the dialog and the Waiting.
 */
#include "dialogs/open_file_dialog.h"

#include "base/main_thread.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace kr {
namespace {

using Answer = std::optional<std::vector<std::string>>;

// The caller owns the returned reference: GTK does not keep a native dialog alive by itself, so it
// is released only after the answer has been read.
GtkFileChooserNative* make_dialog(const FileFilter& filter, bool multiple) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions)
        gtk_file_filter_add_pattern(f, case_insensitive_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, f); // takes the floating reference
    return dialog;
}

Answer chosen(GtkFileChooserNative* dialog, int response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) {
        paths.emplace_back(static_cast<char*>(n->data));
        g_free(n->data);
    }
    g_slist_free(names);
    return paths;
}

// Lives on the heap because the posted lambda returns as soon as the dialog is shown, long before
// there is an answer.
struct Waiting {
    std::promise<Answer> promise;
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    // chosen still needs the dialog, so it runs before the unref. The worker holds only the
    // future, whose shared state outlives the deleted promise.
    waiting->promise.set_value(chosen(GTK_FILE_CHOOSER_NATIVE(dialog), response));
    delete waiting;
    g_object_unref(dialog);
}

} // namespace

std::string case_insensitive_pattern(const std::string& extension) {
    std::string out = "*.";
    for (char c : extension) {
        auto u = static_cast<unsigned char>(c);
        // Letters turn into sets, so "webm" gives "*.[wW][eE][bB][mM]".
        if (g_ascii_isalpha(u)) {
            out += '[';
            out += static_cast<char>(g_ascii_tolower(u));
            out += static_cast<char>(g_ascii_toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> open_file_dialog(const FileFilter& filter, bool multiple) {
    // The main thread cannot wait on the future, since it must itself process the response;
    // gtk_native_dialog_run keeps events flowing meanwhile.
    if (on_main_thread()) {
        GtkFileChooserNative* dialog = make_dialog(filter, multiple);
        int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        Answer a = chosen(dialog, response);
        g_object_unref(dialog);
        return a;
    }
    auto* waiting = new Waiting;
    // Taken before posting, because on_response may already have deleted waiting when post_to_main
    // returns.
    auto answer = waiting->promise.get_future();
    post_to_main([waiting, filter, multiple] {
        GtkFileChooserNative* dialog = make_dialog(filter, multiple);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), waiting);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // No limit: the user decides how long the dialog stays.
    return answer.get();
}

} // namespace kr
