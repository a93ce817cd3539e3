#pragma once
// A bound on the JSON size of a page's message, found without converting it: converting a message of hundreds
// of megabytes took minutes on the main thread and gigabytes of memory before its size could be refused.
#include <jsc/jsc.h>

#include <cstddef>

namespace kr {

// True when the JSON text of `message` is certainly longer than max_bytes. The walk counts at most about
// max_bytes worth of strings, keys and elements (each string by its length), so it ends early on a huge or
// cyclic message. False also when the walk itself fails: the conversion then decides.
bool message_over(JSCValue* message, std::size_t max_bytes);

} // namespace kr
