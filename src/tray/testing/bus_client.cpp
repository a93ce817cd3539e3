/*
 * Plays the panel's side of the tray protocol over D-Bus and turns the answers into JSON that
 * tests can compare. FakeWatcher takes the watcher's name and records who registers; a recorded
 * sender is the destination to give item_properties, menu_layout and click_item. Those three go
 * through bus_call, which waits by pumping the main loop, so call them on the thread that runs
 * that loop. A usual path is menu_layout for the tree, find_item for an id in it, then click_item
 * with that id.
 */
#include "tray/testing/bus_client.h"

#include "e2e/harness.h"

#include <chrono>

namespace kr::tray_testing {
namespace {

// GDBus checks incoming calls against this description: an undeclared method or wrong argument
// types get an error reply and do not reach on_call.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// GIO shares one session connection per process, so an indicator living in the test's process and
// using that shared connection sits on this same one. The static keeps the reference for good, and
// callers here do not unref it.
GDBusConnection* session() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

Json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
        return Json(static_cast<bool>(g_variant_get_boolean(v)));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return Json(std::string(g_variant_get_string(v, nullptr)));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        return Json(g_variant_get_uint32(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
        return Json(g_variant_get_int32(v));
    // Other types become GVariant text with type annotations; an empty string array turns into the
    // string "@as []".
    gchar* text = g_variant_print(v, TRUE);
    Json j = std::string(text);
    g_free(text);
    return j;
}

std::string unescape_label(const char* label) {
    std::string out;
    for (const char* p = label; *p; ++p) {
        // A doubled underscore yields one and a lone one stays: "a__b_c" gives "a_b_c". Reading
        // p[1] stays within the string because p[0] is not the terminator.
        if (p[0] == '_' && p[1] == '_')
            ++p;
        out += *p;
    }
    return out;
}

std::string shortcut_text(GVariant* v) {
    // aas: one or more key chords; the menu shows one.
    std::string out;
    GVariantIter outer;
    g_variant_iter_init(&outer, v);
    GVariant* chord;
    while ((chord = g_variant_iter_next_value(&outer))) {
        GVariantIter inner;
        g_variant_iter_init(&inner, chord);
        const char* part;
        // "&s" lends a pointer into the chord, so the text is copied before the chord is released.
        while (g_variant_iter_next(&inner, "&s", &part)) {
            if (!out.empty())
                out += "+";
            out += part;
        }
        g_variant_unref(chord);
    }
    return out;
}

// Converts one (ia{sv}av) node and, by recursion, its submenus. In dbusmenu a missing property
// means its default, so an item without "enabled" or "visible" is enabled and visible, and just
// the false values are recorded.
Json node_of(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    Json j = Json::object();
    j["id"] = id;
    bool submenu = false;
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* key;
    GVariant* value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        const std::string k = key;
        if (k == "label")
            j["label"] = unescape_label(g_variant_get_string(value, nullptr));
        else if (k == "enabled" && !g_variant_get_boolean(value))
            j["enabled"] = false;
        else if (k == "visible" && !g_variant_get_boolean(value))
            j["visible"] = false;
        else if (k == "type" && std::string(g_variant_get_string(value, nullptr)) == "separator")
            j["separator"] = true;
        else if (k == "shortcut")
            j["shortcut"] = shortcut_text(value);
        else if (k == "children-display" && std::string(g_variant_get_string(value, nullptr)) == "submenu")
            submenu = true;
        else if (k == "icon-data") {
            j["icon"] = true;
            // The PNG bytes as numbers, for tests that look at the picture itself.
            gsize n = 0;
            // The array's memory belongs to value, so the vector has to copy it before the unref
            // below.
            const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
            j["iconPng"] = Json(std::vector<std::uint8_t>(bytes, bytes + n));
        }
        g_variant_unref(value);
    }
    // Separators then compare equal whether or not they were exported as disabled. This waits
    // until after the loop because "type" may come before or after "enabled".
    if (j.contains("separator"))
        j.erase("enabled");
    // The "children-display" property decides, not the child count: an empty submenu yields [], a
    // plain item no key.
    if (submenu) {
        Json list = Json::array();
        GVariantIter ci;
        g_variant_iter_init(&ci, children);
        GVariant* child;
        while ((child = g_variant_iter_next_value(&ci))) {
            // Elements of an av are variants wrapping the node, so one layer comes off before the
            // recursion; both references are ours to drop.
            GVariant* inner = g_variant_get_variant(child);
            list.push_back(node_of(inner));
            g_variant_unref(inner);
            g_variant_unref(child);
        }
        j["submenu"] = std::move(list);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return j;
}

} // namespace

// The object is registered before the name is requested, so a client reacting to the name finds
// the object in place. Both registrations carry `this` and last until the destructor. If another
// process holds the name, the request is queued and m_owned stays false, so a test can check
// owned() after construction.
FakeWatcher::FakeWatcher() {
    m_bus = session();
    m_info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    m_object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", m_info->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
    m_name = g_bus_own_name_on_connection(
        m_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<FakeWatcher*>(self)->m_owned = true; },
        nullptr, this, nullptr);
    e2e::pump_until([this] { return m_owned; }, std::chrono::seconds(10));
}

FakeWatcher::~FakeWatcher() {
    if (m_name)
        g_bus_unown_name(m_name);
    // The connection itself is not released: its reference belongs to session().
    if (m_object)
        g_dbus_connection_unregister_object(m_bus, m_object);
    if (m_info)
        g_dbus_node_info_unref(m_info);
}

// Runs from the main loop, so m_items needs no lock. Host registrations get the same empty reply
// but are not recorded.
void FakeWatcher::on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* path = nullptr;
        g_variant_get(params, "(&s)", &path);
        auto* watcher = static_cast<FakeWatcher*>(self);
        watcher->m_items.emplace_back(sender, path);
        if (watcher->on_register)
            watcher->on_register(sender);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                   GError**, gpointer) {
    // Claiming a registered host matters: without one the indicator falls back to a plain status
    // icon. The item list is reported empty whatever m_items holds.
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion")
        return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

// The caller owns the reply and must unref it; a floating params is consumed. A given `error` is
// overwritten each time, and is empty after success.
GVariant* bus_call(const std::string& dest, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* params, std::string* error) {
    struct Box {
        GVariant* reply = nullptr;
        std::string error;
        bool done = false;
    } box;
    // The callback writes into box on this stack frame, so it must run before the function
    // returns: the call's own 5000 ms timeout ends it well inside the 10 s wait below. Keep the
    // first shorter than the second.
    g_dbus_connection_call(
        session(), dest.c_str(), path.c_str(), interface.c_str(), method.c_str(), params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* b = static_cast<Box*>(data);
            GError* err = nullptr;
            b->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
            if (err) {
                b->error = err->message;
                g_error_free(err);
            }
            b->done = true;
        },
        &box);
    e2e::pump_until([&] { return box.done; }, std::chrono::seconds(10));
    if (error)
        *error = box.error;
    return box.reply;
}

std::string own_bus_name() {
    return g_dbus_connection_get_unique_name(session());
}

// A failed call gives an empty object.
Json item_properties(const std::string& dest, const std::string& item_path) {
    GVariant* reply = bus_call(dest, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    Json j = Json::object();
    if (!reply)
        return j;
    GVariant* dict = g_variant_get_child_value(reply, 0);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const char* key;
    GVariant* value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        j[key] = to_json(value);
        g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(reply);
    return j;
}

Json menu_layout(const std::string& dest, const std::string& menu_path) {
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list for all
    // properties.
    GVariant* reply = bus_call(dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // A failed call gives JSON null, which tests can tell from the [] of a menu without entries.
    if (!reply)
        return nullptr;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Json j = node_of(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return j.contains("submenu") ? j["submenu"] : Json::array();
}

// Works on its own copy, so the caller's layout keeps the ids that click_item needs. Values that
// are neither array nor object, such as null, pass through.
Json strip_ids(Json layout) {
    if (layout.is_array()) {
        for (auto& n : layout)
            n = strip_ids(n);
    } else if (layout.is_object()) {
        layout.erase("id");
        if (layout.contains("submenu"))
            layout["submenu"] = strip_ids(layout["submenu"]);
    }
    return layout;
}

// Needs ids, so pass menu_layout's result, not a stripped one. A node without a label counts as
// "", and a parent is tested before its children.
int find_item(const Json& layout, const std::string& label) {
    for (const auto& n : layout) {
        if (n.value("label", std::string()) == label)
            return n["id"].get<int>();
        if (n.contains("submenu"))
            if (int id = find_item(n["submenu"], label); id >= 0)
                return id;
    }
    return -1;
}

// True means the event call was answered without error, not that the action has run: the tray
// dispatches a chosen item from an idle callback, so pump the loop before checking its effect.
bool click_item(const std::string& dest, const std::string& menu_path, int id) {
    GVariant* reply = bus_call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

} // namespace kr::tray_testing
