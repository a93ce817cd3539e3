/*
 * Opens an xcb connection for screen capture and reads window properties, the pixel scale and the
 * monitor list over it. Opening fills one object with the screen's basics, the atoms, a flag per
 * usable extension and the RENDER format tables, which later queries read instead of asking the
 * server again. Callers share one process-wide object, replaced once its connection has broken. A
 * failed property read gives an empty optional, a failed scale or monitor query a default, and a
 * failed open null.
 */
#include "capture/x_connection.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kr::capture {
namespace {

// The order must follow AtomId, since atom() indexes with the enum value. The assertion below
// compares only the lengths: two swapped names would still compile and make lookups return the
// wrong atom.
constexpr const char* kAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_XROOTPMAP_ID",
    "_XSETTINGS_S0",
    "_XSETTINGS_SETTINGS",
};
static_assert(std::size(kAtomNames) == std::size_t(AtomId::Count));

// The reply belongs to xcb's cache and must not be freed, unlike the XReply values elsewhere.
bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
    return r && r->present;
}

} // namespace

CaptureConnection::~CaptureConnection() {
    if (c)
        xcb_disconnect(c);
}

std::shared_ptr<CaptureConnection> CaptureConnection::open(const char* display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display, &screen_number);
    if (!c)
        return nullptr;
    // The object takes the connection before the error check, so the early returns below
    // disconnect through the destructor.
    std::shared_ptr<CaptureConnection> conn(new CaptureConnection);
    conn->c = c;
    if (xcb_connection_has_error(c))
        return nullptr;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // A screen number past the last root leaves rem at 0, and the open fails.
    for (int i = 0; i < screen_number && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return nullptr;
    conn->root = it.data->root;
    conn->root_visual = it.data->root_visual;
    conn->root_depth = it.data->root_depth;
    conn->screen_width = it.data->width_in_pixels;
    conn->screen_height = it.data->height_in_pixels;
    conn->resource_mask = setup->resource_id_mask;
    conn->lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;

    // Extensions and atoms, pipelined.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_render_id);
    xcb_prefetch_extension_data(c, &xcb_res_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    // One loop sends the requests and the next collects the replies, so the names cost about one
    // round trip, not one each. The second argument 0 creates atoms the server lacks, so a name
    // nobody has used yet still gets a valid atom.
    xcb_intern_atom_cookie_t atoms[std::size(kAtomNames)];
    for (std::size_t i = 0; i < std::size(kAtomNames); ++i)
        atoms[i] = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(kAtomNames[i])), kAtomNames[i]);
    for (std::size_t i = 0; i < std::size(kAtomNames); ++i) {
        XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, atoms[i], nullptr));
        conn->m_atoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    if (has_extension(c, &xcb_shm_id)) {
        XReply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        conn->has_shm = v != nullptr;
    }
    if (has_extension(c, &xcb_composite_id)) {
        XReply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // NameWindowPixmap needs 0.2.
        conn->has_composite = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (has_extension(c, &xcb_res_id)) {
        XReply<xcb_res_query_version_reply_t> v(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
        // Client ids (with their process) came with 1.2.
        conn->has_res = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }
    if (has_extension(c, &xcb_randr_id)) {
        XReply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // GetMonitors, used by list_displays, came with 1.5: 1.4 fails here, 1.5 and 2.0 pass.
        conn->has_randr = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    if (has_extension(c, &xcb_render_id)) {
        XReply<xcb_render_query_version_reply_t> v(
            xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
        XReply<xcb_render_query_pict_formats_reply_t> f(
            xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
        if (v && f) {
            conn->has_render = true;
            for (auto fi = xcb_render_query_pict_formats_formats_iterator(f.get()); fi.rem;
                 xcb_render_pictforminfo_next(&fi)) {
                const xcb_render_pictforminfo_t& info = *fi.data;
                if (info.type != XCB_RENDER_PICT_TYPE_DIRECT)
                    continue;
                const auto& d = info.direct;
                // The masks apply after the shift, so this is 0xRRGGBB in the low 24 bits: red
                // 0x12, green 0x34 and blue 0x56 make 0x123456.
                bool rgb_888 = d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0 && d.red_mask == 0xff &&
                               d.green_mask == 0xff && d.blue_mask == 0xff;
                if (d.alpha_mask)
                    conn->m_alpha_formats.push_back(info.id);
                if (rgb_888 && info.depth == 24 && d.alpha_mask == 0)
                    conn->rgb24 = info.id;
                if (rgb_888 && info.depth == 32 && d.alpha_mask == 0xff && d.alpha_shift == 24)
                    conn->argb32 = info.id;
            }
            for (auto si = xcb_render_query_pict_formats_screens_iterator(f.get()); si.rem;
                 xcb_render_pictscreen_next(&si))
                for (auto di = xcb_render_pictscreen_depths_iterator(si.data); di.rem; xcb_render_pictdepth_next(&di))
                    for (auto vi = xcb_render_pictdepth_visuals_iterator(di.data); vi.rem;
                         xcb_render_pictvisual_next(&vi))
                        conn->m_visual_formats.push_back({vi.data->visual, vi.data->format});
            // A server lacking either format counts as having no RENDER, so has_render implies
            // that both ids are set.
            if (!conn->rgb24 || !conn->argb32)
                conn->has_render = false;
        }
    }
    if (conn->has_composite) {
        // Automatic redirection may be held by many clients at once, beside a compositor's manual one.
        xcb_void_cookie_t ck = xcb_composite_redirect_subwindows_checked(c, conn->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Waits for the server's verdict; a null error means success. A refusal only leaves
        // redirected false, and the open goes on.
        XReply<xcb_generic_error_t> err(xcb_request_check(c, ck));
        conn->redirected = !err;
    }
    // A connection lost midway makes the replies above come back null, which looks like missing
    // extensions. This check keeps such an object from being returned.
    if (xcb_connection_has_error(c))
        return nullptr;
    return conn;
}

xcb_render_pictformat_t CaptureConnection::format_of(xcb_visualid_t visual) const {
    for (const auto& e : m_visual_formats)
        if (e.visual == visual)
            return e.format;
    return 0;
}

// A format not gathered in open counts as opaque.
bool CaptureConnection::format_has_alpha(xcb_render_pictformat_t format) const {
    return std::find(m_alpha_formats.begin(), m_alpha_formats.end(), format) != m_alpha_formats.end();
}

// The server handles a connection's requests in order, so once this reply is here, the errors of
// earlier requests have arrived too. The loop takes what is queued without reading the socket
// again. Events are dropped along with the errors.
void CaptureConnection::sync_and_drain() {
    XReply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c))
        std::free(e);
}

// The lock is held during open, so threads arriving together share one connection. Replacing a
// broken one drops only this reference: holders of the old pointer keep it alive until they let
// go. A failed open stores null, so the next call tries again.
std::shared_ptr<CaptureConnection> capture_connection() {
    static std::mutex mutex;
    static std::shared_ptr<CaptureConnection> current;
    std::lock_guard lock(mutex);
    if (!current || current->broken())
        current = CaptureConnection::open(nullptr);
    return current;
}

std::optional<std::vector<std::uint32_t>> read_cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                                         std::uint32_t max_items) {
    if (prop == XCB_ATOM_NONE)
        return std::nullopt;
    // The length limit is in 4-byte units, which here equals items; a longer list is cut at
    // max_items.
    XReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, max_items), nullptr));
    if (!r || r->format != 32 || r->type == XCB_ATOM_NONE)
        return std::nullopt;
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes: 12 bytes make 3 items. A property that exists but is empty gives an
    // empty vector, not none.
    int n = xcb_get_property_value_length(r.get()) / 4;
    return std::vector<std::uint32_t>(v, v + n);
}

std::optional<std::string> read_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
    if (prop == XCB_ATOM_NONE)
        return std::nullopt;
    // The limit is 4096 units of 4 bytes, so at most 16384 bytes come back, with no conversion of
    // encoding.
    XReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
    if (!r || r->format != 8 || r->type == XCB_ATOM_NONE)
        return std::nullopt;
    auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(v, std::size_t(xcb_get_property_value_length(r.get())));
}

// Walks the entries from byte 12 until an integer with the wanted name turns up. Entries vary in
// length, so each must be measured to find the next. With Gdk/WindowScalingFactor as the first
// entry, the 23-byte name is padded to 24 and the value sits at 12 + 4 + 24 + 4 = 44.
std::optional<std::int32_t> xsettings_int(std::string_view blob, std::string_view name) {
    if (blob.size() < 12)
        return std::nullopt;
    bool msb = blob[0] == 1;
    // Reads an unsigned number in the blob's byte order, or none if it would pass the end. The
    // bytes 00 02 give 2 with msb and 512 without.
    auto card = [&](std::size_t at, int bytes) -> std::optional<std::uint32_t> {
        if (at + std::size_t(bytes) > blob.size())
            return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            auto b = std::uint8_t(blob[at + (msb ? std::size_t(i) : std::size_t(bytes - 1 - i))]);
            v = (v << 8) | b;
        }
        return v;
    };
    auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
    auto count = card(8, 4);
    if (!count)
        return std::nullopt;
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto type = card(at, 1);
        auto name_len = card(at + 2, 2);
        // The name must lie inside the blob before a view of it is taken.
        if (!type || !name_len || at + 4 + *name_len > blob.size())
            return std::nullopt;
        std::string_view this_name = blob.substr(at + 4, *name_len);
        at += 4 + pad4(*name_len) + 4; // header, name, last-change serial
        switch (*type) {
        case 0: { // integer
            auto v = card(at, 4);
            if (!v)
                return std::nullopt;
            // Only integer entries are compared, so a string or colour of the same name is passed
            // over.
            if (this_name == name)
                return std::int32_t(*v);
            at += 4;
            break;
        }
        case 1: { // string
            auto len = card(at, 4);
            if (!len || at + 4 + pad4(*len) > blob.size())
                return std::nullopt;
            at += 4 + pad4(*len);
            break;
        }
        case 2: // colour: four 16-bit values
            at += 8;
            break;
        default:
            // The length of an unknown type is unknown, so the next entry cannot be found.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

double capture_scale(const CaptureConnection& conn) {
    // GDK reads GDK_SCALE as a whole number; 0 or junk means 1.
    if (const char* s = std::getenv("GDK_SCALE")) {
        // A set GDK_SCALE settles the result even when unusable, and XSETTINGS is not asked: "2"
        // gives 2, "1.5" stops at the point and gives 1, "abc" parses as 0 and gives 1.
        long v = std::strtol(s, nullptr, 10);
        return v >= 1 && v <= 64 ? double(v) : 1.0;
    }
    xcb_connection_t* c = conn.c;
    XReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, conn.atom(AtomId::XSettingsSelection)), nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return 1.0;
    XReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, owner->owner, conn.atom(AtomId::XSettingsSettings), XCB_GET_PROPERTY_TYPE_ANY, 0, 65536),
        nullptr));
    if (!r || r->format != 8)
        return 1.0;
    // A view into the reply, so r must stay alive until the parsing is done.
    std::string_view blob(static_cast<const char*>(xcb_get_property_value(r.get())),
                          std::size_t(xcb_get_property_value_length(r.get())));
    auto v = xsettings_int(blob, "Gdk/WindowScalingFactor");
    return v && *v >= 1 && *v <= 64 ? double(*v) : 1.0;
}

std::vector<PixelRect> list_displays(const CaptureConnection& conn) {
    std::vector<PixelRect> out;
    if (conn.has_randr) {
        XReply<xcb_randr_get_monitors_reply_t> r(
            xcb_randr_get_monitors_reply(conn.c, xcb_randr_get_monitors(conn.c, conn.root, 1), nullptr));
        if (r)
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it))
                if (it.data->width && it.data->height)
                    out.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
    }
    // Covers missing RandR 1.5, a failed request and monitors of zero size alike, so the list has
    // at least one entry.
    if (out.empty())
        out.push_back({0, 0, conn.screen_width, conn.screen_height});
    return out;
}

} // namespace kr::capture
