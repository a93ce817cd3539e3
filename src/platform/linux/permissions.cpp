// Permissions on X11: there is nothing to grant, so the states are what the desktop really allows right now,
// and a privacy pane is the desktop settings' matching panel when there is one to show.
#include "platform/linux/linux_platform.h"
#include "platform/linux/permission_probes.h"

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <array>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include <memory>

namespace kr {
namespace {

constexpr int kBusTimeoutMs = 2000;
constexpr std::string_view kSettingsProgram = "gnome-control-center";

struct Pane {
    std::string_view id;
    std::array<std::string_view, 2> panels; // GNOME Settings panels that fit, best first ("" ends the list)
};
// X11 has no screen-capture permission; the privacy section is the nearest place the user can look. Newer
// GNOME Settings (Debian 12's) has no privacy panel: camera and microphone have their own.
constexpr std::array<Pane, 4> kPanes{{
    {"screen", {"privacy", ""}},
    {"camera", {"camera", "privacy"}},
    {"microphone", {"microphone", "privacy"}},
    {"accessibility", {"universal-access", ""}},
}};

const Pane* find_pane(std::string_view id) {
    for (const auto& pane : kPanes)
        if (pane.id == id)
            return &pane;
    return nullptr;
}

// The installed GNOME Settings lists each of its panels as "gnome-<panel>-panel.desktop" among the
// applications of the data folders. Read anew each time (GLib caches its own list for good).
bool panel_installed(std::string_view panel) {
    std::vector<std::string> dirs;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && home[0] == '/')
        dirs.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h)
        dirs.push_back(std::string(h) + "/.local/share");
    const char* system = std::getenv("XDG_DATA_DIRS");
    std::string list = system && *system ? system : "/usr/local/share:/usr/share";
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t colon = std::min(list.find(':', start), list.size());
        if (colon > start && list[start] == '/')
            dirs.push_back(list.substr(start, colon - start));
        start = colon + 1;
    }
    for (const auto& dir : dirs) {
        std::string entry = dir + "/applications/gnome-" + std::string(panel) + "-panel.desktop";
        if (g_file_test(entry.c_str(), G_FILE_TEST_IS_REGULAR))
            return true;
    }
    return false;
}

struct XcbDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
template <class T> struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

bool has_xtest(xcb_connection_t* c) {
    static constexpr char kName[] = "XTEST";
    XcbReply<xcb_query_extension_reply_t> reply(
        xcb_query_extension_reply(c, xcb_query_extension(c, sizeof kName - 1, kName), nullptr));
    return reply && reply->present;
}

bool can_read_root(xcb_connection_t* c, int screen_number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return false;
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, ~0u), &error));
    bool ok = image && !error && xcb_get_image_data_length(image.get()) > 0;
    std::free(error);
    return ok;
}

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

// A private connection: the shared session bus would keep whatever address it first saw.
Connection connect_bus(const char* address) {
    GError* error = nullptr;
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_clear_error(&error);
    if (c)
        g_dbus_connection_set_exit_on_close(c, FALSE);
    return Connection(c);
}

void close_bus(Connection& c) {
    if (c)
        g_dbus_connection_close_sync(c.get(), nullptr, nullptr);
}

} // namespace

DisplayAccess probe_display(const char* display) {
    int screen = 0;
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display, &screen));
    if (!c || xcb_connection_has_error(c.get()))
        return {};
    return {has_xtest(c.get()), can_read_root(c.get(), screen)};
}

std::string accessibility_bus_address(const char* session_bus) {
    if (const char* direct = std::getenv("AT_SPI_BUS_ADDRESS"); direct && *direct)
        return direct;
    std::string session;
    if (session_bus) {
        session = session_bus;
    } else {
        GError* error = nullptr;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (!found)
            return {};
        session = found;
        g_free(found);
    }
    Connection bus = connect_bus(session.c_str());
    if (!bus)
        return {};
    // Starting the bus on demand is what every accessibility client does, so a startable bus counts.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kBusTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    close_bus(bus);
    if (!reply)
        return {};
    const gchar* a11y = nullptr;
    g_variant_get(reply, "(&s)", &a11y);
    std::string address = a11y ? a11y : "";
    g_variant_unref(reply);
    return address;
}

bool accessibility_bus_reachable(const char* session_bus) {
    const std::string address = accessibility_bus_address(session_bus);
    if (address.empty())
        return false;
    Connection a11y = connect_bus(address.c_str());
    bool reachable = bool(a11y);
    close_bus(a11y);
    return reachable;
}

std::string privacy_pane_address(std::string_view id) {
    const Pane* pane = find_pane(id);
    if (!pane)
        return {};
    for (std::string_view panel : pane->panels)
        if (!panel.empty() && panel_installed(panel))
            return std::string(kSettingsProgram) + " " + std::string(panel);
    // None installed: the best fit, which the start below fails on honestly.
    return std::string(kSettingsProgram) + " " + std::string(pane->panels[0]);
}

std::vector<PermissionState> LinuxPlatform::permission_status() {
    DisplayAccess display = probe_display();
    bool accessibility = display.xtest && accessibility_bus_reachable();
    return {{"accessibility", accessibility}, {"screen", display.readable}};
}

PResult<void> LinuxPlatform::open_privacy_pane(const std::string& id) {
    std::string address = privacy_pane_address(id);
    if (address.empty())
        return fail(PlatformError::failed("unknown permission " + id));
    // Started directly from its words, no shell. GIO's own launcher would report success even when the
    // settings program is missing, because its helper process starts first; a direct start fails right here.
    std::string program(kSettingsProgram);
    std::string panel = address.substr(program.size() + 1);
    // A panel the installed settings program lacks would open its overview, or nothing, and look like success.
    if (!panel_installed(panel))
        return fail(PlatformError::failed("open " + address + " failed"));
    gchar* argv[] = {program.data(), panel.data(), nullptr};
    GError* error = nullptr;
    bool opened =
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    g_clear_error(&error);
    if (!opened)
        return fail(PlatformError::failed("open " + address + " failed"));
    return {};
}

// Nothing to ask for: X11 lets every client read the screen, and permission_status reports when it cannot.
void LinuxPlatform::request_screen_access(const std::string&) {}

} // namespace kr
