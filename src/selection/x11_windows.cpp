/*
 * Answers questions about X windows over one xcb connection shared by all callers: which window is
 * active, which one receives keys, and whether a window's client owns PRIMARY. The public
 * functions take the lock, get a live connection from connection() and make blocking round trips
 * with the lock held, so a slow reply delays the other callers too. The connection opens on first
 * use and is replaced after an error, together with the root, id mask and atoms read from it.
 */
#include "selection/x11_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace kr {
namespace {

// xcb allocates replies with malloc and leaves freeing them to the caller. A failed request gives
// a null reply, so users test before reading.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Conn {
    // Guards all the other fields and the round trips made on the connection.
    std::mutex mutex;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::uint32_t id_mask = 0;
    xcb_atom_t active = 0, pid = 0, net_name = 0, utf8 = 0, primary = XCB_ATOM_PRIMARY;
};

// The 0 for only_if_exists makes the server create an atom nobody has used yet, so XCB_ATOM_NONE
// comes back only when the request fails.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return r ? r->atom : XCB_ATOM_NONE;
}

// The length 4096 counts units of four bytes, so at most 16384 bytes are read and the rest is cut
// off. A property of another type than the one asked for comes back empty.
std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t a, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, xcb_get_property(c, 0, w, a, type, 0, 4096), nullptr),
                                      &std::free);
    if (!r)
        return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

// Fewer than four bytes give 0, which callers take as no window or an unknown pid.
std::uint32_t word(const std::string& bytes) {
    std::uint32_t v = 0;
    if (bytes.size() >= 4)
        std::memcpy(&v, bytes.data(), 4);
    return v;
}

// Locked by the caller. Null without a display.
xcb_connection_t* connection(Conn& conn) {
    // An xcb connection in error never recovers, so it is closed and a new one is opened below.
    if (conn.c && xcb_connection_has_error(conn.c)) {
        xcb_disconnect(conn.c);
        conn.c = nullptr;
    }
    if (!conn.c) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, and that object must be released too.
        // conn.c stays null, so the next call tries again.
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            return nullptr;
        }
        conn.c = c;
        conn.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        conn.id_mask = xcb_get_setup(c)->resource_id_mask;
        conn.active = intern(c, "_NET_ACTIVE_WINDOW");
        conn.pid = intern(c, "_NET_WM_PID");
        conn.net_name = intern(c, "_NET_WM_NAME");
        conn.utf8 = intern(c, "UTF8_STRING");
    }
    return conn.c;
}

// WM_CLASS, "instance\0class\0"; false when the window has none.
bool read_class(xcb_connection_t* c, ActiveWindow& out) {
    const std::string both = property(c, out.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (both.empty())
        return false;
    // For "term\0Term\0" nul is 4, which gives instance "term" and class "Term". Without a NUL the
    // whole text becomes the instance and the class stays empty.
    const std::size_t nul = both.find('\0');
    out.instance = both.substr(0, nul);
    if (nul != std::string::npos) {
        out.cls = both.substr(nul + 1);
        if (const std::size_t end = out.cls.find('\0'); end != std::string::npos)
            out.cls.resize(end);
    }
    return true;
}

Conn& shared() {
    static Conn* conn = new Conn; // never destroyed: worker threads may still ask at exit
    return *conn;
}

} // namespace

std::optional<ActiveWindow> read_active_window(bool with_title) {
    Conn& conn = shared();
    std::lock_guard lock(conn.mutex);
    xcb_connection_t* c = connection(conn);
    if (!c)
        return std::nullopt;
    ActiveWindow out;
    out.window = word(property(c, conn.root, conn.active, XCB_ATOM_WINDOW));
    if (out.window == 0)
        return std::nullopt;
    out.pid = word(property(c, out.window, conn.pid, XCB_ATOM_CARDINAL));
    // The result is ignored on purpose: an active window without a class is still reported, with
    // empty names.
    read_class(c, out);
    if (with_title) {
        out.title = property(c, out.window, conn.net_name, conn.utf8);
        // Older programs set only WM_NAME, so it is the second choice.
        if (out.title.empty())
            out.title = property(c, out.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    }
    return out;
}

std::optional<ActiveWindow> read_key_receiver() {
    Conn& conn = shared();
    std::lock_guard lock(conn.mutex);
    xcb_connection_t* c = connection(conn);
    if (!c)
        return std::nullopt;
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr),
                                             &std::free);
    // These two values are markers and not windows, so there is nothing to walk up from.
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return std::nullopt;
    // The focus may sit on a child of the program's window: the first window up with a class is the program's.
    for (xcb_window_t w = focus->focus; w != 0 && w != conn.root;) {
        ActiveWindow out;
        out.window = w;
        if (read_class(c, out)) {
            out.pid = word(property(c, w, conn.pid, XCB_ATOM_CARDINAL));
            return out;
        }
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
        if (!tree)
            return std::nullopt;
        // Moves one level up. The loop ends at the root without asking for its class, so a chain
        // with no class gives none.
        w = tree->parent;
    }
    return std::nullopt;
}

// With an id mask of 0x001fffff, the ids 0x03200007 and 0x0320000a both reduce to 0x03200000 and
// belong to one client, while 0x03400001 does not. The owner is often a hidden helper window, so
// comparing whole ids would miss it.
bool primary_owned_by_client_of(std::uint32_t window) {
    Conn& conn = shared();
    std::lock_guard lock(conn.mutex);
    xcb_connection_t* c = connection(conn);
    if (!c || window == 0)
        return false;
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, conn.primary), nullptr), &std::free);
    if (!r || r->owner == XCB_NONE)
        return false;
    // Resource ids of one client share the bits outside the server's id mask.
    return (r->owner & ~conn.id_mask) == (window & ~conn.id_mask);
}

} // namespace kr
