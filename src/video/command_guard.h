#pragma once
// The video windows' command bodies run FFmpeg probes and file work that may throw; an exception must become
// the command's rejection, never cross the dispatcher.
#include "lib/invoke.h"

#include <exception>

namespace kr {

template <class Fn> void reject_on_throw(Invoke& inv, Fn&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        inv.responder.reject_message(e.what());
    } catch (...) {
        inv.responder.reject_message("task failed");
    }
}

} // namespace kr
