#pragma once
// The only bridges from other threads to the main (GTK) thread. Only the main thread touches GTK, WebKit
// and windows; everyone else posts.
#include "base/result.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace kr {

inline constexpr const char* kTimedOut = "timed out waiting on channel";
inline constexpr const char* kChannelClosed = "channel is empty and sending half is closed";

// Called once by run() on the thread that will run the GLib main loop.
void mark_main_thread();
bool on_main_thread();

// Runs fn on the main thread: inline when already there, else queued without waiting.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits at most `timeout` for its result. Inline when already on the main
// thread. A timeout gives the text "timed out waiting on channel"; the step may still run later, so fn must
// own what it touches.
template <class F>
auto post_to_main_and_wait(F fn, std::chrono::milliseconds timeout) -> Result<decltype(fn())> {
    using R = decltype(fn());
    if (on_main_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_to_main([promise, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    if (future.wait_for(timeout) != std::future_status::ready) return fail(std::string(kTimedOut));
    if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
    } else {
        return future.get();
    }
}

} // namespace kr
