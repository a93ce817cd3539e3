#pragma once
// Encoding and file work runs as SCHED_BATCH (no rights needed): it keeps its share of the processor but
// never preempts on waking, so the grab and sound threads, which stamp what they read, run first.
// Threads started from a batch thread (the encoder's own) inherit it.
#include <sched.h>

namespace cvm::rec {

inline void run_as_batch() {
    sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none); // best effort: a refusal leaves the default policy
}

} // namespace cvm::rec
