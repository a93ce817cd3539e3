#include "record_screen.h"

#include "record_clock.h"
#include "record_yuv.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace cvm::rec {

ShmBlock::~ShmBlock() {
    if (addr)
        shmdt(addr);
}

std::optional<Frame> FrameQueue::acquire() {
    std::lock_guard g(m_lock);
    if (m_closed) {
        ++m_dropped;
        return std::nullopt;
    }
    if (m_queue.size() + m_out >= m_depth) {
        if (m_queue.empty()) {
            ++m_dropped;
            return std::nullopt;
        }
        // The encoder is behind: the oldest waiting frame is dropped, not the one about to be read. Delaying
        // the read instead showed a later screen under an earlier change's stamp: the picture ran ahead of
        // the sound by the backlog.
        ++m_dropped;
        ++m_out;
        Frame f = std::move(m_queue.front());
        m_queue.pop_front();
        return f;
    }
    ++m_out;
    if (m_pool.empty())
        return Frame{};
    Frame f = std::move(m_pool.back());
    m_pool.pop_back();
    return f;
}

void FrameQueue::submit(Frame frame) {
    {
        std::lock_guard g(m_lock);
        --m_out;
        m_queue.push_back(std::move(frame));
    }
    m_ready.notify_one();
    if (m_notify)
        m_notify();
}

std::optional<Frame> FrameQueue::try_pop() {
    std::lock_guard g(m_lock);
    if (m_queue.empty())
        return std::nullopt;
    Frame f = std::move(m_queue.front());
    m_queue.pop_front();
    return f;
}

std::optional<Frame> FrameQueue::pop() {
    std::unique_lock g(m_lock);
    m_ready.wait(g, [&] { return m_closed || !m_queue.empty(); });
    if (m_queue.empty())
        return std::nullopt;
    Frame f = std::move(m_queue.front());
    m_queue.pop_front();
    return f;
}

void FrameQueue::recycle(Frame frame) {
    std::lock_guard g(m_lock);
    if (m_pool.size() < m_depth)
        m_pool.push_back(std::move(frame));
}

void FrameQueue::cancel(Frame frame) {
    std::lock_guard g(m_lock);
    --m_out;
    if (m_pool.size() < m_depth)
        m_pool.push_back(std::move(frame));
}

void FrameQueue::close() {
    {
        std::lock_guard g(m_lock);
        m_closed = true;
    }
    m_ready.notify_all();
}

int window_scale() {
    const char* s = std::getenv("GDK_SCALE");
    int v = s ? std::atoi(s) : 1;
    return std::clamp(v, 1, 8);
}

namespace {

template <class T> struct Reply {
    T* p = nullptr;
    Reply(T* r) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

struct Ring {
    std::int32_t x, y;
    std::int64_t ns;
};

constexpr std::int64_t kRingLife = 400'000'000; // a click ring fades over 0.4 s
constexpr int kRingRadius = 18;                 // points
constexpr int kRingWidth = 3;                   // points

// Premultiplied ARGB over the BGRA frame.
void blend_cursor(Frame& frame, const PixelRect& r, const std::uint32_t* argb, int cw, int ch, int cx, int cy) {
    for (int j = 0; j < ch; ++j) {
        int y = cy + j - r.y;
        if (y < 0 || y >= r.height)
            continue;
        std::uint8_t* row = frame.pixels() + std::size_t(y) * r.width * 4;
        for (int i = 0; i < cw; ++i) {
            int x = cx + i - r.x;
            if (x < 0 || x >= r.width)
                continue;
            std::uint32_t p = argb[j * cw + i];
            unsigned a = p >> 24;
            if (a == 0)
                continue;
            std::uint8_t* d = row + x * 4;
            unsigned inv = 255 - a;
            d[0] = std::uint8_t(std::min(255u, (p & 0xff) + d[0] * inv / 255));
            d[1] = std::uint8_t(std::min(255u, ((p >> 8) & 0xff) + d[1] * inv / 255));
            d[2] = std::uint8_t(std::min(255u, ((p >> 16) & 0xff) + d[2] * inv / 255));
        }
    }
}

void draw_ring(Frame& frame, const PixelRect& r, const Ring& ring, double alpha, int scale) {
    double radius = kRingRadius * scale, half = kRingWidth * scale / 2.0;
    int reach = int(radius + half + 1);
    for (int dy = -reach; dy <= reach; ++dy) {
        int y = ring.y + dy - r.y;
        if (y < 0 || y >= r.height)
            continue;
        for (int dx = -reach; dx <= reach; ++dx) {
            int x = ring.x + dx - r.x;
            if (x < 0 || x >= r.width)
                continue;
            double d = std::abs(std::sqrt(double(dx * dx + dy * dy)) - radius);
            if (d > half)
                continue;
            std::uint8_t* p = frame.pixels() + (std::size_t(y) * r.width + x) * 4;
            // Amber: B 0, G 190, R 255.
            p[0] = std::uint8_t(p[0] * (1 - alpha));
            p[1] = std::uint8_t(p[1] * (1 - alpha) + 190 * alpha);
            p[2] = std::uint8_t(p[2] * (1 - alpha) + 255 * alpha);
        }
    }
}

#ifdef CV_TEST_RECORDER
// Test hook: every KR_TEST_REC_STARVE_EVERY-th read waits KR_TEST_REC_STARVE_MS after its tick, as a grab
// thread the scheduler keeps waiting does.
void starve_grab() {
    static int reads = 0;
    const char* ms = std::getenv("KR_TEST_REC_STARVE_MS");
    const char* every = std::getenv("KR_TEST_REC_STARVE_EVERY");
    const int n = every ? std::max(1, std::atoi(every)) : 1;
    if (ms && std::atoi(ms) > 0 && ++reads % n == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

// Test hook: every KR_TEST_REC_NEW_BLOCK_EVERY-th read needs a new block of shared memory, and making one
// waits KR_TEST_REC_NEW_BLOCK_MS after the server attached it, as a thread the scheduler keeps waiting does.
bool renew_block() {
    static int reads = 0;
    const char* every = std::getenv("KR_TEST_REC_NEW_BLOCK_EVERY");
    return every && std::atoi(every) > 0 && ++reads % std::atoi(every) == 0;
}
void hold_block() {
    const char* ms = std::getenv("KR_TEST_REC_NEW_BLOCK_MS");
    if (ms && std::atoi(ms) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

// Test hook: every KR_TEST_REC_MARK_GAP_EVERY-th read (default each) reaches the server KR_TEST_REC_MARK_GAP_MS
// after its marker, as when a busy server serves other clients between the two.
void gap_after_mark(xcb_connection_t* c) {
    static int reads = 0;
    const char* ms = std::getenv("KR_TEST_REC_MARK_GAP_MS");
    const char* every = std::getenv("KR_TEST_REC_MARK_GAP_EVERY");
    const int n = every ? std::max(1, std::atoi(every)) : 1;
    if (ms && std::atoi(ms) > 0 && ++reads % n == 0) {
        xcb_flush(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
}

// Test hook: KR_TEST_REC_STAMP_LOG names a file that gets, per frame, the host times (ns) of the read's send,
// the server's time of its marker, its answer, the frame's stamp and its tick, whether a block was made, and
// the newest drawing before the read (kNoStamp's value for none).
void log_stamp(std::int64_t sent, std::int64_t server, std::int64_t answered, std::int64_t stamp,
               std::int64_t tick, bool made, std::int64_t drawn) {
    static FILE* log = std::getenv("KR_TEST_REC_STAMP_LOG") ? std::fopen(std::getenv("KR_TEST_REC_STAMP_LOG"), "w")
                                                            : nullptr;
    if (log)
        std::fprintf(log, "%lld %lld %lld %lld %lld %d %lld\n", (long long)sent, (long long)server,
                     (long long)answered, (long long)stamp, (long long)tick, int(made), (long long)drawn);
}
// Test hook: KR_TEST_REC_GRAB_LOG names a file that gets, per read, the host times (ns) of its tick and when
// the thread ran it, the ticks passed over since the last read, and the queue's drop count so far.
void log_grab(std::int64_t due, std::int64_t ran, std::int64_t passed, std::uint64_t dropped) {
    static FILE* log = nullptr;
    static std::string path; // a later recording of the same process may name another file
    const char* want = std::getenv("KR_TEST_REC_GRAB_LOG");
    if (!want)
        return;
    if (path != want) {
        if (log)
            std::fclose(log);
        path = want;
        log = std::fopen(want, "w");
    }
    if (!log)
        return;
    std::fprintf(log, "%lld %lld %lld %llu\n", (long long)due, (long long)ran, (long long)passed,
                 (unsigned long long)dropped);
    std::fflush(log); // read while the recording runs
}
#else
constexpr void log_grab(std::int64_t, std::int64_t, std::int64_t, std::uint64_t) {}
constexpr void starve_grab() {}
constexpr bool renew_block() { return false; }
constexpr void hold_block() {}
constexpr void gap_after_mark(xcb_connection_t*) {}
constexpr void log_stamp(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool, std::int64_t) {}
#endif

bool intersects(const xcb_rectangle_t& a, const PixelRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Damage reports (32 bytes each) one tick may bring before the damage goes back to one report per frame (a
// terminal scrolling flat out draws over 100,000 pieces a second), and how long it stays so.
constexpr int kMaxReportsPerTick = 4096;
constexpr std::int64_t kCoarseNs = 10'000'000'000;

// Host time of an X server timestamp, for a server that keeps our clock (CLOCK_MONOTONIC in ms, as a local
// server does); kNoStamp for a stamp not within the last 10 s.
std::int64_t host_time(std::uint32_t server_ms, std::int64_t now) {
    const auto ago = std::int32_t(std::uint32_t(now / 1'000'000) - server_ms);
    if (ago < -5 || ago > 10'000)
        return kNoStamp;
    return now - std::int64_t(std::max(ago, 0)) * 1'000'000;
}

} // namespace

struct ScreenCapture::X {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::uint16_t root_w = 0, root_h = 0;
    // Shared memory for XShm reads; 0 when the server refuses it.
    xcb_shm_seg_t seg = 0;
    void* shm = nullptr;
    std::size_t shm_size = 0;
    // Blocks handed to frames, so the grab thread can detach those no frame holds any more.
    std::vector<std::pair<std::weak_ptr<ShmBlock>, xcb_shm_seg_t>> blocks;
    xcb_damage_damage_t damage = 0;
    std::uint8_t damage_event = 0;
    bool raw = false; // the damage reports each drawing, with its time
    bool same_clock = false; // the server's event times are our monotonic clock
    // A window of our own whose property changes, sent just before each read, come back stamped with the
    // server's time of that read (same clock only).
    xcb_window_t marker = 0;
    std::uint8_t xi_opcode = 0;
    bool xfixes = false;
    int blocks_made = 0;

    ~X() {
        if (c) {
            if (marker)
                xcb_destroy_window(c, marker);
            if (damage)
                xcb_damage_destroy(c, damage);
            if (seg)
                xcb_shm_detach(c, seg);
            xcb_flush(c);
            xcb_disconnect(c);
        }
        if (shm)
            shmdt(shm);
    }

    // Whether the server stamps events with our clock: a property change on a window of our own must be
    // stamped between two readings of it (a remote server keeps another clock).
    bool server_clock_is_ours() {
        const xcb_window_t w = xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, 0, w, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &mask);
        const std::int64_t before = mono_ns();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        std::optional<std::uint32_t> at;
        while (!at) {
            xcb_generic_event_t* ev = xcb_wait_for_event(c);
            if (!ev)
                break;
            if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
                at = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
            std::free(ev);
        }
        const std::int64_t after = mono_ns();
        xcb_destroy_window(c, w);
        // A coarse server clock may lag ours by a few ms.
        return at && std::int32_t(*at - std::uint32_t(before / 1'000'000)) >= -5 &&
               std::int32_t(std::uint32_t(after / 1'000'000) - *at) >= 0;
    }

    void make_marker() {
        marker = xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, 0, marker, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &mask);
    }

    // Each drawing reported (same clock only): a frame can then be stamped when its picture was drawn. A screen
    // drawn in so many pieces that their reports would pile up gets one report per frame again.
    void watch_damage(bool each_drawing) {
        if (damage)
            xcb_damage_destroy(c, damage);
        damage = xcb_generate_id(c);
        raw = each_drawing;
        xcb_damage_create(c, damage, root,
                          raw ? XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES : XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        xcb_flush(c); // a flood of reports stops only once the server has this
    }

    // Sent right before a read: the server handles both in a row, so the notify's time is the read's. Its
    // request number: the read is the next one.
    std::uint32_t mark() {
        if (marker)
            return xcb_change_property(c, XCB_PROP_MODE_REPLACE, marker, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                                       nullptr)
                .sequence;
        return 0;
    }

    bool setup_shm(std::size_t size) {
        auto* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present)
            return false;
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        xcb_shm_seg_t s = xcb_generate_id(c);
        xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, s, std::uint32_t(id), 0));
        shmctl(id, IPC_RMID, nullptr); // freed once both sides detach
        if (err) {
            std::free(err);
            shmdt(addr);
            return false;
        }
        seg = s;
        shm = addr;
        shm_size = size;
        return true;
    }

    // A block of its own for the frame, so the server writes the pixels where the encoder reads them.
    // Grab thread only. Null when shared memory fails (the frame then reads through the common path).
    std::shared_ptr<ShmBlock> block_for(std::size_t size) {
        std::erase_if(blocks, [&](const auto& b) {
            if (!b.first.expired())
                return false;
            xcb_shm_detach(c, b.second);
            return true;
        });
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return nullptr;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        auto block = std::make_shared<ShmBlock>();
        block->addr = addr; // detached by the block from here on
        block->size = size;
        xcb_shm_seg_t s = xcb_generate_id(c);
        xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, s, std::uint32_t(id), 0));
        shmctl(id, IPC_RMID, nullptr); // freed once both sides detach
        hold_block();
        ++blocks_made;
        if (err) {
            std::free(err);
            return nullptr;
        }
        block->seg = s;
        blocks.emplace_back(block, s);
        return block;
    }

    // Gives the frame a block of its own big enough for the rectangle, when shared memory works. Making one
    // waits for the server.
    void prepare(const PixelRect& r, Frame& frame) {
        std::size_t bytes = std::size_t(r.width) * r.height * 4;
        if (seg && (!frame.shm || frame.shm->size < bytes))
            frame.shm = block_for(bytes);
    }

    // Sends the read of the rectangle into the frame's own block, without waiting; false when the frame has
    // none (no shared memory), and it then reads through `read`.
    bool send_read(const PixelRect& r, Frame& frame, xcb_shm_get_image_cookie_t& cookie) {
        prepare(r, frame);
        if (!frame.shm)
            return false;
        cookie = xcb_shm_get_image(c, root, std::int16_t(r.x), std::int16_t(r.y), std::uint16_t(r.width),
                                   std::uint16_t(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, frame.shm->seg, 0);
        return true;
    }

    // The answer to `send_read`; false on any X error. A refused shared read reads again by copy.
    bool finish_read(const PixelRect& r, Frame& frame, xcb_shm_get_image_cookie_t cookie) {
        std::size_t bytes = std::size_t(r.width) * r.height * 4;
        Reply reply(xcb_shm_get_image_reply(c, cookie, nullptr));
        if (reply && reply->size >= bytes)
            return true;
        if (reply)
            return false;
        frame.shm.reset();
        frame.bgra.resize(bytes);
        return read(r, frame.bgra.data());
    }

    // Reads the rectangle into the frame (4 bytes per pixel, rows of r.width); false on any X error.
    bool read(const PixelRect& r, Frame& frame) {
        xcb_shm_get_image_cookie_t cookie{};
        if (send_read(r, frame, cookie))
            return finish_read(r, frame, cookie);
        frame.bgra.resize(std::size_t(r.width) * r.height * 4);
        return read(r, frame.bgra.data());
    }

    // Reads the rectangle into `out` (4 bytes per pixel, rows of r.width); false on any X error.
    bool read(const PixelRect& r, std::uint8_t* out) {
        std::size_t bytes = std::size_t(r.width) * r.height * 4;
        if (seg) {
            Reply reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, root, std::int16_t(r.x), std::int16_t(r.y), std::uint16_t(r.width),
                                  std::uint16_t(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                nullptr));
            if (reply && reply->size >= bytes) {
                std::memcpy(out, shm, bytes);
                return true;
            }
            if (reply)
                return false;
        }
        Reply reply(xcb_get_image_reply(c,
                                        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(r.x),
                                                      std::int16_t(r.y), std::uint16_t(r.width),
                                                      std::uint16_t(r.height), ~0u),
                                        nullptr));
        if (!reply || std::size_t(xcb_get_image_data_length(reply.p)) < bytes)
            return false;
        std::memcpy(out, xcb_get_image_data(reply.p), bytes);
        return true;
    }
};

ScreenCapture::~ScreenCapture() {
    stop();
}

std::unique_ptr<ScreenCapture> ScreenCapture::connect(std::string& code) {
    std::unique_ptr<ScreenCapture> sc(new ScreenCapture());
    sc->m_x = std::make_unique<X>();
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    sc->m_x->c = c;
    if (!c || xcb_connection_has_error(c)) {
        code = "noScreen";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        code = "noScreen";
        return nullptr;
    }
    sc->m_x->root = it.data->root;
    sc->m_x->root_w = it.data->width_in_pixels;
    sc->m_x->root_h = it.data->height_in_pixels;
    // Frames are read as 32-bit pixels: a root of another depth is not readable here.
    if (it.data->root_depth != 24 && it.data->root_depth != 32) {
        code = "noScreen";
        return nullptr;
    }
    return sc;
}

std::vector<Display> ScreenCapture::displays() {
    std::vector<Display> out;
    xcb_connection_t* c = m_x->c;
    auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext && ext->present) {
        Reply version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            Reply mon(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, m_x->root, 1), nullptr));
            if (mon) {
                for (auto i = xcb_randr_get_monitors_monitors_iterator(mon.p); i.rem;
                     xcb_randr_monitor_info_next(&i))
                    if (i.data->width > 0 && i.data->height > 0)
                        out.push_back({i.data->x, i.data->y, i.data->width, i.data->height});
                return out;
            }
        }
    }
    if (m_x->root_w && m_x->root_h)
        out.push_back({0, 0, m_x->root_w, m_x->root_h});
    return out;
}

bool ScreenCapture::start(const GrabOptions& options, FrameQueue& queue, std::string& code) {
    m_options = options;
    X& x = *m_x;
    const PixelRect& r = options.rect;
    std::size_t bytes = std::size_t(r.width) * r.height * 4;
    x.setup_shm(bytes);
    // The region must read now: an unreadable root is "noScreen" before anything else starts. It reads into
    // a frame's own block, which the first frame then reuses: a copy out of the common segment kept that
    // segment's pages (a whole region of pixels) resident for the whole recording.
    Frame probe;
    if (!x.read(r, probe)) {
        code = "noScreen";
        return false;
    }
    queue.recycle(std::move(probe));
    auto* damage_ext = xcb_get_extension_data(x.c, &xcb_damage_id);
    if (damage_ext && damage_ext->present) {
        x.same_clock = x.server_clock_is_ours(); // before any event is selected: this waits for its own
        if (x.same_clock)
            x.make_marker();
        Reply v(xcb_damage_query_version_reply(x.c, xcb_damage_query_version(x.c, 1, 1), nullptr));
        if (v) {
            x.damage_event = damage_ext->first_event + XCB_DAMAGE_NOTIFY;
            x.watch_damage(x.marker != 0);
        }
    }
    auto* fixes_ext = xcb_get_extension_data(x.c, &xcb_xfixes_id);
    if (fixes_ext && fixes_ext->present) {
        Reply v(xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 4, 0), nullptr));
        x.xfixes = bool(v);
    }
    if (options.clicks) {
        auto* xi = xcb_get_extension_data(x.c, &xcb_input_id);
        if (xi && xi->present) {
            Reply v(xcb_input_xi_query_version_reply(x.c, xcb_input_xi_query_version(x.c, 2, 2), nullptr));
            if (v) {
                struct {
                    xcb_input_event_mask_t head;
                    std::uint32_t mask;
                } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
                xcb_input_xi_select_events(x.c, x.root, 1, &mask.head);
                x.xi_opcode = xi->major_opcode;
            }
        }
    }
    xcb_flush(x.c);
    m_thread = std::thread([this, &queue] { run(&queue); });
    std::unique_lock g(m_lock);
    m_wake.wait_for(g, std::chrono::seconds(10), [&] { return m_first || m_stop || m_lost; });
    if (!m_first) {
        code = "noScreen";
        return false;
    }
    return true;
}

void ScreenCapture::stop() {
    {
        std::lock_guard g(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ScreenCapture::mark_lost() {
    {
        std::lock_guard g(m_lock);
        m_lost = true;
    }
    m_wake.notify_all();
}

void ScreenCapture::run(FrameQueue* queue) {
    X& x = *m_x;
    const GrabOptions& o = m_options;
    const PixelRect& r = o.rect;
    const std::int64_t period = 1'000'000'000 / o.fps;
    std::vector<Ring> rings;
    std::vector<std::uint32_t> cursor_pixels;
    int cursor_w = 0, cursor_h = 0, cursor_x = 0, cursor_y = 0;
    std::uint32_t cursor_serial = 0;
    bool changed = true, first = true, rings_shown = false;
    std::int64_t next = mono_ns();
    // When the screen first changed since the last frame (from the damage's server time), and that frame's stamp.
    std::int64_t change = kNoStamp, previous = kNoStamp;
    // The server's time of the latest read (from its marker's notify), kNoStamp until one comes back.
    std::int64_t read_at = kNoStamp, sent_at = 0;
    // The newest drawing in the region (host time; kNoStamp for none) since the last read, and after the read
    // under way, from damage reported per drawing. A report carries the number of our last request the server
    // had handled: up to the marker's, the drawing came before the read (the server may serve others between
    // the two); reports handled since the last tick.
    std::int64_t drawn = kNoStamp, drawn_next = kNoStamp;
    std::uint32_t marked = 0;
    bool reading = false;
    int reports = 0;
    std::int64_t coarse_since = kNoStamp; // when too many reports came, kNoStamp while each drawing is reported
    int blocks_before = x.blocks_made;
    std::int64_t last_read_tick = next - period;
    // The block a converted frame was read into, for the next read.
    std::shared_ptr<ShmBlock> spare_block;
    // Frees the event.
    auto handle = [&](xcb_generic_event_t* ev, std::int64_t now) {
        std::uint8_t type = ev->response_type & 0x7f;
        if (x.damage && type == x.damage_event) {
            auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
            if (intersects(d->area, r)) {
                changed = true;
                const std::int64_t at = x.same_clock ? host_time(d->timestamp, now) : kNoStamp;
                if (at != kNoStamp && (change == kNoStamp || at < change))
                    change = at;
                std::int64_t& newest = reading && std::int32_t(ev->full_sequence - marked) > 0 ? drawn_next : drawn;
                if (x.raw) // a drawing at an unknown time is taken as now: the frame keeps its read's stamp
                    newest = std::max(newest, at == kNoStamp ? now : at);
            }
            if (x.raw && ++reports > kMaxReportsPerTick) {
                x.watch_damage(false);
                coarse_since = now;
                drawn = drawn_next = kNoStamp; // later drawings go unreported: reads keep their own stamps
                changed = true;
            }
        } else if (type == XCB_PROPERTY_NOTIFY && x.marker &&
                   reinterpret_cast<xcb_property_notify_event_t*>(ev)->window == x.marker) {
            read_at = host_time(reinterpret_cast<xcb_property_notify_event_t*>(ev)->time, now);
        } else if (type == XCB_GE_GENERIC && x.xi_opcode) {
            auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
            auto* press = reinterpret_cast<xcb_input_raw_button_press_event_t*>(ev);
            if (ge->extension == x.xi_opcode && ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS &&
                press->detail >= 1 && press->detail <= 3) {
                Reply p(xcb_query_pointer_reply(x.c, xcb_query_pointer(x.c, x.root), nullptr));
                if (p)
                    rings.push_back({p->root_x, p->root_y, mono_ns()});
            }
        }
        std::free(ev);
    };
    for (;;) {
        {
            std::unique_lock g(m_lock);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(next - mono_ns());
            m_wake.wait_until(g, deadline, [&] { return m_stop; });
            if (m_stop)
                break;
        }
        std::int64_t now = mono_ns();
        // Frames are stamped on one fixed grid of ticks from the first, so their spacing is the frame interval
        // and not the scheduler's jitter. A tick run late (a loaded machine) takes the grid point nearest to
        // when it runs: at most half an interval from its read, and with no burst after it. (A new grid from
        // each late tick moved every later frame against the screen by a random fraction of an interval.)
        std::int64_t stamp = grid_stamp(next, now, period);
        const std::int64_t due = next;
        next = stamp + period;
        if (xcb_connection_has_error(x.c)) {
            mark_lost();
            break;
        }
        reports = 0;
        if (coarse_since != kNoStamp && now - coarse_since >= kCoarseNs) {
            x.watch_damage(true);
            coarse_since = kNoStamp;
            changed = true;
        }
        while (xcb_generic_event_t* ev = xcb_poll_for_event(x.c))
            handle(ev, now);
        std::erase_if(rings, [&](const Ring& ring) { return now - ring.ns >= kRingLife; });
        if (!rings.empty() || rings_shown)
            changed = true;
        // The read goes out at the tick; the pointer's image is asked in the same round trip.
        std::optional<Frame> frame;
        xcb_shm_get_image_cookie_t image{};
        bool sent = false;
        auto send = [&] {
            frame = queue->acquire();
            if (!frame)
                return false; // the encoder is behind: this frame is dropped, the change stays pending
            if (!frame->shm && spare_block)
                frame->shm = std::move(spare_block);
            if (x.damage)
                xcb_damage_subtract(x.c, x.damage, XCB_NONE, XCB_NONE);
            starve_grab();
            if (renew_block())
                frame->shm.reset();
            // A new block waits for the server: made before the marker, or the server draws for others while
            // we wait, and the read shows a later screen than the marker's time.
            x.prepare(r, *frame);
            sent_at = mono_ns();
            marked = x.mark();
            reading = true;
            gap_after_mark(x.c);
            sent = x.send_read(r, *frame, image);
            return true;
        };
        // A known change is read at once, in the same round trip as the pointer's image.
        if (changed && !send())
            continue;
        bool pointer_moved = false; // the picture then holds the pointer as of the read
        if (o.cursor && x.xfixes) {
            Reply cur(xcb_xfixes_get_cursor_image_reply(x.c, xcb_xfixes_get_cursor_image(x.c), nullptr));
            if (cur) {
                int cx = cur->x - cur->xhot, cy = cur->y - cur->yhot;
                if (cx != cursor_x || cy != cursor_y || cur->cursor_serial != cursor_serial) {
                    bool near = cx + cur->width > r.x && cx < r.x + r.width && cy + cur->height > r.y &&
                                cy < r.y + r.height;
                    bool was_near = cursor_x + cursor_w > r.x && cursor_x < r.x + r.width &&
                                    cursor_y + cursor_h > r.y && cursor_y < r.y + r.height;
                    changed = changed || near || was_near;
                    pointer_moved = near || was_near;
                    cursor_x = cx;
                    cursor_y = cy;
                    cursor_serial = cur->cursor_serial;
                    cursor_w = cur->width;
                    cursor_h = cur->height;
                    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(cur.p);
                    cursor_pixels.assign(px, px + std::size_t(cursor_w) * cursor_h);
                }
            }
        }
        if (!changed)
            continue;
        if (!frame && !send())
            continue;
        read_at = kNoStamp;
        if (!sent) {
            sent_at = mono_ns();
            marked = x.mark();
            reading = true;
            gap_after_mark(x.c);
        }
        bool read = sent ? x.finish_read(r, *frame, image) : x.read(r, *frame);
        const std::int64_t answered_at = mono_ns();
        // What changed until now is in this read. Of the events queued with its reply, the marker's notify
        // (sent just before it) times this read; a change since the damage was taken is for the next.
        const std::int64_t changed_at = change;
        if (read) { // a failed read is tried again
            changed = false;
            change = kNoStamp;
        }
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(x.c))
            handle(ev, mono_ns());
        const std::int64_t drawn_read = drawn;
        drawn = drawn_next;
        drawn_next = kNoStamp;
        reading = false;
        if (!read) {
            queue->cancel(std::move(*frame));
            if (xcb_connection_has_error(x.c)) {
                mark_lost();
                break;
            }
            continue;
        }
        // The pixels are what the screen showed when the server read them: a read that waited (a starved grab
        // thread, a busy server) is stamped then, not at its tick, or the picture runs ahead of the sound.
        // Without the server's time, a change read late is stamped when it happened.
        // A picture drawn before the read and left alone since is the one shown from its drawing on: it is
        // stamped then, or a frame read late (HEVC under load reads a few a second) shows it late.
        frame->ns = read_stamp(read_at, sent_at, answered_at, previous);
        if (!pointer_moved)
            frame->ns = drawn_stamp(drawn_read, frame->ns, answered_at, previous);
        if (frame->ns == kNoStamp)
            frame->ns = change_stamp(stamp, changed_at, previous, period);
        log_stamp(sent_at, read_at, answered_at, frame->ns, stamp, x.blocks_made != blocks_before, drawn_read);
        log_grab(due, now, (stamp - last_read_tick) / period - 1, queue->dropped());
        last_read_tick = stamp;
        blocks_before = x.blocks_made;
        previous = frame->ns;
        if (o.cursor && !cursor_pixels.empty())
            blend_cursor(*frame, r, cursor_pixels.data(), cursor_w, cursor_h, cursor_x, cursor_y);
        for (const Ring& ring : rings)
            draw_ring(*frame, r, ring, 1.0 - double(std::max(frame->ns, ring.ns) - ring.ns) / kRingLife, o.scale);
        rings_shown = !rings.empty();
        if (o.yuv) {
            // Converted here, a waiting frame takes 3/8 of the memory: the queue holds more of them in the same
            // budget and rides out a longer stall of the encoder.
            const std::size_t luma = std::size_t(r.width) * r.height;
            frame->yuv.resize(luma * 3 / 2);
            std::uint8_t* y = frame->yuv.data();
            bgra_to_yuv420(frame->pixels(), r.width * 4, r.width, r.height,
                           {y, r.width, y + luma, r.width / 2, y + luma * 5 / 4, r.width / 2});
            spare_block = std::move(frame->shm);
        }
        if (first && o.first_frame)
            o.first_frame(frame->ns);
        queue->submit(std::move(*frame));
        if (first) {
            first = false;
            {
                std::lock_guard g(m_lock);
                m_first = true;
            }
            m_wake.notify_all();
        }
    }
    m_wake.notify_all();
}

} // namespace cvm::rec
