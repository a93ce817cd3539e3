// The frontmost application on X11: the WM_CLASS class of the _NET_ACTIVE_WINDOW window. Our own windows
// (by _NET_WM_PID) have no name.
#include "platform/linux/linux_platform.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace kr {
namespace {

using Reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

// One connection shared by all calls. The mutex is held for a whole call, because a reconnect
// replaces c, root and both atoms together, and atom ids mean something only to the server that
// issued them.
struct Conn {
    std::mutex mutex;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t active = 0, pid = 0;
};

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr), &std::free);
    return r ? r->atom : XCB_ATOM_NONE;
}

// The length counts 32-bit units, so up to 16 KiB is read. A property that is missing or has
// another type still gives a reply, but with an empty value, so callers check the length as well
// as the pointer.
Reply property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a, xcb_atom_t type) {
    return Reply(xcb_get_property_reply(c, xcb_get_property(c, 0, w, a, type, 0, 4096), nullptr), &std::free);
}

} // namespace

PResult<FrontmostApp> LinuxPlatform::frontmost_app_info(bool) {
    // Allocated once and never deleted, so no static destructor can destroy the mutex at exit
    // while another thread is inside this call.
    static Conn* conn = new Conn;
    std::lock_guard lock(conn->mutex);
    // An xcb connection that has failed stays failed. Dropping it here lets the block below
    // connect again; otherwise each later call would fail too.
    if (conn->c && xcb_connection_has_error(conn->c)) {
        xcb_disconnect(conn->c);
        conn->c = nullptr;
    }
    if (!conn->c) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (!c || xcb_connection_has_error(c)) {
            if (c) xcb_disconnect(c);
            return fail(PlatformError::failed("no frontmost app"));
        }
        conn->c = c;
        conn->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        conn->active = intern(c, "_NET_ACTIVE_WINDOW");
        conn->pid = intern(c, "_NET_WM_PID");
    }
    xcb_connection_t* c = conn->c;
    Reply active = property(c, conn->root, conn->active, XCB_ATOM_WINDOW);
    if (!active || xcb_get_property_value_length(active.get()) < 4) return fail(PlatformError::failed("no frontmost app"));
    xcb_window_t window = 0;
    std::memcpy(&window, xcb_get_property_value(active.get()), 4);
    if (window == 0) return fail(PlatformError::failed("no frontmost app"));
    FrontmostApp app;
    // A window without _NET_WM_PID gives an empty value here and goes on to its class.
    if (Reply pid = property(c, window, conn->pid, XCB_ATOM_CARDINAL); pid && xcb_get_property_value_length(pid.get()) >= 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_property_value(pid.get()), 4);
        if (value == static_cast<std::uint32_t>(::getpid())) return app; // this program: no name
    }
    std::string name;
    if (Reply cls = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING); cls) {
        const auto* p = static_cast<const char*>(xcb_get_property_value(cls.get()));
        const std::string both(p, static_cast<std::size_t>(xcb_get_property_value_length(cls.get())));
        // "instance\0class\0": the class is the application's name.
        const std::size_t nul = both.find('\0');
        // For "xterm\0XTerm\0" the first NUL is at 5, substr(6) gives "XTerm\0", and the resize to
        // 5 leaves "XTerm". Without any NUL the name stays empty, and the call still succeeds.
        if (nul != std::string::npos) {
            name = both.substr(nul + 1);
            if (const std::size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
        }
    }
    app.name = name;
    return app;
}

} // namespace kr
