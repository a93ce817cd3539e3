#pragma once
// Runs an operation on a thread of its own and waits for it on the monotonic clock. When the limit passes, the
// cancel function runs (it must make the operation end soon, e.g. by killing its processes), the caller gets
// nothing at once, and whatever the operation answers later is dropped.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cvb {

template <class T>
std::optional<T> run_sync(std::chrono::milliseconds limit, std::function<T()> operation,
                          std::function<void()> cancel = {}) {
    struct Box {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
    };
    auto box = std::make_shared<Box>();
    try {
        std::thread([box, op = std::move(operation)]() mutable {
            std::optional<T> v;
            try {
                v = op();
            } catch (...) {
            }
            std::lock_guard lock(box->mutex);
            box->value = std::move(v);
            box->done.notify_all();
        }).detach();
    } catch (...) {
        return std::nullopt; // no thread to be had
    }
    std::unique_lock lock(box->mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!box->done.wait_until(lock, deadline, [&] { return box->value.has_value(); })) {
        lock.unlock();
        if (cancel) cancel();
        return std::nullopt;
    }
    return std::move(box->value);
}

} // namespace cvb
