/*
 * Captures one window from the off-screen pixmap that the Composite extension keeps for its
 * top-level, so windows covering it do not show. shoot_window finds the window's rectangles and
 * top-level with find_target, then has render scale the wanted region into a BGRA image on the
 * server and read it back. With a shadow, that first image has only the frame's size;
 * widened_frame measures on it how far the shadow reaches, and a second render captures the same
 * region at the larger size. Rectangles inside the capture are root pixels, while the returned
 * frame is in points.
 */
#include "capture/window_shot.h"

#include "capture/geometry.h"
#include "capture/grab.h"
#include "capture/window_list.h"
#include "capture/x_connection.h"

#include <xcb/composite.h>

#include <cmath>
#include <new>

namespace kr::capture {
namespace {

constexpr std::uint64_t kMaxImageBytes = std::uint64_t(1) << 30;

// Rows are packed without padding and alpha is the fourth byte of a pixel. There is no range
// check, so callers must keep x and y inside the image.
std::uint8_t alpha_at(const BgraImage& img, std::uint32_t x, std::uint32_t y) {
    return img.bytes[(std::size_t(y) * img.width + x) * 4 + 3];
}

// The window asked for and the top-level differ when a window manager puts the client inside its
// own frame window; the pixels are then taken from that frame.
struct Target {
    xcb_window_t toplevel = 0;
    PixelRect toplevel_outer;
    xcb_visualid_t visual = 0;
    PixelRect body;   // the frame without a client-side shadow, root pixels
    PixelRect shadow; // the frame with it (the body when there is none)
};

// RENDER uses 16.16 fixed point: 1.5 becomes 98304.
xcb_render_fixed_t fixed(double v) { return xcb_render_fixed_t(std::lround(v * 65536.0)); }

// Where the window is and what holds its pixels; none when it is gone.
std::optional<Target> find_target(CaptureConnection& conn, xcb_window_t id) {
    xcb_connection_t* c = conn.c;
    // All four requests are sent before the first reply is read, so they share one round trip.
    auto frame = xcb_get_property(c, 0, id, conn.atom(AtomId::NetFrameExtents), XCB_ATOM_CARDINAL, 0, 4);
    auto gtk = xcb_get_property(c, 0, id, conn.atom(AtomId::GtkFrameExtents), XCB_ATOM_CARDINAL, 0, 4);
    auto geometry = xcb_get_geometry(c, id);
    auto origin = xcb_translate_coordinates(c, id, conn.root, 0, 0);
    XReply<xcb_get_property_reply_t> fr(xcb_get_property_reply(c, frame, nullptr));
    XReply<xcb_get_property_reply_t> gr(xcb_get_property_reply(c, gtk, nullptr));
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometry, nullptr));
    XReply<xcb_translate_coordinates_reply_t> o(xcb_translate_coordinates_reply(c, origin, nullptr));
    // Only geometry and origin are required; a window without extents properties is normal.
    if (!g || !o)
        return std::nullopt;
    WindowFacts f;
    f.x = o->dst_x;
    f.y = o->dst_y;
    f.w = g->width;
    f.h = g->height;
    // Sixteen bytes are four 32-bit values; a shorter or differently formatted property counts as
    // absent.
    auto four = [](const XReply<xcb_get_property_reply_t>& r) -> std::optional<std::array<std::uint32_t, 4>> {
        if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 16)
            return std::nullopt;
        auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        return std::array<std::uint32_t, 4>{v[0], v[1], v[2], v[3]};
    };
    f.frame_extents = four(fr);
    f.gtk_extents = four(gr);
    // Scale 1 keeps the result in root pixels, the unit render needs.
    Rect b = window_bounds(f, 1.0);
    Target t;
    t.body = {std::llround(b.x), std::llround(b.y), std::llround(b.w), std::llround(b.h)};
    t.shadow = t.body;
    // The client paints its shadow inside its own window, so the untrimmed client rectangle is the
    // frame with the shadow.
    if (f.gtk_extents)
        t.shadow = {f.x, f.y, f.w, f.h};
    // The root's child holding the window: the window manager's frame, or the window itself.
    xcb_window_t w = id;
    // Climbs one parent at a time until the parent is the root. The depth limit ends the walk if
    // the tree keeps changing, and a window destroyed on the way gives no reply and so none.
    for (int depth = 0;; ++depth) {
        XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!tree || depth > 32)
            return std::nullopt;
        if (tree->parent == conn.root)
            break;
        w = tree->parent;
    }
    XReply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    XReply<xcb_get_geometry_reply_t> tg(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    // Composite can name a pixmap only for a viewable window, so a minimised or unmapped one ends
    // here.
    if (!a || !tg || a->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    t.toplevel = w;
    t.visual = a->visual;
    // X reports the size without the border but the position of the outer corner, so both borders
    // are added: 200 wide with a border of 2 gives 204.
    t.toplevel_outer = {tg->x, tg->y, tg->width + 2 * tg->border_width, tg->height + 2 * tg->border_width};
    return t;
}

// The region of the top-level's pixmap (root pixels) scaled to pw x ph pixels, alpha kept.
PResult<BgraImage> render(CaptureConnection& conn, const Target& t, const PixelRect& region, std::uint32_t pw,
                          std::uint32_t ph) {
    if (std::uint64_t(pw) * ph * 4 > kMaxImageBytes || pw > 32767 || ph > 32767)
        return fail(PlatformError::failed("window too large"));
    xcb_connection_t* c = conn.c;
    xcb_render_pictformat_t format = conn.format_of(t.visual);
    if (!format)
        return fail(PlatformError::failed("window visual not supported"));
    BgraImage image;
    // The buffer is allocated before anything is created on the server, so this failure has
    // nothing to free.
    try {
        image.bytes.resize(std::size_t(pw) * ph * 4);
    } catch (const std::bad_alloc&) {
        return fail(PlatformError::failed("out of memory"));
    }
    image.width = pw;
    image.height = ph;

    xcb_pixmap_t contents = xcb_generate_id(c);
    // The checked request waits for the server's answer, as the window can vanish after
    // find_target. Once named, the pixmap stays valid until it is freed, even if the window goes
    // away.
    XReply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, t.toplevel, contents)));
    if (err)
        return fail(PlatformError::failed("window gone"));
    xcb_render_picture_t source = xcb_generate_id(c);
    xcb_render_create_picture(c, source, contents, format, 0, nullptr);
    double sx = double(region.w) / pw, sy = double(region.h) / ph;
    // The pixmap starts at the top-level's outer corner, so the region's root position is made
    // relative to that corner.
    double ox = double(region.x - t.toplevel_outer.x), oy = double(region.y - t.toplevel_outer.y);
    // Destination pixel (dx, dy) samples the source at (sx * dx + ox, sy * dy + oy).
    xcb_render_transform_t m{fixed(sx), 0, fixed(ox), 0, fixed(sy), fixed(oy), 0, 0, fixed(1)};
    xcb_render_set_picture_transform(c, source, m);
    // At equal size the pixels map one to one and need no smoothing filter.
    if (std::uint32_t(region.w) != pw || std::uint32_t(region.h) != ph) {
        static const char kFilter[] = "good";
        xcb_render_set_picture_filter(c, source, sizeof kFilter - 1, kFilter, 0, nullptr);
    }
    xcb_pixmap_t target = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, target, conn.root, std::uint16_t(pw), std::uint16_t(ph));
    xcb_render_picture_t dest = xcb_generate_id(c);
    xcb_render_create_picture(c, dest, target, conn.argb32, 0, nullptr);
    xcb_rectangle_t all{0, 0, std::uint16_t(pw), std::uint16_t(ph)};
    // A new pixmap has undefined contents, so it starts out fully transparent.
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dest, {0, 0, 0, 0}, 1, &all);
    // The SRC operator copies alpha along with colour; blending with OVER would not be a plain
    // copy.
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, dest, 0, 0, 0, 0, 0, 0, std::uint16_t(pw),
                         std::uint16_t(ph));
    auto read = read_drawable(conn, target, 0, 0, std::uint16_t(pw), std::uint16_t(ph), image.bytes.data());
    // Everything is freed before the read result is tested, so success and failure release the
    // same four resources.
    xcb_render_free_picture(c, dest);
    xcb_free_pixmap(c, target);
    xcb_render_free_picture(c, source);
    xcb_free_pixmap(c, contents);
    conn.sync_and_drain();
    if (!read)
        return fail(PlatformError::failed("window gone"));
    return image;
}

} // namespace

// Example: a frame 100 points wide gives an image 100 pixels wide, with the opaque body at pixels
// 10 to 89 and the shadow reaching 0 to 99. The body's 80 pixels stand for 100 points, so k =
// 1.25, the new width is 125 and x moves left by 12.5.
std::optional<Rect> widened_frame(const BgraImage& first, Rect frame) {
    std::uint32_t w = first.width, h = first.height;
    if (w == 0 || h == 0 || first.bytes.size() < std::size_t(w) * h * 4)
        return std::nullopt;
    std::uint32_t mid_row = h / 2, mid_col = w / 2;
    std::optional<std::uint32_t> L, R, T, B;
    for (std::uint32_t x = 0; x < w && !L; ++x)
        if (alpha_at(first, x, mid_row) == 255)
            L = x;
    // The test decrements after comparing, so x runs from w - 1 down to 0 without the unsigned
    // value wrapping.
    for (std::uint32_t x = w; x-- > 0 && !R;)
        if (alpha_at(first, x, mid_row) == 255)
            R = x;
    for (std::uint32_t y = 0; y < h && !T; ++y)
        if (alpha_at(first, mid_col, y) == 255)
            T = y;
    for (std::uint32_t y = h; y-- > 0 && !B;)
        if (alpha_at(first, mid_col, y) == 255)
            B = y;
    if (!L || !R || !T || !B || *R <= *L || *B <= *T)
        return std::nullopt;
    // Bounding box of every pixel that is not fully transparent, each side scanned inwards until it meets one.
    auto row_has = [&](std::uint32_t y) {
        for (std::uint32_t x = 0; x < w; ++x)
            if (alpha_at(first, x, y))
                return true;
        return false;
    };
    std::uint32_t top = 0, bottom = h - 1;
    while (top < h && !row_has(top))
        ++top;
    if (top == h)
        return std::nullopt;
    // Needs no bound of its own: row top is known to hold a visible pixel, so the scan stops there
    // at the latest.
    while (!row_has(bottom))
        --bottom;
    // Rows outside top..bottom are fully transparent and need no scan. A visible pixel lies within
    // them, so both column loops below end.
    auto col_has = [&](std::uint32_t x) {
        for (std::uint32_t y = top; y <= bottom; ++y)
            if (alpha_at(first, x, y))
                return true;
        return false;
    };
    std::uint32_t left = 0, right = w - 1;
    while (!col_has(left))
        ++left;
    while (!col_has(right))
        --right;
    double k = frame.w / double(*R - *L + 1);
    double wn = double(right - left + 1) * k;
    if (frame.w + 1 >= wn)
        return std::nullopt; // the shadow adds at most one point
    double hn = double(bottom - top + 1) * k;
    return Rect{frame.x - double(*L - left) * k, frame.y - double(*T - top) * k, wn, hn};
}

PResult<WindowShot> shoot_window(std::uint32_t id, bool with_shadow) {
    auto shared = capture_connection();
    if (!shared)
        return fail(PlatformError::no_permission("screen"));
    CaptureConnection& conn = *shared;
    // Without redirection there is no off-screen pixmap for render to name.
    if (!conn.has_composite || !conn.has_render || !conn.redirected)
        return fail(PlatformError::failed("window capture needs the Composite and RENDER extensions"));
    auto target = find_target(conn, id);
    if (!target || empty(target->body))
        return fail(PlatformError::failed("window gone"));
    double s = capture_scale(conn);
    Rect frame{double(target->body.x) / s, double(target->body.y) / s, double(target->body.w) / s,
               double(target->body.h) / s};
    const PixelRect& region = with_shadow ? target->shadow : target->body;
    // The size comes from the frame even when the region includes the shadow. That squeeze is what
    // widened_frame expects, as it takes the opaque body to stand for the frame's full width.
    auto first = render(conn, *target, region, pixel_size(frame.w, s), pixel_size(frame.h, s));
    if (!first)
        return fail(first.error());
    if (!with_shadow)
        return WindowShot{std::move(*first), frame.x, frame.y, frame.w, frame.h};
    // None means there is no clear opaque body or hardly any shadow; the first image then already
    // fits the frame.
    auto wider = widened_frame(*first, frame);
    if (!wider)
        return WindowShot{std::move(*first), frame.x, frame.y, frame.w, frame.h};
    // Same region as before, now at a size that leaves room for the shadow. The rectangle returned
    // below is the widened one, so image and position agree.
    auto second = render(conn, *target, region, pixel_size(wider->w, s), pixel_size(wider->h, s));
    if (!second)
        return fail(second.error());
    return WindowShot{std::move(*second), wider->x, wider->y, wider->w, wider->h};
}

} // namespace kr::capture
