/*
 * The constructor opens a private bus connection, exports the object and then requests the name;
 * without an address, a connection or the name, owned() stays false. Incoming calls reach on_call
 * through the main context that was the thread's default at registration. It appends their URIs to
 * a list that shown() and clear() also use, under one mutex. The destructor withdraws the object
 * and closes the connection, which also gives up the name.
 */
#pragma once
// A stand-in for the desktop's file manager on the test session bus: owns org.freedesktop.FileManager1 on a
// connection of its own and records every ShowItems call. Served by the thread that made it (the test's main
// loop); make it on the main thread and pump while the code under test calls it.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

namespace kr::testing {

class FakeFileManager {
public:
    FakeFileManager() {
        const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address) return;
        // A connection made from the address is separate from the shared one of g_bus_get_sync, so
        // closing it leaves the shared one open.
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_bus) return;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
        // Exported before the name is requested, so a caller that finds the name also finds the
        // object. GDBus keeps `this` as a raw pointer, so the object must stay at one address
        // until it is unregistered.
        m_object = g_dbus_connection_register_object(m_bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            // Code 1 means primary owner. As queueing is refused, a name held by another
            // connection gives 3 and m_owned stays false.
            m_owned = code == 1;
            g_variant_unref(reply);
        }
    }
    ~FakeFileManager() {
        if (m_bus) {
            if (m_object) g_dbus_connection_unregister_object(m_bus, m_object);
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
    }
    FakeFileManager(const FakeFileManager&) = delete;

    [[nodiscard]] bool owned() const { return m_owned; }
    // Returns a copy, so the caller can go through it without holding the lock.
    [[nodiscard]] std::vector<std::string> shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_shown.clear();
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            // The iterator is allocated here and must be freed; &s borrows its text from params,
            // so each URI is copied into the list.
            g_variant_get(params, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(fm->m_mutex);
            while (g_variant_iter_next(iter, "&s", &uri)) fm->m_shown.emplace_back(uri);
            g_variant_iter_free(iter);
        }
        // Null stands for an empty reply. Without an answer the caller would wait until its
        // timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* m_bus = nullptr;
    guint m_object = 0;
    bool m_owned = false;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_shown;
};

} // namespace kr::testing
