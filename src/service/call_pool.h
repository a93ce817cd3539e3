#pragma once
// The threads that page-started service calls wait on. A call holds its thread on a socket for up to 30 s, so
// these calls do not run on the shared task pool, where a page firing many of them at a slow service used up
// every worker and left unrelated commands unanswered. A few threads here, and a bounded queue behind them.
#include "service/envelope.h"

#include <cstddef>
#include <functional>

namespace kr::service {

inline constexpr int kCallThreads = 8;
inline constexpr std::size_t kMaxWaitingCalls = 64;

// Queues the call; false, with nothing queued, when kMaxWaitingCalls already wait (or no thread could be
// made). Never blocks.
bool spawn_call(std::function<void()> call);

// The refusal past the queue's cap: code -2 as for a request that could not be sent.
ApiError too_many_calls_error();

} // namespace kr::service
