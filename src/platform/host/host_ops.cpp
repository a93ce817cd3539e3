// The window host's own operations that pages may call (checked against the permission set): the app's
// version, event subscriptions, the window's position and scale, moving by drag regions, context menus.
#include "platform/host/webkit_host.h"


#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kr {
namespace {

// Aliases: drag-and-drop subscriptions are event subscriptions.
std::string acl_key(const std::string& op) { return op == "webview|drag_drop" ? "event|listen" : op; }

struct MenuChoice {
    Responder responder;
    bool answered = false;
    void answer(const std::string& json_text) {
        if (answered) return;
        answered = true;
        responder.resolve_text(json_text);
    }
};
using ChoicePtr = std::shared_ptr<MenuChoice>;

struct ItemData {
    std::string id_json;
    ChoicePtr choice;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    d->choice->answer(d->id_json);
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

struct ClosedMenu {
    ChoicePtr choice;
    GtkWidget* menu; // our reference
};

// A menu is built for one popup: once it has answered it is destroyed, or every right-click would keep a
// menu (its popup window and items) for the life of the process.
gboolean answer_null_later(gpointer data) {
    std::unique_ptr<ClosedMenu> closed(static_cast<ClosedMenu*>(data));
    closed->choice->answer("null");
    gtk_widget_destroy(closed->menu);
    g_object_unref(closed->menu);
    return G_SOURCE_REMOVE;
}

// The menu closes before an item's activate arrives: answer "nothing chosen" only after that has had its turn.
void on_menu_deactivate(GtkMenuShell* menu, gpointer data) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, answer_null_later,
                    new ClosedMenu{*static_cast<ChoicePtr*>(data), GTK_WIDGET(g_object_ref(menu))}, nullptr);
}

void free_choice(gpointer data, GClosure*) { delete static_cast<ChoicePtr*>(data); }

// Deeper than any real menu; a page cannot make the recursion below run out of stack.
constexpr int kMaxMenuDepth = 8;

// Checked before anything is built: Json::value() throws on a member of the wrong kind, and an exception must
// not reach the GTK callback this runs in. Empty when the items can be shown.
std::string menu_items_problem(const Json& items, int depth = 0) {
    if (!items.is_array()) return "menu items must be an array";
    if (depth >= kMaxMenuDepth) return "menu nested too deeply";
    for (const auto& item : items) {
        if (!item.is_object()) return "menu item must be an object";
        for (const char* key : {"type", "text"})
            if (auto it = item.find(key); it != item.end() && !it->is_string())
                return std::string("menu item `") + key + "` must be a string";
        for (const char* key : {"checked", "enabled"})
            if (auto it = item.find(key); it != item.end() && !it->is_boolean())
                return std::string("menu item `") + key + "` must be a boolean";
        if (auto sub = item.find("items"); sub != item.end())
            if (auto problem = menu_items_problem(*sub, depth + 1); !problem.empty()) return problem;
    }
    return {};
}

void add_items(GtkMenuShell* shell, const Json& items, const ChoicePtr& choice) {
    if (!items.is_array()) return;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        std::string kind = item.value("type", "item");
        if (kind == "separator") {
            gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
            continue;
        }
        std::string text = item.value("text", "");
        GtkWidget* w = kind == "check" ? gtk_check_menu_item_new_with_label(text.c_str())
                                       : gtk_menu_item_new_with_label(text.c_str());
        if (kind == "check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.value("checked", false));
        gtk_widget_set_sensitive(w, item.value("enabled", true));
        if (auto accel = item.find("accelerator"); accel != item.end() && accel->is_string()) {
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
            if (GTK_IS_ACCEL_LABEL(label)) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(accel->get<std::string>().c_str(), &key, &mods);
                if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
            }
        }
        if (auto sub = item.find("items"); kind == "submenu" && sub != item.end()) {
            GtkWidget* submenu = gtk_menu_new();
            add_items(GTK_MENU_SHELL(submenu), *sub, choice);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), submenu);
        } else {
            auto* data = new ItemData{item.contains("id") ? item["id"].dump() : "null", choice};
            g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), data, free_item_data, GConnectFlags(0));
        }
        gtk_menu_shell_append(shell, w);
    }
}

} // namespace

void WebKitHost::handle_host_op(HostWindow& window, const std::string& op, const Json& args, Responder responder) {
    const char* uri = webkit_web_view_get_uri(window.m_view);
    bool local = uri && is_local_page(uri);
    // The media base is not one of the host's default operations: only the program's own video page asks.
    if (op == "media|base" && local && window.m_label == "video") {
        auto base = m_services.media_base();
        return base ? responder.resolve(Json(*base)) : responder.reject_message(base.error());
    }
    if (!m_services.allows(acl_key(op), window.m_label, local)) {
        responder.reject_message(acl_refusal(op));
        return;
    }
    auto event_arg = [&]() -> std::string {
        auto it = args.is_object() ? args.find("event") : args.end();
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };

    if (op == "app|version") return responder.resolve(Json(m_services.context->version));
    if (op == "app|name") return responder.resolve(Json(m_services.context->product_name));
    if (op == "app|identifier") return responder.resolve(Json(m_services.context->identifier));
    if (op == "event|listen" || op == "webview|drag_drop") {
        if (op == "webview|drag_drop") {
            for (const char* e : {"kr://drag-enter", "kr://drag-over", "kr://drag-drop", "kr://drag-leave"})
                window.m_listened.insert(e);
        } else {
            window.m_listened.insert(event_arg());
        }
        return responder.resolve_null();
    }
    if (op == "event|unlisten") {
        window.m_listened.erase(event_arg());
        return responder.resolve_null();
    }
    if (op == "event|emit" || op == "event|emit_to") {
        std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
        if (op == "event|emit_to" && args.is_object() && args.contains("target") && args["target"].is_string())
            emit_to(args["target"].get<std::string>(), event_arg(), payload);
        else
            emit_all(event_arg(), payload);
        return responder.resolve_null();
    }
    GtkWindow* gw = window.m_window;
    if (op == "window|scale_factor") return responder.resolve(Json(double(gtk_widget_get_scale_factor(GTK_WIDGET(gw)))));
    if (op == "window|outer_position" || op == "window|inner_position") {
        int x = 0, y = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
        gtk_window_get_position(gw, &x, &y);
        return responder.resolve(Json{{"x", x * scale}, {"y", y * scale}});
    }
    if (op == "window|title") return responder.resolve(Json(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
    if (op == "window|is_visible") return responder.resolve(Json(bool(gtk_widget_get_visible(GTK_WIDGET(gw)))));
    if (op == "window|is_focused") return responder.resolve(Json(bool(gtk_window_is_active(gw))));
    if (op == "window|is_maximized") return responder.resolve(Json(bool(gtk_window_is_maximized(gw))));
    if (op == "window|start_dragging") {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int x = 0, y = 0;
        gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), &x, &y, nullptr);
        gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        return responder.resolve_null();
    }
    if (op == "window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(gw))
            gtk_window_unmaximize(gw);
        else
            gtk_window_maximize(gw);
        return responder.resolve_null();
    }
    if (op == "menu|popup") {
        const Json items = args.is_object() && args.contains("items") ? args["items"] : Json::array();
        if (auto problem = menu_items_problem(items); !problem.empty()) return responder.reject_message(problem);
        GtkWidget* menu = gtk_menu_new();
        auto choice = std::make_shared<MenuChoice>(MenuChoice{std::move(responder)});
        add_items(GTK_MENU_SHELL(menu), items, choice);
        gtk_widget_show_all(menu);
        gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window.m_view), nullptr);
        g_signal_connect_data(menu, "deactivate", G_CALLBACK(on_menu_deactivate), new ChoicePtr(choice), free_choice,
                              GConnectFlags(0));
        // A page's call carries no GDK event, and popping up at the pointer needs one: place the menu at the
        // pointer's position in the view instead.
        GdkWindow* view_window = gtk_widget_get_window(GTK_WIDGET(window.m_view));
        if (view_window) {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window.m_view)));
            GdkRectangle at{0, 0, 1, 1};
            gdk_window_get_device_position(view_window, gdk_seat_get_pointer(seat), &at.x, &at.y, nullptr);
            gtk_menu_popup_at_rect(GTK_MENU(menu), view_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                   nullptr);
        }
        // Not shown (no window yet, or the grab was refused): no deactivate will come, so answer now.
        if (!gtk_widget_get_visible(gtk_widget_get_toplevel(menu))) {
            choice->answer("null");
            gtk_widget_destroy(menu);
        }
        return;
    }
    responder.reject_message("host operation " + op + " is not available");
}

} // namespace kr
