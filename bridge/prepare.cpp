#include "prepare.h"

#include "packages.h"
#include "translate.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace cvb {
namespace {

using nlohmann::json;

// What the calling thread waits for. Written on the main thread before the signal, read after it.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    std::optional<std::string> code{"userCancelled"};

    void signal(std::optional<std::string> c) {
        std::lock_guard lock(mutex);
        code = std::move(c);
        signalled = true;
        cv.notify_all();
    }
};

struct Window {
    std::shared_ptr<Waiter> waiter;
    GtkWidget* widget = nullptr; // none on a host without a display
    bool finished = false;       // main thread only
    std::atomic<bool> abandoned{false};
};

std::shared_ptr<Window> g_open; // the one open download window; main thread only

// Ends the window's wait once: the first of the preparation's answer and the close button wins.
void finish(const std::shared_ptr<Window>& win, std::optional<std::string> code) {
    if (win->finished)
        return;
    win->finished = true;
    win->abandoned = true;
    if (g_open == win)
        g_open.reset();
    if (win->widget) {
        GtkWidget* w = std::exchange(win->widget, nullptr);
        gtk_widget_hide(w); // hidden first, so no close is reported for it
        gtk_widget_destroy(w);
    }
    win->waiter->signal(std::move(code));
}

struct Finish {
    std::shared_ptr<Window> win;
    std::optional<std::string> code;
};

// Always later on the main loop, never inline.
void done(std::shared_ptr<Window> win, std::optional<std::string> code) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<Finish*>(data);
            finish(f->win, std::move(f->code));
            return G_SOURCE_REMOVE;
        },
        new Finish{std::move(win), std::move(code)}, [](gpointer data) { delete static_cast<Finish*>(data); });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    done(*static_cast<std::shared_ptr<Window>*>(data), std::string("userCancelled"));
    return TRUE; // finish hides and destroys it
}

GtkWidget* build_window(const std::shared_ptr<Window>& win, const std::string& title, const std::string& message) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG); // closable, no minimise
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, 360, 120);
    gtk_widget_set_size_request(w, 360, 120);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 20);
    gtk_widget_set_margin_end(box, 20);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 20);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    GtkWidget* label = gtk_label_new(message.c_str());
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Lines as wide as the inset allows (360 less 2 × 20), in 13 logical pixels like the window's own size.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_size_request(label, 320, -1);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(13 * PANGO_SCALE));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
    pango_attr_list_unref(attrs);
    gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    // The content is framed to the window: a long message is cut at the bottom instead of growing the window
    // past 360 × 120, which GTK would otherwise do to fit the label's lines.
    GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(frame), box);
    if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(frame)); GTK_IS_VIEWPORT(viewport))
        gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(w), frame);

    g_signal_connect_data(w, "delete-event", G_CALLBACK(on_delete), new std::shared_ptr<Window>(win),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Window>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(w);
    gtk_window_present(window);
    return w;
}

struct Start {
    std::shared_ptr<Waiter> waiter;
    std::string from, to, title, message;
};

// On the main loop: one window at a time; the preparation itself runs on a thread of its own.
gboolean start(gpointer data) {
    auto* s = static_cast<Start*>(data);
    if (g_open) {
        if (g_open->widget)
            gtk_window_present(GTK_WINDOW(g_open->widget));
        s->waiter->signal(std::string("busy"));
        return G_SOURCE_REMOVE;
    }
    auto win = std::make_shared<Window>();
    win->waiter = s->waiter;
    g_open = win;
    if (gdk_display_get_default())
        win->widget = build_window(win, s->title, s->message);
    try {
        std::thread([win, from = s->from, to = s->to] { done(win, prepare_pair(from, to, &win->abandoned)); })
            .detach();
    } catch (...) {
        finish(win, std::string("failed"));
    }
    return G_SOURCE_REMOVE;
}

} // namespace

std::optional<std::string> prepare_pair(const std::string& from, const std::string& to,
                                        const std::atomic<bool>* abandoned) {
    if (translate_status(from, to) == 2)
        return std::nullopt;
    const auto package = package_for(from, to);
    if (!package || !package_installable(*package))
        return missing_pair_code(from, to);
    std::string code = install_package(*package, abandoned);
    if (!code.empty())
        return code;
    // The package put its mode files in place: the pair is ready only if they are found now.
    if (translate_status(from, to) == 2)
        return std::nullopt;
    return std::string("failed");
}

json prepare_with_window(const std::string& from, const std::string& to, const std::string& title,
                         const std::string& message) {
    if (on_main_thread() || g_main_context_is_owner(g_main_context_default()))
        return {{"ok", false}, {"code", "failed"}, {"detail", "called on main thread"}};
    auto waiter = std::make_shared<Waiter>();
    g_idle_add_full(G_PRIORITY_DEFAULT, start, new Start{waiter, from, to, title, message},
                    [](gpointer data) { delete static_cast<Start*>(data); });
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->signalled; });
    if (waiter->code)
        return {{"ok", false}, {"code", *waiter->code}};
    return {{"ok", true}};
}

} // namespace cvb
