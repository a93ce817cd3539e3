/*
 * Turns the X server's view of the screen into the list of windows a user can pick. list_windows
 * gets the connection, has read_window_facts collect the raw properties, and hands them with the
 * current desktop, scale and own process id to pick_windows, which sends no requests itself.
 * pick_windows asks layer_of for a layer class and window_bounds for a rectangle in points, then
 * drops what fails a rule. The order is front-most first and passes through unchanged. An optional
 * fact that could not be read stays empty, and the rules do not drop a window for that.
 */
#include "capture/window_list.h"

#include "capture/grab.h"
#include "capture/x_connection.h"

#include <glib.h>
#include <unistd.h>
#include <xcb/res.h>

#include <fstream>

namespace kr::capture {
namespace {

// Equals 400 x 300 and is compared with a strict greater-than, so a window of exactly that area
// stays.
constexpr double kMaxRaisedArea = 120000; // square points of a window on layers 1..23

bool is_menu_like(WindowType t) {
    return t == WindowType::Menu || t == WindowType::DropdownMenu || t == WindowType::PopupMenu ||
           t == WindowType::Tooltip || t == WindowType::Combo || t == WindowType::Dnd;
}

// GLib returns a new buffer that must go back through g_free, so the text is copied out first.
std::string valid_utf8(const std::string& s) {
    gchar* fixed = g_utf8_make_valid(s.data(), gssize(s.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// Latin-1 codes equal Unicode code points, so a byte from 0x80 up becomes two UTF-8 bytes: 0xE9
// gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // and they would pass the ASCII test.
    for (unsigned char ch : s) {
        if (ch < 0x80) {
            out += char(ch);
        } else {
            out += char(0xc0 | (ch >> 6));
            out += char(0x80 | (ch & 0x3f));
        }
    }
    return out;
}

// The process may have exited by now; the open or the read then fails and gives none. getline
// drops the newline that ends the entry.
std::optional<std::string> read_comm(std::uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (!f || !std::getline(f, line))
        return std::nullopt;
    return line;
}

} // namespace

// The order of the tests is the precedence: the popup flag beats any type, and a special type
// beats keep-above, so a dock with f.above set stays on 20.
std::optional<int> layer_of(const WindowFacts& f) {
    if (f.popup)
        return 101;
    // The first type the list knows decides, as for a window manager; none means a normal window.
    std::optional<WindowType> type = f.types.empty() ? std::nullopt : std::optional(f.types.front());
    // An empty optional is unequal to every type, so a window without a known type falls through
    // to the keep-above test.
    if (type == WindowType::Desktop)
        return std::nullopt;
    if (type && is_menu_like(*type))
        return 101;
    if (type == WindowType::Dock)
        return 20;
    if (type == WindowType::Notification)
        return 23;
    if (type == WindowType::Utility || type == WindowType::Toolbar || type == WindowType::Splash)
        return 3;
    if (f.above)
        return 3;
    return 0;
}

// Works in pixels and divides by the scale last, since the extents are pixels too. With x = 100, w
// = 400, left and right frame extents of 5 and scale 2, x is 95 / 2 = 47.5 and w is 410 / 2 = 205.
// Shadow extents larger than the window give a negative size, which pick_windows drops.
Rect window_bounds(const WindowFacts& f, double scale) {
    double x = double(f.x), y = double(f.y), w = double(f.w), h = double(f.h);
    if (f.frame_extents) {
        const auto& e = *f.frame_extents; // left, right, top, bottom
        x -= e[0];
        y -= e[2];
        // The conversion comes before the sum, because two large 32-bit extents added as integers
        // would wrap.
        w += double(e[0]) + e[1];
        h += double(e[2]) + e[3];
    }
    // Window managers that frame nothing still set zero extents, so both are applied.
    if (f.gtk_extents) {
        const auto& e = *f.gtk_extents;
        x += e[0];
        y += e[2];
        w -= double(e[0]) + e[1];
        h -= double(e[2]) + e[3];
    }
    return {x / scale, y / scale, w / scale, h / scale};
}

std::vector<OnScreenWindow> pick_windows(const std::vector<WindowFacts>& windows, const PickContext& context) {
    std::vector<OnScreenWindow> out;
    for (const WindowFacts& f : windows) {
        auto layer = layer_of(f);
        if (!layer)
            continue;
        // A window with an unknown pid cannot be matched to this process and is kept.
        if (f.pid && *f.pid == context.own_pid)
            continue;
        if (f.hidden)
            continue;
        // 0xFFFFFFFF marks a window shown on all desktops. The rule applies only when both the
        // window's desktop and the current one are known.
        if (f.desktop && *f.desktop != 0xFFFFFFFFu && context.current_desktop && *f.desktop != *context.current_desktop)
            continue;
        if (f.opacity && *f.opacity <= 0.01)
            continue;
        Rect b = window_bounds(f, context.scale);
        // The minimum is in points, after scaling and after the extents are applied, so
        // decorations can lift a small client window over it.
        if (!(b.w >= 8 && b.h >= 8))
            continue;
        // Normal windows (0) and popups (101) may have any size; the area limit is for the layers
        // in between.
        if (*layer != 0 && *layer != 101 && b.w * b.h > kMaxRaisedArea)
            continue;
        OnScreenWindow w;
        // The fallbacks test for presence, not for text: a title that is set but empty still wins
        // over wm_name.
        w.owner = f.wm_class ? *f.wm_class : f.comm ? *f.comm : std::string();
        w.title = f.net_wm_name ? *f.net_wm_name : f.wm_name ? *f.wm_name : std::string();
        w.x = b.x;
        w.y = b.y;
        w.w = b.w;
        w.h = b.h;
        w.id = f.id;
        out.push_back(std::move(w));
    }
    return out;
}

// Works in passes: collect ids, send the requests for all windows, read the replies, then fill in
// missing pids and process names. A window that vanishes on the way is left out without failing
// the whole list.
std::optional<std::vector<WindowFacts>> read_window_facts(CaptureConnection& conn) {
    xcb_connection_t* c = conn.c;
    auto stacking = read_cardinals(c, conn.root, conn.atom(AtomId::NetClientListStacking));
    if (!stacking)
        return std::nullopt;
    std::vector<WindowFacts> facts;
    auto children = root_children(conn);
    // The X server lists children bottom to top, so walking backwards puts the topmost popup
    // first.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->viewable && it->override_redirect && !it->input_only) {
            WindowFacts f;
            f.id = it->id;
            f.popup = true;
            facts.push_back(f);
        }
    for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
        WindowFacts f;
        f.id = *it;
        facts.push_back(f);
    }

    // These values index both atoms and the reply array, so the two lists must keep the same
    // order.
    enum Prop { Class, NetName, Name, Pid, Type, State, Desktop, Opacity, Frame, Gtk, PropCount };
    const xcb_atom_t atoms[PropCount] = {
        XCB_ATOM_WM_CLASS,           conn.atom(AtomId::NetWmName),       XCB_ATOM_WM_NAME,
        conn.atom(AtomId::NetWmPid),   conn.atom(AtomId::NetWmWindowType), conn.atom(AtomId::NetWmState),
        conn.atom(AtomId::NetWmDesktop), conn.atom(AtomId::NetWmWindowOpacity), conn.atom(AtomId::NetFrameExtents),
        conn.atom(AtomId::GtkFrameExtents),
    };
    struct Cookies {
        xcb_get_property_cookie_t props[PropCount];
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
    };
    // Requests for all windows go out before the first reply is awaited, which avoids a round trip
    // for each property of each window.
    std::vector<Cookies> cookies(facts.size());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        // The length of 1024 counts 4-byte units, so at most 4096 bytes of a property arrive and a
        // longer title is cut.
        for (int p = 0; p < PropCount; ++p)
            cookies[i].props[p] = xcb_get_property(c, 0, facts[i].id, atoms[p], XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
        cookies[i].geometry = xcb_get_geometry(c, facts[i].id);
        cookies[i].origin = xcb_translate_coordinates(c, facts[i].id, conn.root, 0, 0);
    }
    const std::pair<xcb_atom_t, WindowType> type_atoms[] = {
        {conn.atom(AtomId::TypeNormal), WindowType::Normal},     {conn.atom(AtomId::TypeDialog), WindowType::Dialog},
        {conn.atom(AtomId::TypeDesktop), WindowType::Desktop},   {conn.atom(AtomId::TypeDock), WindowType::Dock},
        {conn.atom(AtomId::TypeToolbar), WindowType::Toolbar},   {conn.atom(AtomId::TypeMenu), WindowType::Menu},
        {conn.atom(AtomId::TypeUtility), WindowType::Utility},   {conn.atom(AtomId::TypeSplash), WindowType::Splash},
        {conn.atom(AtomId::TypeDropdownMenu), WindowType::DropdownMenu},
        {conn.atom(AtomId::TypePopupMenu), WindowType::PopupMenu}, {conn.atom(AtomId::TypeTooltip), WindowType::Tooltip},
        {conn.atom(AtomId::TypeNotification), WindowType::Notification},
        {conn.atom(AtomId::TypeCombo), WindowType::Combo},       {conn.atom(AtomId::TypeDnd), WindowType::Dnd},
    };

    std::vector<WindowFacts> out;
    std::vector<xcb_res_query_client_ids_cookie_t> pid_cookies;
    std::vector<std::size_t> pid_missing;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        WindowFacts& f = facts[i];
        XReply<xcb_get_property_reply_t> r[PropCount];
        for (int p = 0; p < PropCount; ++p)
            r[p].reset(xcb_get_property_reply(c, cookies[i].props[p], nullptr));
        // Geometry and origin are fetched before the gone check, so a skipped window leaves none
        // of its replies waiting in the connection.
        XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, cookies[i].geometry, nullptr));
        XReply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(c, cookies[i].origin, nullptr));
        if (!g || !o)
            continue; // gone meanwhile
        f.x = o->dst_x;
        f.y = o->dst_y;
        f.w = g->width;
        f.h = g->height;
        // A property that does not exist comes back with type None and yields none, which differs
        // from one set to an empty string.
        auto bytes = [&](int p) -> std::optional<std::string> {
            if (!r[p] || r[p]->format != 8 || r[p]->type == XCB_ATOM_NONE)
                return std::nullopt;
            return std::string(static_cast<const char*>(xcb_get_property_value(r[p].get())),
                               std::size_t(xcb_get_property_value_length(r[p].get())));
        };
        // The value length is in bytes, hence the division by 4. A wrong format gives an empty
        // list, the same as a missing property.
        auto cards = [&](int p) -> std::vector<std::uint32_t> {
            if (!r[p] || r[p]->format != 32)
                return {};
            auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r[p].get()));
            return {v, v + xcb_get_property_value_length(r[p].get()) / 4};
        };
        if (auto cls = bytes(Class)) {
            // "instance\0class\0"
            auto nul = cls->find('\0');
            // "gedit\0Gedit\0" gives "Gedit". A missing final NUL is accepted, and an empty class
            // leaves wm_class unset so that the process name can stand in.
            if (nul != std::string::npos) {
                std::string name = cls->substr(nul + 1);
                if (auto end = name.find('\0'); end != std::string::npos)
                    name.resize(end);
                if (!name.empty())
                    f.wm_class = valid_utf8(name);
            }
        }
        if (auto t = bytes(NetName))
            f.net_wm_name = valid_utf8(*t);
        // Only the STRING type is Latin-1; text of another type goes straight to the UTF-8 repair.
        if (auto t = bytes(Name))
            f.wm_name = valid_utf8(r[Name]->type == XCB_ATOM_STRING ? latin1_to_utf8(*t) : *t);
        if (auto v = cards(Pid); !v.empty())
            f.pid = v[0];
        // The outer loop follows the property, not the table, because layer_of relies on the first
        // entry. The None test keeps a zero in the property from matching an entry whose atom is
        // None.
        for (std::uint32_t a : cards(Type))
            for (const auto& [atom, type] : type_atoms)
                if (a == atom && atom != XCB_ATOM_NONE)
                    f.types.push_back(type);
        for (std::uint32_t a : cards(State)) {
            f.hidden |= a == conn.atom(AtomId::StateHidden);
            f.above |= a == conn.atom(AtomId::StateAbove);
        }
        if (auto v = cards(Desktop); !v.empty())
            f.desktop = v[0];
        if (auto v = cards(Opacity); !v.empty())
            f.opacity = double(v[0]) / 4294967295.0;
        if (auto v = cards(Frame); v.size() >= 4)
            f.frame_extents = std::array<std::uint32_t, 4>{v[0], v[1], v[2], v[3]};
        if (auto v = cards(Gtk); v.size() >= 4)
            f.gtk_extents = std::array<std::uint32_t, 4>{v[0], v[1], v[2], v[3]};
        if (!f.pid && conn.has_res) {
            xcb_res_client_id_spec_t spec{f.id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            pid_cookies.push_back(xcb_res_query_client_ids(c, 1, &spec));
            // Stores the index the window is about to get in out, which falls behind i once a
            // vanished window has been skipped.
            pid_missing.push_back(out.size());
        }
        out.push_back(std::move(f));
    }
    for (std::size_t k = 0; k < pid_cookies.size(); ++k) {
        XReply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(c, pid_cookies[k], nullptr));
        if (!r)
            continue;
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it))
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
                out[pid_missing[k]].pid = *xcb_res_client_id_value_value(it.data);
    }
    // Must follow the pid replies above, since they may supply the pid whose process name is read
    // here.
    for (WindowFacts& f : out)
        if (!f.wm_class && f.pid)
            f.comm = read_comm(*f.pid);
    return out;
}

std::vector<OnScreenWindow> list_windows() {
    auto conn = capture_connection();
    if (!conn)
        return {};
    auto facts = read_window_facts(*conn);
    if (!facts)
        return {};
    PickContext context;
    context.own_pid = std::uint32_t(getpid());
    // Without a readable current desktop the field stays empty and windows of all desktops are
    // listed.
    if (auto d = read_cardinals(conn->c, conn->root, conn->atom(AtomId::NetCurrentDesktop), 1); d && !d->empty())
        context.current_desktop = (*d)[0];
    context.scale = capture_scale(*conn);
    return pick_windows(*facts, context);
}

} // namespace kr::capture
