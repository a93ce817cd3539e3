#include "base/lifeline.h"

#include "base/main_thread.h"

#include <glib.h>

namespace kr {

Lifeline::Pass Lifeline::enter() {
    std::lock_guard lock(m_mutex);
    if (m_ending) return Pass();
    ++m_out;
    return Pass(this);
}

void Lifeline::Pass::release() {
    Lifeline* line = std::exchange(m_line, nullptr);
    if (!line) return;
    // Notified under the lock: once it is let go, end may return and the line be gone.
    std::lock_guard lock(line->m_mutex);
    if (--line->m_out == 0) line->m_cv.notify_all();
}

bool Lifeline::Pass::wait_for_end(std::chrono::milliseconds d) const {
    if (!m_line) return true;
    std::unique_lock lock(m_line->m_mutex);
    return m_line->m_cv.wait_for(lock, d, [this] { return m_line->m_ending; });
}

bool Lifeline::ending() const {
    std::lock_guard lock(m_mutex);
    return m_ending;
}

void Lifeline::end() {
    std::unique_lock lock(m_mutex);
    if (!m_ending) {
        m_ending = true;
        m_cv.notify_all(); // holders waiting for the end
    }
    if (!on_main_thread()) {
        m_cv.wait(lock, [this] { return m_out == 0; });
        return;
    }
    // A holder may be waiting for a step posted to the main thread: run them while waiting.
    while (m_out > 0) {
        lock.unlock();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        lock.lock();
        m_cv.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_out == 0; });
    }
}

} // namespace kr
