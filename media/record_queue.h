#pragma once
// The recorder's serial queue: one worker thread runs posted tasks in order, and a periodic tick between
// them. Every piece of a recorder's state is read and written only on it; other threads post work or wait
// for a result (`sync`), never holding a lock of their own while they wait.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace cvm::rec {

class SerialQueue {
public:
    using Task = std::move_only_function<void()>;

    SerialQueue(std::chrono::milliseconds period, std::function<void()> tick)
        : m_period(period), m_tick(std::move(tick)) {
        m_thread = std::thread([this] { run(); });
    }
    ~SerialQueue() { shutdown(); }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues a task; ignored once the queue has shut down.
    void post(Task task) {
        {
            std::lock_guard g(m_lock);
            if (m_closed)
                return;
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

    // Queues a task ahead of all waiting work (a pause must not wait behind a backlog of encoding); it
    // runs once the task running now ends.
    void post_front(Task task) {
        {
            std::lock_guard g(m_lock);
            if (m_closed)
                return;
            m_tasks.push_front(std::move(task));
        }
        m_wake.notify_one();
    }

    // Tasks waiting to run.
    std::size_t waiting() {
        std::lock_guard g(m_lock);
        return m_tasks.size();
    }

    // Runs `fn` on the queue and waits for its result. After shutdown nothing else runs, so it runs here.
    template <class F> auto sync(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> job(std::move(fn));
        auto result = job.get_future();
        bool queued = false;
        {
            std::lock_guard g(m_lock);
            if (!m_closed) {
                m_tasks.push_back([&job] { job(); });
                queued = true;
            }
        }
        if (queued)
            m_wake.notify_one();
        else
            job();
        return result.get();
    }

    // Runs what is queued, then ends the worker. No tick runs after it returns.
    void shutdown() {
        {
            std::lock_guard g(m_lock);
            m_closed = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now() + m_period;
        std::unique_lock g(m_lock);
        for (;;) {
            m_wake.wait_until(g, next, [&] { return m_closed || !m_tasks.empty(); });
            if (!m_tasks.empty()) {
                Task task = std::move(m_tasks.front());
                m_tasks.pop_front();
                g.unlock();
                task();
                g.lock();
            } else if (m_closed) {
                return;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= next && !m_closed) {
                // A late tick is not repeated to catch up: the next one is a whole period away.
                next = std::max(next + m_period, now);
                g.unlock();
                if (m_tick)
                    m_tick();
                g.lock();
            }
        }
    }

    std::chrono::milliseconds m_period;
    std::function<void()> m_tick;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_closed = false;
    std::thread m_thread;
};

} // namespace cvm::rec
