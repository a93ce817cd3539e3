/*
 * Runs queued calls on detached threads that are started on demand and then kept. spawn_call adds
 * a call under the mutex and wakes a worker, which takes calls in order and runs each with the
 * mutex released. The mutex guards the queue and both counters.
 */
#include "service/call_pool.h"

#include "base/tasks.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kr::service {
namespace {

struct CallPool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int threads = 0;
    int idle = 0;

    void worker() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [&] { return !queue.empty(); });
            --idle;
            auto call = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            call();
            // Destroys the call's captures while the mutex is free; a destructor that queued
            // another call under the lock would deadlock.
            call = nullptr;
            lock.lock();
        }
    }
};

// Leaked on purpose: its threads wait on it until the process ends.
CallPool& pool() {
    static CallPool* p = new CallPool;
    return *p;
}

} // namespace

bool spawn_call(std::function<void()> call) {
    CallPool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.queue.size() >= kMaxWaitingCalls)
        return false;
    // Waiting calls already claim idle workers: with one idle and one queued, 1 <= 1 starts
    // another thread. If that fails, the call still queues for the existing ones.
    if (p.idle <= static_cast<int>(p.queue.size()) && p.threads < kCallThreads) {
        if (tasks::detach_thread([&p] { p.worker(); }))
            ++p.threads;
        else if (p.threads == 0)
            return false;
    }
    p.queue.push_back(std::move(call));
    p.wake.notify_one();
    return true;
}

ApiError too_many_calls_error() { return ApiError{-2, "too many service calls at once"}; }

} // namespace kr::service
