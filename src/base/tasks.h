#pragma once
// The async task runtime: async command bodies and blocking work (dialogs, capture, OCR, encoding,
// library calls) run here, never on the main thread. An elastic pool: threads are added while every worker
// is busy (up to a cap) and leave after a while idle, so one slow job never stalls the others.
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace kr::tasks {

// Queues fn; it runs on a pool thread. Never blocks the caller.
void spawn(std::function<void()> fn);

// Same pool; the name says the job blocks (a library call, a dialog), which is what the pool is for.
inline void spawn_blocking(std::function<void()> fn) { spawn(std::move(fn)); }

// Starts a thread of its own, detached, for work that lives beside the pool (watchers, timers, sessions). False,
// with the failure logged, when no thread can be made (the process is at its thread or address-space limit):
// std::thread would throw, and an exception out of a command or a callback ends the whole program.
template <class... A> bool detach_thread(A&&... args) noexcept {
    try {
        std::thread(std::forward<A>(args)...).detach();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no thread could be made: %s\n", e.what());
        return false;
    }
}

// Waits until every queued job has finished. For tests and orderly exit only.
void drain();

} // namespace kr::tasks
