#pragma once
// The unbounded first-in-first-out channel from the session thread to the stitch worker. The sender never
// waits; the receiver blocks while it is empty and sees the end once it is closed and drained.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kr::stitch {

struct FrameMessage {
    std::vector<std::uint8_t> pixels; // packed 4-byte pixels in capture byte order
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t step = 0; // the scroll just made, in pixels
    // The scrolling body showed nothing but background and stood still: a blank stretch taller than the view
    // (or the blank end of the page). The worker only adds the step to the distance since the last match.
    bool blank = false;
};

class FrameChannel {
  public:
    // False, and the frame dropped, when the receiver has already gone.
    bool send(FrameMessage frame) {
        std::lock_guard lock(m_mutex);
        if (m_receiver_gone)
            return false;
        m_queue.push_back(std::move(frame));
        m_ready.notify_one();
        return true;
    }

    // No more frames will come; the receiver drains what is queued.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }

    // The next frame, or nothing once the channel is closed and empty.
    std::optional<FrameMessage> receive() {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_queue.empty() || m_closed; });
        if (m_queue.empty())
            return std::nullopt;
        FrameMessage frame = std::move(m_queue.front());
        m_queue.pop_front();
        return frame;
    }

    // Called by the receiver when it stops; later sends fail.
    void drop_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_queue.clear();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<FrameMessage> m_queue;
    bool m_closed = false;
    bool m_receiver_gone = false;
};

} // namespace kr::stitch
