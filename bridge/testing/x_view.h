/*
 * Queries the X server over its own xcb connection and asks the window manager to close windows.
 * The constructor takes the first screen's root, find walks the tree below it, and the snapshots
 * it returns carry the ids that close expects. Queries block for a malloc'd reply that is freed
 * here; a null reply, as when a window vanishes during the walk, counts as no data.
 */
#pragma once
// The top-level windows on the X server as another client sees them: found by their exact title, with their size
// and whether the window manager keeps them above; and closed through the window manager.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace cvb::testing {

struct XWindow {
    xcb_window_t id = 0;
    int width = 0, height = 0;
    bool above = false;
};

class XView {
public:
    XView() : m_c(xcb_connect(nullptr, nullptr)) { m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root; }
    ~XView() { xcb_disconnect(m_c); }
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    // Makes a round trip on every call, as nothing is cached. The 0 has the server create a
    // missing atom, so XCB_ATOM_NONE comes back only when there is no reply.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        std::free(r);
        return a;
    }

    // The viewable windows with that exact title.
    std::vector<XWindow> find(const std::string& title) {
        std::vector<XWindow> found;
        walk(m_root, title, found);
        return found;
    }

    // As a pager or the close button does: the window manager is asked to close it.
    void close(xcb_window_t w) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("_NET_CLOSE_WINDOW");
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = 2;
        // Under EWMH the request goes to the root window with these masks, where the window
        // manager listens, while ev.window names the window to close.
        xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        // No reply is awaited, so without the flush the event could sit in xcb's buffer. The
        // window may still exist when close returns.
        xcb_flush(m_c);
    }

private:
    std::string property_text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        // The length counts 4-byte units, so at most 1024 bytes are read. A missing property, or
        // one of another type, gives "".
        auto* r = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, prop, type, 0, 256), nullptr);
        std::string s;
        if (r)
            s.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
        std::free(r);
        return s;
    }

    // Goes on below every window, matching or not, because a window manager may put a client's
    // window inside a frame of its own.
    void walk(xcb_window_t w, const std::string& title, std::vector<XWindow>& found) {
        auto* attrs = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr);
        const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        if (viewable && property_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING")) == title) {
            XWindow x{w};
            if (auto* g = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr)) {
                x.width = g->width;
                x.height = g->height;
                std::free(g);
            }
            auto* st = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32),
                                              nullptr);
            if (st) {
                auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(st));
                // The value length is in bytes and an atom takes 4, so a length of 8 means two
                // atoms.
                for (int i = 0; i < xcb_get_property_value_length(st) / 4; ++i)
                    x.above = x.above || atoms[i] == atom("_NET_WM_STATE_ABOVE");
                std::free(st);
            }
            found.push_back(x);
        }
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
        if (!tree)
            return;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            walk(kids[i], title, found);
        std::free(tree);
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root;
};

} // namespace cvb::testing
