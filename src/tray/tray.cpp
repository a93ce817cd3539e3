#include "tray/tray.h"

#include "base/main_thread.h"
#include "base/trace.h"
#include "lib/application.h"
#include "platform/linux/linux_platform.h"
#include "texts/texts.h"
#include "tray/accelerator.h"
#include "tray/events.h"
#include "tray/icons.h"
#include "tray/links.h"
#include "tray/menu_model.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/menuitem.h>
#include <libdbusmenu-gtk/parser.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace kr {
namespace {

constexpr auto kMainWait = std::chrono::seconds(5);
constexpr const char* kIdleIconName = "kr-tray-idle";
constexpr const char* kUpdateIconName = "kr-tray-update";
constexpr const char* kRecordingIconName = "kr-tray-rec";
constexpr const char* kIdKey = "kr-tray-id";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr int kAvatarSize = 16;
constexpr guint kRegistrationWait = 3; // seconds

// The icon "main". Touched only on the main thread; `exists` lets other threads skip a rebuild early.
struct TrayIcon {
    Application* app = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;             // the menu the indicator shows
    std::optional<TrayMenu> shown;         // what it was built from
    RecordingKind shown_recording = RecordingKind::NoRecording;
    GDBusConnection* bus = nullptr;
    guint filter = 0;
};
TrayIcon* g_tray = nullptr;
std::atomic<bool> g_exists{false};

// tray_rec_item: the menu item of the running recording, kept alive by its own reference so the ticker can
// relabel it after a rebuild has dropped the menu.
struct RecItemSlot {
    std::mutex mutex;
    GtkWidget* item = nullptr;
    RecordingKind kind = RecordingKind::NoRecording;
};
RecItemSlot& rec_slot() {
    static RecItemSlot* s = new RecItemSlot;
    return *s;
}

void store_rec_item(GtkWidget* item, RecordingKind kind) {
    GtkWidget* old = nullptr;
    {
        RecItemSlot& s = rec_slot();
        std::lock_guard lock(s.mutex);
        old = s.item;
        s.item = item ? GTK_WIDGET(g_object_ref(item)) : nullptr;
        s.kind = item ? kind : RecordingKind::NoRecording;
    }
    if (old)
        g_object_unref(old);
}

// A chosen item is dispatched from an idle callback, outside the item's own signal emission: the handler
// may rebuild the menu, which drops the very item that is emitting.
gboolean dispatch_item(gpointer data) {
    const auto* id = static_cast<const std::string*>(data);
    if (g_tray && g_tray->app)
        on_tray_menu(*g_tray->app, *id);
    return G_SOURCE_REMOVE;
}

// The panel is about to show the menu (dbusmenu AboutToShow or the "opened" event, both sent before the user
// can choose): the window an item opens gets a head start on the web engine.
gboolean on_menu_opening(DbusmenuMenuitem*, gpointer) {
    if (g_tray && g_tray->app)
        on_tray_menu_opening(*g_tray->app);
    return FALSE;
}

gboolean on_menu_event(DbusmenuMenuitem* root, const gchar*, GVariant*, guint, gpointer data) {
    return on_menu_opening(root, data);
}

void on_item_activate(GtkMenuItem* item, gpointer) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (!id)
        return;
    g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_item, new std::string(id),
                    [](gpointer p) { delete static_cast<std::string*>(p); });
}

GdkPixbuf* pixbuf_from(const RgbaImage& img) {
    if (img.width == 0 || img.height == 0 || img.pixels.size() != std::size_t{img.width} * img.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                  static_cast<int>(img.height), static_cast<int>(img.width * 4));
    g_bytes_unref(bytes);
    if (pixbuf && (img.width != kAvatarSize || img.height != kAvatarSize)) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, kAvatarSize, kAvatarSize, GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        pixbuf = scaled;
    }
    return pixbuf;
}

// An item and the accelerator its exported entry shows.
struct ItemAccel {
    GtkWidget* item;
    guint keyval;
    GdkModifierType mods;
};

GtkWidget* make_item(const MenuNode& node, std::vector<ItemAccel>& accels) {
    GtkWidget* w = nullptr;
    if (node.icon) {
        if (GdkPixbuf* pixbuf = pixbuf_from(*node.icon)) {
            // The exported menu carries an item's icon only for image menu items.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            w = gtk_image_menu_item_new_with_label(node.text.c_str());
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), gtk_image_new_from_pixbuf(pixbuf));
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(pixbuf);
        }
    }
    if (!w)
        w = gtk_menu_item_new_with_label(node.text.c_str());
    gtk_widget_set_sensitive(w, node.enabled);
    // An accelerator the menu cannot read costs the item only its accelerator. It is given to the exported
    // entry directly once the menu is exported (install_menu), never added to the widget: the accelerator
    // closures of exported widgets stayed allocated after their menu was destroyed and finalised, one per
    // item, so each settings save that rebuilt the menu lost memory.
    if (auto acc = parse_menu_accelerator(node.accelerator);
        acc && gtk_accelerator_valid(acc->keyval, static_cast<GdkModifierType>(acc->mods)))
        accels.push_back({w, acc->keyval, static_cast<GdkModifierType>(acc->mods)});
    g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(node.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), nullptr);
    return w;
}

GtkWidget* make_menu(const std::vector<MenuNode>& nodes, const std::optional<std::string>& rec_id,
                     GtkWidget** rec_item, std::vector<ItemAccel>& accels) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuNode& node : nodes) {
        GtkWidget* w = nullptr;
        switch (node.kind) {
        case MenuNode::Kind::Separator:
            w = gtk_separator_menu_item_new();
            break;
        case MenuNode::Kind::Item:
            w = make_item(node, accels);
            if (rec_id && node.id == *rec_id)
                *rec_item = w;
            break;
        case MenuNode::Kind::Submenu:
            w = gtk_menu_item_new_with_label(node.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w),
                                      make_menu(node.children, std::nullopt, nullptr, accels));
            gtk_widget_set_sensitive(w, node.enabled);
            break;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    return menu;
}

bool same_nodes(const std::vector<MenuNode>& a, const std::vector<MenuNode>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const MenuNode& x = a[i];
        const MenuNode& y = b[i];
        if (x.kind != y.kind || x.id != y.id || x.text != y.text || x.enabled != y.enabled ||
            x.accelerator != y.accelerator || x.icon.has_value() != y.icon.has_value() ||
            (x.icon && (x.icon->width != y.icon->width || x.icon->height != y.icon->height ||
                        x.icon->pixels != y.icon->pixels)) ||
            !same_nodes(x.children, y.children))
            return false;
    }
    return true;
}

// Main thread: replaces the whole menu and the recording item slot, unless the menu would show exactly what
// it shows now (every settings save asks for a rebuild; building a menu costs milliseconds and memory).
void install_menu(const TrayMenu& model, RecordingKind recording) {
    if (!g_tray)
        return;
    if (g_tray->menu && g_tray->shown && recording == g_tray->shown_recording &&
        model.recording_item == g_tray->shown->recording_item && same_nodes(model.items, g_tray->shown->items))
        return;
    GtkWidget* rec_item = nullptr;
    std::vector<ItemAccel> accels;
    GtkWidget* menu = make_menu(model.items, model.recording_item, &rec_item, accels);
    // Our own reference: what the indicator does with the menu it lets go of differs with and without a tray
    // host, so the old menu is destroyed and released here only through this reference.
    g_object_ref_sink(menu);
    app_indicator_set_menu(g_tray->indicator, GTK_MENU(menu));
    // The exporter made an entry for every item in set_menu.
    for (const ItemAccel& a : accels)
        if (DbusmenuMenuitem* entry = dbusmenu_gtk_parse_get_cached_item(a.item))
            dbusmenu_menuitem_property_set_shortcut(entry, a.keyval, a.mods);
    // The exported root is the parent of any item's entry; a new menu has a new root.
    if (GList* items = gtk_container_get_children(GTK_CONTAINER(menu))) {
        DbusmenuMenuitem* entry = dbusmenu_gtk_parse_get_cached_item(GTK_WIDGET(items->data));
        if (DbusmenuMenuitem* root = entry ? dbusmenu_menuitem_get_parent(entry) : nullptr) {
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_menu_opening), nullptr);
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
                             G_CALLBACK(on_menu_event), nullptr);
        }
        g_list_free(items);
    }
    store_rec_item(rec_item, recording);
    // A menu lives in a toplevel that GTK keeps until the menu is destroyed.
    if (GtkWidget* old = std::exchange(g_tray->menu, menu); old && old != menu) {
        gtk_widget_destroy(old);
        g_object_unref(old);
    }
    g_tray->shown = model;
    g_tray->shown_recording = recording;
}

struct IconImages {
    std::pair<const char*, RgbaImage> images[3];
    std::filesystem::path dir;
};

// The folder is named by the images' content: a start that finds it complete writes nothing (encoding and
// writing them cost more than drawing them), and a build whose images differ uses a folder of its own.
IconImages icon_images() {
    IconImages out{{{kIdleIconName, idle_icon_image(IdleIcon::Normal)},
                    {kUpdateIconName, idle_icon_image(IdleIcon::UpdatePending)},
                    {kRecordingIconName, recording_disc_image()}},
                   {}};
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    };
    for (const auto& [name, image] : out.images) {
        mix(name, std::strlen(name) + 1);
        mix(&image.width, sizeof image.width);
        mix(&image.height, sizeof image.height);
        mix(image.pixels.data(), image.pixels.size());
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    out.dir = std::filesystem::path(g_get_user_runtime_dir()) / kAppIdentifier / (std::string("tray-") + hex);
    return out;
}

Result<void> write_icons(const IconImages& icons) {
    std::error_code ec;
    std::filesystem::create_directories(icons.dir, ec);
    if (ec)
        return fail("cannot create " + icons.dir.string() + ": " + ec.message());
    for (const auto& [name, image] : icons.images) {
        const auto path = icons.dir / (std::string(name) + ".png");
        if (std::filesystem::file_size(path, ec) > 0 && !ec)
            continue;
        // Written aside and renamed: a panel reading the icon, or another copy starting, never sees half a file.
        const auto part = icons.dir / (std::string(name) + ".png." + std::to_string(getpid()));
        if (auto r = write_png(image, part); !r) {
            std::filesystem::remove(part, ec);
            return r;
        }
        std::filesystem::rename(part, path, ec);
        if (ec) {
            std::filesystem::remove(part, ec);
            return fail("cannot write " + path.string() + ": " + ec.message());
        }
    }
    return {};
}

// The icon's registration with the panel's watcher, as seen on the bus: the call going out, then its answer.
// Process-wide and never destroyed: the bus's worker thread reads it.
struct Registration {
    std::mutex mutex;
    std::uint32_t serial = 0; // of the registration call sent
    bool settled = false;
    std::vector<std::function<void()>> waiting;
};
Registration& registration() {
    static auto* r = new Registration;
    return *r;
}

// Any thread: what waits for the icon runs now, on the main thread.
void settle_registration() {
    std::vector<std::function<void()>> run;
    {
        Registration& r = registration();
        std::lock_guard lock(r.mutex);
        if (r.settled)
            return;
        r.settled = true;
        run.swap(r.waiting);
    }
    for (auto& f : run)
        post_to_main(std::move(f));
}

void watch_registration(GDBusMessage* message, gboolean incoming) {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    Registration& r = registration();
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") == 0) {
        trace_stamp("register sent");
        std::lock_guard lock(r.mutex);
        r.serial = g_dbus_message_get_serial(message);
        return;
    }
    if (incoming && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
        bool answered = false;
        {
            std::lock_guard lock(r.mutex);
            answered = r.serial != 0 && g_dbus_message_get_reply_serial(message) == r.serial;
        }
        if (answered)
            settle_registration();
    }
}

// Runs on the bus's worker thread for every message in and out; lets each one through unchanged. A panel
// sends SecondaryActivate for a middle click on the icon: that is our icon click.
GDBusMessage* watch_item_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    watch_registration(message, incoming);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    if (g_strcmp0(g_dbus_message_get_path(message), kTrayObjectPath) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0)
        return message;
    const char* member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "SecondaryActivate") == 0 || g_strcmp0(member, "XAyatanaSecondaryActivate") == 0)
        post_to_main([] {
            if (g_tray && g_tray->app)
                on_tray_icon(*g_tray->app,
                             {TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Up});
        });
    return message;
}

TraySnapshot take_snapshot(Application& app, const TrayInputs& in) {
    TraySnapshot s;
    s.settings = tray_settings(in);
    s.caps = tray_capabilities(in);
    s.recording = tray_recording(in);
    if (in.update_status)
        s.update = in.update_status();
    if (in.account)
        s.account = in.account();
    if (in.recent_lookups)
        s.recent = in.recent_lookups();
    if (in.color_history)
        s.colors = in.color_history();
    if (in.clips_paused)
        s.clips_paused = in.clips_paused();
    if (in.any_pin_through)
        s.any_pin_through = in.any_pin_through();
    s.bar_collapsed = app.platform().is_menubar_collapsed();
    return s;
}

} // namespace

Result<void> create_tray(Application& app) {
    if (g_tray)
        return {};
    const IconImages icons = icon_images();
    const auto& dir = icons.dir;
    if (auto r = write_icons(icons); !r)
        return r;
    trace_stamp("icons written");

    auto* icon = new TrayIcon;
    icon->app = &app;
    {
        Registration& r = registration();
        std::lock_guard lock(r.mutex);
        r.serial = 0;
        r.settled = false;
    }
    // The indicator uses the shared session connection; without a bus there is simply no click to watch. The
    // watch comes first, so it sees the indicator's registration call.
    icon->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (icon->bus)
        icon->filter = g_dbus_connection_add_filter(icon->bus, watch_item_calls, nullptr, nullptr);
    // Without a StatusNotifierItem host the indicator falls back to a status icon that looks the name up
    // in the icon theme; the folder must be on the theme's path before the indicator exists.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    icon->indicator = app_indicator_new_with_path("main", kIdleIconName,
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_title(icon->indicator, app.context().product_name.c_str());
    app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
    trace_stamp("indicator made");
    g_tray = icon;
    g_exists = true;
    app.rebuild_tray_hook = [&app] { rebuild_tray(app); };
    rebuild_tray(app);
    return {};
}

void when_icon_settled(std::function<void()> then) {
    {
        Registration& r = registration();
        std::lock_guard lock(r.mutex);
        if (!r.settled) {
            r.waiting.push_back(std::move(then));
            then = nullptr;
        }
    }
    if (then) {
        post_to_main(std::move(then));
        return;
    }
    // No watcher on the bus: the indicator falls back to a plain status icon and registers nothing.
    GDBusConnection* bus = g_tray ? g_tray->bus : nullptr;
    if (!bus) {
        settle_registration();
        return;
    }
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            gboolean owned = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (!owned)
                settle_registration();
        },
        nullptr);
    // A watcher that never answers does not hold the rest back for good.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kRegistrationWait, [](gpointer) -> gboolean {
        settle_registration();
        return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
}

void destroy_tray() {
    if (!g_tray)
        return;
    g_exists = false;
    g_tray->app->rebuild_tray_hook = nullptr;
    store_rec_item(nullptr, RecordingKind::NoRecording);
    if (g_tray->bus) {
        if (g_tray->filter)
            g_dbus_connection_remove_filter(g_tray->bus, g_tray->filter);
        g_object_unref(g_tray->bus);
    }
    g_object_unref(g_tray->indicator);
    if (g_tray->menu) {
        gtk_widget_destroy(g_tray->menu);
        g_object_unref(g_tray->menu);
    }
    delete g_tray;
    g_tray = nullptr;
}

void rebuild_tray(Application& app) {
    if (!g_exists)
        return;
    const TrayLinks links = tray_links(app);
    const TraySnapshot snap = take_snapshot(app, links.inputs);
    TrayMenu menu = build_tray_menu(snap);
    const bool recording = snap.recording.kind != RecordingKind::NoRecording;

    (void)post_to_main_and_wait(
        [menu = std::move(menu), kind = snap.recording.kind] { install_menu(menu, kind); }, kMainWait);
    // The icon shows while recording even when it takes no room otherwise.
    app.platform().set_status_icon_hidden(!recording && snap.settings.menubar.hide_self);
    const char* icon_name = recording                     ? kRecordingIconName
                            : update_pending(snap.update) ? kUpdateIconName
                                                          : kIdleIconName;
    const std::string title = recording ? format_elapsed(snap.recording.elapsed) : std::string();
    (void)post_to_main_and_wait(
        [icon_name, title] {
            if (!g_tray)
                return;
            app_indicator_set_icon_full(g_tray->indicator, icon_name,
                                        g_tray->app->context().product_name.c_str());
            app_indicator_set_label(g_tray->indicator, title.c_str(), title.c_str());
        },
        kMainWait);
}

void tray_tick(Application& app, std::uint64_t elapsed, bool paused) {
    GtkWidget* item = nullptr;
    RecordingKind kind = RecordingKind::NoRecording;
    {
        RecItemSlot& s = rec_slot();
        std::lock_guard lock(s.mutex);
        if (s.item)
            item = GTK_WIDGET(g_object_ref(s.item));
        kind = s.kind;
    }
    const std::string lang = ui_language(tray_settings(tray_links(app).inputs).ui_lang);
    const std::string text = item ? recording_item_text(lang, kind, elapsed, paused) : std::string();
    const std::string title = format_elapsed(elapsed);
    (void)post_to_main_and_wait(
        [item, text, title] {
            if (item) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
                g_object_unref(item);
            }
            if (g_tray)
                app_indicator_set_label(g_tray->indicator, title.c_str(), title.c_str());
        },
        kMainWait);
}

// The status item's visibility: a passive indicator keeps its place and its menu, but the panel shows no
// icon.
void LinuxPlatform::set_status_icon_hidden(bool hidden) {
    (void)post_to_main_and_wait(
        [hidden] {
            if (g_tray)
                app_indicator_set_status(g_tray->indicator,
                                         hidden ? APP_INDICATOR_STATUS_PASSIVE : APP_INDICATOR_STATUS_ACTIVE);
        },
        kMainWait);
}

// Panels order their items themselves; there is no remembered position to carry over to a new name.
void LinuxPlatform::fix_status_item_autosave() {}

} // namespace kr
