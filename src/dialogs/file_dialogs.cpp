#include "dialogs/file_dialogs.h"

#include "base/main_thread.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace kr {
namespace fs = std::filesystem;
namespace {

using Answer = Result<std::optional<fs::path>>;

struct Pending {
    std::promise<Answer> promise;
};

Answer answer_of(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return std::optional<fs::path>{};
    gchar* name = gtk_file_chooser_get_filename(chooser);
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

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    pending->promise.set_value(answer_of(GTK_FILE_CHOOSER(dialog), response));
    g_object_unref(dialog);
}

// Runs `make` on the main thread and waits for the dialog's answer, however long the user takes.
template <class Make> Answer run(Make make) {
    if (on_main_thread()) {
        GtkFileChooserNative* d = make();
        const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
        Answer a = answer_of(GTK_FILE_CHOOSER(d), response);
        g_object_unref(d);
        return a;
    }
    auto pending = std::make_unique<Pending>();
    std::future<Answer> answer = pending->promise.get_future();
    post_to_main([make, p = pending.release()]() mutable {
        GtkFileChooserNative* d = make();
        g_signal_connect(d, "response", G_CALLBACK(on_response), p);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
    return answer.get();
}

} // namespace

Answer run_save_dialog(const SaveDialog& s) {
    return run([s] {
        GtkFileChooserNative* d =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* c = GTK_FILE_CHOOSER(d);
        gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
        gtk_file_chooser_set_current_folder(c, s.folder.c_str());
        gtk_file_chooser_set_current_name(c, s.name.c_str());
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, s.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, ("*." + s.extension).c_str());
        gtk_file_chooser_add_filter(c, filter); // takes the floating reference
        return d;
    });
}

std::optional<fs::path> run_folder_dialog(const fs::path& start) {
    Answer a = run([start] {
        GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                              nullptr, nullptr);
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
        return d;
    });
    return a ? *a : std::nullopt;
}

} // namespace kr
