#pragma once
// The blocking bridge: an export runs its work on a thread of the library's own and waits for it without a
// time limit. The result is stored before the waiter wakes; the work must not throw (callers turn every
// failure into a value inside it), and if it does anyway the failure comes back as that value's fallback.
#include <thread>
#include <utility>

namespace cvm {

template <class T, class Fn> T run_sync(Fn&& work, T if_thrown) {
    T result = std::move(if_thrown);
    // std::thread's constructor throws when no thread can be had; the export's catch turns that into a reply.
    std::thread worker([&result, &work]() noexcept {
        try {
            result = work();
        } catch (...) {
        }
    });
    worker.join();
    return result;
}

} // namespace cvm
