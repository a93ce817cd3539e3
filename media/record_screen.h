#pragma once
// The recorder's screen side: its own xcb connection (a lost display is a value, never Xlib's exit), the
// RandR monitors, and a grab thread that reads the region through XShm (GetImage when shared memory is
// refused) every 1/F s. Frames the screen did not change (XDamage; the drawn pointer and click rings count
// as changes) are not delivered. The pointer comes from XFixes, click rings from XInput2 raw presses.
#include "record_rules.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cvm::rec {

// A shared-memory block the X server writes a frame into (no copy out of one common segment); detached
// here when the last frame holding it goes, on the server by the grab thread (or its disconnect).
struct ShmBlock {
    std::uint32_t seg = 0;
    void* addr = nullptr;
    std::size_t size = 0;
    ~ShmBlock();
};

struct Frame {
    std::vector<std::uint8_t> bgra; // width * 4 bytes per row, when the server refuses shared memory
    std::shared_ptr<ShmBlock> shm;  // else the pixels live here
    // The picture in YUV 4:2:0 (Y, U, V planes in a row) when the grab converts it: the read's pixels then go
    // back to be read into again, and a waiting frame holds 1.5 bytes a pixel, not 4.
    std::vector<std::uint8_t> yuv;
    std::int64_t ns = 0;
    std::uint8_t* pixels() { return shm ? static_cast<std::uint8_t*>(shm->addr) : bgra.data(); }
    const std::uint8_t* pixels() const { return shm ? static_cast<const std::uint8_t*>(shm->addr) : bgra.data(); }
};

// Frames from the grab to the encoder. The grab never waits: with `depth` frames queued the oldest is dropped
// to make room, so a change on screen is always read at once and stamped with its own time.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t depth) : m_depth(depth) {}
    // Before the grab starts.
    void set_depth(std::size_t depth) { m_depth = depth; }
    // A buffer to fill: a free one, else the oldest waiting frame's (that frame is dropped); none once closed.
    std::optional<Frame> acquire();
    void submit(Frame frame);
    // The next frame; none once closed and empty.
    std::optional<Frame> pop();
    // The next frame if one is queued, without waiting.
    std::optional<Frame> try_pop();
    // Called on the submitting thread after each submit (set before the grab starts).
    void on_submit(std::function<void()> notify) { m_notify = std::move(notify); }
    void recycle(Frame frame);
    // An acquired buffer that will not be submitted.
    void cancel(Frame frame);
    void close();
    std::uint64_t dropped() const { return m_dropped; }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Frame> m_queue;
    std::vector<Frame> m_pool;
    std::size_t m_depth;
    std::size_t m_out = 0; // acquired and not yet submitted
    bool m_closed = false;
    std::atomic<std::uint64_t> m_dropped{0};
    std::function<void()> m_notify;
};

struct GrabOptions {
    PixelRect rect;
    std::int64_t fps = 30; // clamped already
    bool cursor = false;
    bool clicks = false;
    int scale = 1;
    // Frames reach the queue in YUV 4:2:0 (`Frame::yuv`); the region's width and height must be even.
    bool yuv = false;
    // Called on the grab thread with the first frame's stamp, before the frame is queued.
    std::function<void(std::int64_t)> first_frame;
};

class ScreenCapture {
public:
    ~ScreenCapture();
    // Connects to $DISPLAY. Failure: "noScreen".
    static std::unique_ptr<ScreenCapture> connect(std::string& code);
    // RandR monitors in the server's order; the root window's size when RandR is missing.
    std::vector<Display> displays();
    // Checks that the region reads ("noScreen" otherwise) and starts the grab thread; returns once the
    // first frame is in the queue or the grab failed.
    bool start(const GrabOptions& options, FrameQueue& queue, std::string& code);
    void stop();
    // The display went away while grabbing.
    bool lost() const { return m_lost; }

    struct X;

private:
    ScreenCapture() = default;
    void run(FrameQueue* queue);
    void mark_lost();

    std::unique_ptr<X> m_x;
    GrabOptions m_options;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_first = false;
    std::atomic<bool> m_lost{false};
};

// The screen's window scale: GDK_SCALE, else 1 (X11 has one scale for every monitor).
int window_scale();

} // namespace cvm::rec
