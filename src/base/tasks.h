#pragma once
// The async task runtime: async command bodies and blocking work (dialogs, capture, OCR, encoding,
// library calls) run here, never on the main thread. An elastic pool: threads are added while every worker
// is busy (up to a cap) and leave after a while idle, so one slow job never stalls the others.
#include <functional>

namespace kr::tasks {

// Queues fn; it runs on a pool thread. Never blocks the caller.
void spawn(std::function<void()> fn);

// Same pool; the name says the job blocks (a library call, a dialog), which is what the pool is for.
inline void spawn_blocking(std::function<void()> fn) { spawn(std::move(fn)); }

// Waits until every queued job has finished. For tests and orderly exit only.
void drain();

} // namespace kr::tasks
