#pragma once
// Lets threads that outlive the call that started them reach their owner safely. The starter takes a pass and
// hands it to the thread, which keeps it while it touches the owner; the owner's end refuses new passes and
// returns only once every pass given out is back.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kr {

class Lifeline {
public:
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept : m_line(std::exchange(other.m_line, nullptr)) {}
        Pass& operator=(Pass&& other) noexcept {
            if (this != &other) {
                release();
                m_line = std::exchange(other.m_line, nullptr);
            }
            return *this;
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { release(); }

        // False when the owner was already ending: the thread must not touch it.
        explicit operator bool() const { return m_line != nullptr; }
        // Waits up to `d`; true as soon as the owner is ending (the holder should then give the pass back).
        bool wait_for_end(std::chrono::milliseconds d) const;

    private:
        friend class Lifeline;
        explicit Pass(Lifeline* line) : m_line(line) {}
        void release();
        Lifeline* m_line = nullptr;
    };

    Lifeline() = default;
    Lifeline(const Lifeline&) = delete;
    Lifeline& operator=(const Lifeline&) = delete;
    ~Lifeline() { end(); }

    // A pass, or an empty one once end has begun. Take it before starting the thread, never inside it: by the
    // time the thread runs, the owner may be gone.
    Pass enter();
    // Refuses new passes and waits until every pass is back. On the main thread it runs the main loop's pending
    // steps meanwhile: a holder may be waiting on one. Never call it while holding a pass.
    void end();
    bool ending() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    int m_out = 0;
    bool m_ending = false;
};

} // namespace kr
