#include "base/tasks.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kr::tasks {
namespace {

constexpr int kMaxThreads = 64;
constexpr auto kIdleExit = std::chrono::seconds(30);

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    int threads = 0;
    int waiting = 0;
    int running = 0;

    void worker() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++waiting;
            bool got = wake.wait_for(lock, kIdleExit, [&] { return !queue.empty(); });
            --waiting;
            if (!got) {
                --threads;
                idle.notify_all();
                return;
            }
            auto job = std::move(queue.front());
            queue.pop_front();
            ++running;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            --running;
            if (queue.empty() && running == 0) idle.notify_all();
        }
    }
};

// Leaked on purpose: detached workers may still wait on it while static destructors run at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

} // namespace

void spawn(std::function<void()> fn) {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    p.queue.push_back(std::move(fn));
    if (p.waiting < static_cast<int>(p.queue.size()) && p.threads < kMaxThreads) {
        // The lock is held: the new worker cannot leave (and count itself out) before it is counted in.
        if (detach_thread([&p] { p.worker(); })) {
            ++p.threads;
        } else if (p.threads == 0) {
            // No worker at all would ever take the job: it runs here rather than never.
            auto job = std::move(p.queue.back());
            p.queue.pop_back();
            lock.unlock();
            job();
            return;
        }
        // Otherwise the job waits for a worker that is there.
    }
    p.wake.notify_one();
}

void drain() {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    p.idle.wait(lock, [&] { return p.queue.empty() && p.running == 0; });
}

} // namespace kr::tasks
