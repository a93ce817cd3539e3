#include "capture/grab.h"

#include <xcb/composite.h>
#include <xcb/res.h>
#include <xcb/shm.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace kr::capture {
namespace {

// Images past this many bytes are refused rather than allocated (a rectangle of absurd size from a caller).
constexpr std::uint64_t kMaxImageBytes = std::uint64_t(1) << 30;

// Sets the fourth byte of packed 32-bit pixels to 255 (the padding byte of a 24-bit visual on a
// little-endian server). In blocks of a fixed size, so the compiler turns the inner loop into vector
// instructions.
void set_alpha(std::uint8_t* p, std::size_t bytes) {
    constexpr std::size_t kBlock = 64;
    std::size_t n = bytes / 4, i = 0;
    std::uint32_t block[kBlock];
    for (; i + kBlock <= n; i += kBlock) {
        std::memcpy(block, p + i * 4, sizeof block);
        for (std::size_t k = 0; k < kBlock; ++k)
            block[k] |= 0xff000000u;
        std::memcpy(p + i * 4, block, sizeof block);
    }
    for (; i < n; ++i)
        p[i * 4 + 3] = 255;
}

// Appends packed 32-bit pixels to `out` without first zeroing the space they go to (resize would write the
// whole image once more); `opaque` sets the fourth byte to 255 on each piece while it is still in the cache.
void append_pixels(std::vector<std::uint8_t>& out, const void* src, std::size_t bytes, bool opaque) {
    constexpr std::size_t kPiece = 64 * 1024;
    if (out.capacity() - out.size() < bytes)
        out.reserve(out.size() + bytes);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t at = 0; at < bytes; at += kPiece) {
        std::size_t n = std::min(kPiece, bytes - at), start = out.size();
        out.insert(out.end(), s + at, s + at + n);
        if (opaque)
            set_alpha(out.data() + start, n);
    }
}

// Copies packed 32-bit pixels into place, `opaque` as above.
void copy_pixels(std::uint8_t* dst, const void* src, std::size_t bytes, bool opaque) {
    constexpr std::size_t kPiece = 64 * 1024;
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t at = 0; at < bytes; at += kPiece) {
        std::size_t n = std::min(kPiece, bytes - at);
        std::memcpy(dst + at, s + at, n);
        if (opaque)
            set_alpha(dst + at, n);
    }
}

// Where a read puts its pixels: a place of the right size, or the end of a vector.
// Pieces are put in order.
struct PixelSink {
    std::uint8_t* dst = nullptr;
    std::vector<std::uint8_t>* out = nullptr;
    void put(const void* src, std::size_t bytes, bool opaque) {
        if (out) {
            append_pixels(*out, src, bytes, opaque);
        } else {
            copy_pixels(dst, src, bytes, opaque);
            dst += bytes;
        }
    }
};

// A shared-memory segment attached to one connection, grown as needed.
struct ShmSegment {
    std::weak_ptr<CaptureConnection> owner;
    const CaptureConnection* attached_to = nullptr;
    xcb_shm_seg_t seg = 0;
    void* addr = nullptr;
    std::size_t size = 0;

    ~ShmSegment() { release(); }
    void release() {
        if (auto c = owner.lock(); c && c.get() == attached_to && seg && !c->broken()) {
            xcb_shm_detach(c->c, seg);
            xcb_flush(c->c);
        }
        if (addr)
            shmdt(addr);
        addr = nullptr;
        seg = 0;
        size = 0;
        attached_to = nullptr;
    }
    // A segment of at least `need` bytes attached to `conn`; false when shared memory is refused.
    bool ensure(const std::shared_ptr<CaptureConnection>& conn, std::size_t need) {
        if (addr && attached_to == conn.get() && size >= need)
            return true;
        release();
        int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        xcb_shm_seg_t s = xcb_generate_id(conn->c);
        XReply<xcb_generic_error_t> err(xcb_request_check(conn->c, xcb_shm_attach_checked(conn->c, s, id, 0)));
        // Both sides hold it now (or the server never will): the segment goes away with the last detach.
        shmctl(id, IPC_RMID, nullptr);
        if (err) {
            shmdt(p);
            return false;
        }
        owner = conn;
        attached_to = conn.get();
        seg = s;
        addr = p;
        size = need;
        return true;
    }
};

// Segments lent to reads, one read at a time each. At most two wait for the next read, so a pool of worker
// threads does not keep a screen-sized segment each, and a read rarely pays for a new one (a fresh segment
// costs a page fault per 4 KiB on both sides). Waiting segments go back to the system after kIdle without a
// read, by a thread that lives only while some wait.
class SegmentPool {
public:
    static constexpr auto kIdle = std::chrono::seconds(3);

    ~SegmentPool() {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_wake.notify_all();
        std::thread reaper = std::move(m_reaper);
        lock.unlock();
        if (reaper.joinable())
            reaper.join();
    }
    std::unique_ptr<ShmSegment> take(const CaptureConnection* conn, std::size_t need) {
        std::lock_guard lock(m_mutex);
        for (auto it = m_idle.begin(); it != m_idle.end(); ++it)
            if ((*it)->attached_to == conn && (*it)->size >= need) {
                auto seg = std::move(*it);
                m_idle.erase(it);
                return seg;
            }
        if (!m_idle.empty()) {
            auto seg = std::move(m_idle.back());
            m_idle.pop_back();
            return seg; // too small or stale: ensure() replaces it
        }
        return std::make_unique<ShmSegment>();
    }
    void give(std::unique_ptr<ShmSegment> seg) {
        std::unique_lock lock(m_mutex);
        m_last_use = std::chrono::steady_clock::now();
        if (m_idle.size() >= 2 || m_closing || !seg->addr) {
            lock.unlock();
            return; // released here, outside the lock
        }
        m_idle.push_back(std::move(seg));
        if (m_reaper_running)
            return;
        if (m_reaper.joinable())
            m_reaper.join(); // a reaper that has finished
        try {
            m_reaper = std::thread([this] { reap(); });
            m_reaper_running = true;
        } catch (const std::system_error&) {
            // No thread to be had: the idle segments stay until the next give or the close, which frees them.
        }
    }
    std::size_t idle_count() {
        std::lock_guard lock(m_mutex);
        return m_idle.size();
    }

private:
    void reap() {
        std::unique_lock lock(m_mutex);
        while (!m_idle.empty() && !m_closing) {
            auto due = m_last_use + kIdle;
            if (std::chrono::steady_clock::now() < due) {
                m_wake.wait_until(lock, due);
                continue;
            }
            auto idle = std::move(m_idle);
            m_idle.clear();
            lock.unlock();
            idle.clear(); // detaches: the server lets go of its mapping too
            lock.lock();
        }
        auto idle = std::move(m_idle); // on closing
        m_idle.clear();
        m_reaper_running = false;
        lock.unlock();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<ShmSegment>> m_idle;
    std::chrono::steady_clock::time_point m_last_use;
    std::thread m_reaper;
    bool m_reaper_running = false;
    bool m_closing = false;
};

SegmentPool& segment_pool() {
    static SegmentPool pool;
    return pool;
}

std::shared_ptr<CaptureConnection> shared_of(CaptureConnection& conn) {
    // The segment keeps a weak reference; the connection object is always owned by capture_connection().
    auto current = capture_connection();
    return current.get() == &conn ? current : nullptr;
}

// Large reads go through two small segments in bands of rows: the server fills one while we copy out of the
// other, and a fresh segment (after the idle release) costs a page fault per 4 KiB on both sides for a
// band's pages only, not for a whole screen's.
constexpr std::size_t kBandBytes = std::size_t(1) << 20;

Result<void, std::uint8_t> read_with_shm(CaptureConnection& conn, xcb_drawable_t d, std::int16_t x, std::int16_t y,
                                         std::uint16_t w, std::uint16_t h, PixelSink& sink, bool opaque,
                                         bool& refused) {
    refused = false;
    if (!w || !h)
        return {};
    std::size_t row = std::size_t(w) * 4;
    std::size_t band_rows = std::clamp<std::size_t>(kBandBytes / std::max<std::size_t>(row, 1), 1, h);
    std::size_t bands = (h + band_rows - 1) / band_rows;
    auto shared = shared_of(conn);
    std::unique_ptr<ShmSegment> segments[2];
    std::size_t used = std::min<std::size_t>(bands, 2);
    for (std::size_t i = 0; i < used; ++i) {
        segments[i] = segment_pool().take(&conn, band_rows * row);
        if (!shared || !segments[i]->ensure(shared, band_rows * row)) {
            for (std::size_t k = 0; k <= i; ++k)
                segment_pool().give(std::move(segments[k]));
            refused = true;
            return {};
        }
    }
    auto rows_of = [&](std::size_t band) { return std::min(band_rows, std::size_t(h) - band * band_rows); };
    auto request = [&](std::size_t band) {
        return xcb_shm_get_image(conn.c, d, x, std::int16_t(y + std::int64_t(band * band_rows)), w,
                                 std::uint16_t(rows_of(band)), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                 segments[band % 2]->seg, 0);
    };
    xcb_shm_get_image_cookie_t cookies[2];
    for (std::size_t b = 0; b < used; ++b)
        cookies[b] = request(b);
    Result<void, std::uint8_t> result;
    std::size_t b = 0;
    for (; b < bands; ++b) {
        xcb_generic_error_t* raw = nullptr;
        XReply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(conn.c, cookies[b % 2], &raw));
        XReply<xcb_generic_error_t> err(raw);
        std::size_t bytes = rows_of(b) * row;
        if (err || !r || r->size < bytes) {
            result = fail(err ? err->error_code : std::uint8_t(0));
            break;
        }
        sink.put(segments[b % 2]->addr, bytes, opaque);
        if (b + 2 < bands)
            cookies[b % 2] = request(b + 2);
    }
    // The band still on its way when one failed: its reply is not wanted.
    if (!result && b + 1 < bands)
        xcb_discard_reply(conn.c, cookies[(b + 1) % 2].sequence);
    for (std::size_t i = 0; i < used; ++i)
        segment_pool().give(std::move(segments[i]));
    return result;
}

Result<void, std::uint8_t> read_with_get_image(CaptureConnection& conn, xcb_drawable_t d, std::int16_t x,
                                               std::int16_t y, std::uint16_t w, std::uint16_t h,
                                               PixelSink& sink, bool opaque) {
    xcb_generic_error_t* raw = nullptr;
    XReply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn.c, xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, w, h, ~0u), &raw));
    XReply<xcb_generic_error_t> err(raw);
    if (err)
        return fail(err->error_code);
    std::size_t bytes = std::size_t(w) * h * 4;
    if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes)
        return fail(std::uint8_t(0));
    sink.put(xcb_get_image_data(r.get()), bytes, opaque);
    return {};
}

bool intersects(const PixelRect& a, const PixelRect& b) { return !empty(intersect(a, b)); }

std::string x_error_text(std::uint8_t code) {
    return code ? "X error " + std::to_string(code) : std::string("X connection lost");
}

// Screen pixels are opaque; the fourth byte of a 24-bit visual is padding.
void make_opaque(std::uint8_t* p, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i)
        p[i * 4 + 3] = 255;
}

void swap_to_lsb(std::uint8_t* p, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
}

void paint_root_picture(CaptureConnection& conn, xcb_render_picture_t dest, const PixelRect& region,
                        const std::vector<PixelRect>& parts) {
    xcb_connection_t* c = conn.c;
    auto id = read_cardinals(c, conn.root, conn.atom(AtomId::RootPixmap), 1);
    if (!id || id->empty() || !(*id)[0])
        return;
    xcb_pixmap_t pixmap = (*id)[0];
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr));
    if (!g || (g->depth != 24 && g->depth != 32) || !g->width || !g->height)
        return; // gone, or a depth RENDER formats here do not cover
    xcb_render_picture_t pic = xcb_generate_id(c);
    std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
    XReply<xcb_generic_error_t> err(xcb_request_check(
        c, xcb_render_create_picture_checked(c, pic, pixmap, g->depth == 24 ? conn.rgb24 : conn.argb32,
                                             XCB_RENDER_CP_REPEAT, &repeat)));
    if (err)
        return;
    for (const PixelRect& p : parts)
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, pic, XCB_NONE, dest, std::int16_t(p.x), std::int16_t(p.y), 0,
                             0, std::int16_t(p.x - region.x), std::int16_t(p.y - region.y), std::uint16_t(p.w),
                             std::uint16_t(p.h));
    xcb_render_free_picture(c, pic);
}

// The region composed from the root and its children, bottom to top, leaving out `skip`.
Result<void, std::string> compose(CaptureConnection& conn, const std::vector<TopLevel>& children,
                                  const std::vector<xcb_window_t>& skip, const PixelRect& region,
                                  std::vector<std::uint8_t>& out) {
    xcb_connection_t* c = conn.c;
    auto w = std::uint16_t(region.w), h = std::uint16_t(region.h);
    xcb_pixmap_t pixmap = xcb_generate_id(c);
    XReply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_create_pixmap_checked(c, 24, pixmap, conn.root, w, h)));
    if (err)
        return fail(x_error_text(err->error_code));
    xcb_render_picture_t dest = xcb_generate_id(c);
    xcb_render_create_picture(c, dest, pixmap, conn.rgb24, 0, nullptr);
    xcb_rectangle_t all{0, 0, w, h};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dest, {0, 0, 0, 0xffff}, 1, &all);

    // The root's own pixels (its background) where no child covers it.
    xcb_render_picture_t root_pic = xcb_generate_id(c);
    xcb_render_create_picture(c, root_pic, conn.root, conn.format_of(conn.root_visual), 0, nullptr);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, root_pic, XCB_NONE, dest, std::int16_t(region.x),
                         std::int16_t(region.y), 0, 0, 0, 0, w, h);
    xcb_render_free_picture(c, root_pic);
    // Under this program's windows that read is the windows themselves (the server paints redirected windows
    // into the root): they are cleared to black, then the desktop picture that background setters publish as
    // _XROOTPMAP_ID fills in where there is one. Windows below ours cover it next.
    std::vector<PixelRect> under_own;
    for (const TopLevel& t : children)
        if (t.viewable && std::find(skip.begin(), skip.end(), t.id) != skip.end())
            if (PixelRect part = intersect(t.outer, region); !empty(part))
                under_own.push_back(part);
    if (!under_own.empty()) {
        std::vector<xcb_rectangle_t> cleared;
        for (const PixelRect& p : under_own)
            cleared.push_back({std::int16_t(p.x - region.x), std::int16_t(p.y - region.y), std::uint16_t(p.w),
                               std::uint16_t(p.h)});
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dest, {0, 0, 0, 0xffff}, std::uint32_t(cleared.size()),
                                   cleared.data());
        paint_root_picture(conn, dest, region, under_own);
    }

    for (const TopLevel& t : children) {
        if (!t.viewable || t.input_only || std::find(skip.begin(), skip.end(), t.id) != skip.end())
            continue;
        PixelRect part = intersect(t.outer, region);
        if (empty(part))
            continue;
        xcb_render_pictformat_t format = conn.format_of(t.visual);
        if (!format)
            continue;
        // The window's off-screen contents: whole, whatever covers it on the screen. A window that went
        // away meanwhile fails these requests, and the composition goes on without it.
        xcb_pixmap_t contents = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, t.id, contents);
        xcb_render_picture_t pic = xcb_generate_id(c);
        xcb_render_create_picture(c, pic, contents, format, 0, nullptr);
        xcb_render_composite(c, conn.format_has_alpha(format) ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC,
                             pic, XCB_NONE, dest, std::int16_t(part.x - t.outer.x), std::int16_t(part.y - t.outer.y),
                             0, 0, std::int16_t(part.x - region.x), std::int16_t(part.y - region.y),
                             std::uint16_t(part.w), std::uint16_t(part.h));
        xcb_render_free_picture(c, pic);
        xcb_free_pixmap(c, contents);
    }
    Result<void, std::uint8_t> read;
    bool out_of_memory = false;
    try {
        read = read_drawable(conn, pixmap, 0, 0, w, h, out, conn.lsb_first);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    xcb_render_free_picture(c, dest);
    xcb_free_pixmap(c, pixmap);
    conn.sync_and_drain();
    if (out_of_memory)
        return fail(std::string("out of memory"));
    if (!read)
        return fail(x_error_text(read.error()));
    return {};
}

} // namespace

namespace {

Result<void, std::uint8_t> read_into(CaptureConnection& conn, xcb_drawable_t drawable, std::int16_t x,
                                     std::int16_t y, std::uint16_t w, std::uint16_t h, PixelSink sink,
                                     bool opaque) {
    if (conn.has_shm && conn.shm_works.load(std::memory_order_relaxed)) {
        bool refused = false;
        auto r = read_with_shm(conn, drawable, x, y, w, h, sink, opaque, refused);
        if (!refused)
            return r;
        conn.shm_works.store(false, std::memory_order_relaxed);
    }
    return read_with_get_image(conn, drawable, x, y, w, h, sink, opaque);
}

} // namespace

std::size_t kept_segments() { return segment_pool().idle_count(); }

Result<void, std::uint8_t> read_drawable(CaptureConnection& conn, xcb_drawable_t drawable, std::int16_t x,
                                         std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t* dst,
                                         bool opaque) {
    return read_into(conn, drawable, x, y, w, h, PixelSink{dst, nullptr}, opaque);
}

Result<void, std::uint8_t> read_drawable(CaptureConnection& conn, xcb_drawable_t drawable, std::int16_t x,
                                         std::int16_t y, std::uint16_t w, std::uint16_t h,
                                         std::vector<std::uint8_t>& out, bool opaque) {
    out.reserve(out.size() + std::size_t(w) * h * 4); // once: the pieces come in bands
    return read_into(conn, drawable, x, y, w, h, PixelSink{nullptr, &out}, opaque);
}

std::vector<TopLevel> root_children(CaptureConnection& conn) {
    xcb_connection_t* c = conn.c;
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root), nullptr));
    if (!tree)
        return {};
    const xcb_window_t* ids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attrs(n);
    std::vector<xcb_get_geometry_cookie_t> geoms(n);
    for (int i = 0; i < n; ++i) {
        attrs[i] = xcb_get_window_attributes(c, ids[i]);
        geoms[i] = xcb_get_geometry(c, ids[i]);
    }
    std::vector<TopLevel> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        XReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attrs[i], nullptr));
        XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geoms[i], nullptr));
        if (!a || !g)
            continue; // destroyed meanwhile
        TopLevel t;
        t.id = ids[i];
        t.outer = {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
        t.visual = a->visual;
        t.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        t.input_only = a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        t.override_redirect = a->override_redirect;
        out.push_back(t);
    }
    return out;
}

std::vector<std::uint32_t> own_client_bases(CaptureConnection& conn) {
    std::vector<std::uint32_t> out;
    if (!conn.has_res)
        return out;
    xcb_res_client_id_spec_t spec{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XReply<xcb_res_query_client_ids_reply_t> r(
        xcb_res_query_client_ids_reply(conn.c, xcb_res_query_client_ids(conn.c, 1, &spec), nullptr));
    if (!r)
        return out;
    auto pid = std::uint32_t(getpid());
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length < 4)
            continue;
        if (*xcb_res_client_id_value_value(it.data) == pid)
            out.push_back(it.data->spec.client & ~conn.resource_mask);
    }
    return out;
}

bool owned_by(const CaptureConnection& conn, const std::vector<std::uint32_t>& bases, xcb_window_t w) {
    std::uint32_t base = w & ~conn.resource_mask;
    return std::find(bases.begin(), bases.end(), base) != bases.end();
}

std::vector<xcb_window_t> own_toplevels(CaptureConnection& conn, const std::vector<TopLevel>& children) {
    std::vector<xcb_window_t> out;
    auto bases = own_client_bases(conn);
    auto pid = std::uint32_t(getpid());
    auto ours = [&](xcb_window_t w) {
        if (!bases.empty())
            return owned_by(conn, bases, w);
        auto p = read_cardinals(conn.c, w, conn.atom(AtomId::NetWmPid), 1);
        return p && !p->empty() && (*p)[0] == pid;
    };
    for (const TopLevel& t : children)
        if (t.viewable && ours(t.id))
            out.push_back(t.id);
    // Managed windows sit inside the window manager's frames: the frame (the root child above the client)
    // is left out with its client. The manager shows a new frame before it lists the client, so a frame is
    // also known by a window of ours inside it (a frame holds its client a level or two down).
    if (!bases.empty())
        for (const TopLevel& t : children) {
            if (!t.viewable || t.input_only || t.override_redirect ||
                std::find(out.begin(), out.end(), t.id) != out.end())
                continue;
            std::vector<xcb_window_t> level{t.id};
            bool found = false;
            for (int depth = 0; depth < 3 && !found && !level.empty(); ++depth) {
                std::vector<xcb_window_t> next;
                for (xcb_window_t w : level) {
                    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, w), nullptr));
                    if (!tree)
                        continue;
                    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
                    for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k) {
                        if (owned_by(conn, bases, kids[k])) {
                            found = true;
                            break;
                        }
                        next.push_back(kids[k]);
                    }
                    if (found)
                        break;
                }
                level = std::move(next);
            }
            if (found)
                out.push_back(t.id);
        }
    auto clients = read_cardinals(conn.c, conn.root, conn.atom(AtomId::NetClientList));
    if (!clients)
        return out;
    for (xcb_window_t client : *clients) {
        if (!ours(client))
            continue;
        xcb_window_t w = client;
        for (int depth = 0; depth < 16; ++depth) {
            XReply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, w), nullptr));
            if (!t)
                break;
            if (t->parent == conn.root || t->parent == XCB_NONE) {
                if (std::find(out.begin(), out.end(), w) == out.end())
                    out.push_back(w);
                break;
            }
            w = t->parent;
        }
    }
    return out;
}

PResult<BgraImage> grab_rect(Rect rect, GrabPath path) {
    auto shared = capture_connection();
    if (!shared)
        return fail(PlatformError::no_permission("screen"));
    CaptureConnection& conn = *shared;
    if (conn.root_depth != 24 && conn.root_depth != 32)
        return fail(PlatformError::failed("unsupported screen depth " + std::to_string(conn.root_depth)));
    double scale = capture_scale(conn);
    auto plan = plan_grab(rect, list_displays(conn), scale);
    if (!plan)
        return fail(PlatformError::failed(plan.error()));
    // The part read from the server must lie on the screen too (a display may reach past it).
    PixelRect screen{0, 0, conn.screen_width, conn.screen_height};
    PixelRect source = intersect(plan->source, screen);

    std::uint64_t bytes = std::uint64_t(plan->image.w) * std::uint64_t(plan->image.h) * 4;
    if (bytes > kMaxImageBytes)
        return fail(PlatformError::failed("rect too large"));
    BgraImage image;
    image.width = std::uint32_t(plan->image.w);
    image.height = std::uint32_t(plan->image.h);
    // A rectangle wholly on the screen is read straight into the image; otherwise the image starts black
    // and opaque and the part on the screen is read aside and copied in.
    bool whole = source == plan->image;
    if (!whole) {
        try {
            image.bytes.assign(std::size_t(bytes), 0);
            for (std::size_t i = 3; i < image.bytes.size(); i += 4)
                image.bytes[i] = 255;
        } catch (const std::bad_alloc&) {
            return fail(PlatformError::failed("out of memory"));
        }
    }
    if (empty(source))
        return image;

    bool composed = path == GrabPath::Composed;
    std::vector<TopLevel> children;
    std::vector<xcb_window_t> own;
    if (path != GrabPath::Direct && conn.has_composite && conn.has_render && conn.redirected) {
        children = root_children(conn);
        own = own_toplevels(conn, children);
        if (path == GrabPath::Auto)
            for (const TopLevel& t : children)
                if (std::find(own.begin(), own.end(), t.id) != own.end() && intersects(t.outer, source))
                    composed = true;
    } else if (composed) {
        return fail(PlatformError::failed("composition needs the Composite and RENDER extensions"));
    }

    std::vector<std::uint8_t> part_buffer;
    std::vector<std::uint8_t>& out = whole ? image.bytes : part_buffer;
    try {
        if (composed) {
            auto r = compose(conn, children, own, source, out);
            if (!r)
                return fail(PlatformError::failed(r.error()));
        } else {
            auto r = read_drawable(conn, conn.root, std::int16_t(source.x), std::int16_t(source.y),
                                   std::uint16_t(source.w), std::uint16_t(source.h), out, conn.lsb_first);
            if (!r)
                return fail(r.error() ? PlatformError::no_permission("screen")
                                      : PlatformError::failed(x_error_text(0)));
        }
    } catch (const std::bad_alloc&) {
        return fail(PlatformError::failed("out of memory"));
    }
    std::uint8_t* dst = out.data();
    std::size_t pixels = std::size_t(source.w) * source.h;
    if (!conn.lsb_first) {
        swap_to_lsb(dst, pixels);
        make_opaque(dst, pixels);
    }
    if (!whole) {
        std::size_t row = std::size_t(source.w) * 4, stride = std::size_t(image.width) * 4;
        std::size_t ox = std::size_t(source.x - plan->image.x), oy = std::size_t(source.y - plan->image.y);
        for (std::int64_t y = 0; y < source.h; ++y)
            std::memcpy(image.bytes.data() + (oy + y) * stride + ox * 4, dst + y * row, row);
    }
    return image;
}

} // namespace kr::capture
