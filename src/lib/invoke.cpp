/*
 * Resolve and reject both end in answer(), where one atomic flag in the State decides which call
 * gets to use the sink.
 */
#include "lib/invoke.h"

namespace kr {

Responder::Responder(Sink sink) : m_state(std::make_shared<State>()) { m_state->sink = std::move(sink); }

Responder::~Responder() {
    // A moved-from responder has no state, so its destructor stays silent.
    if (m_state && !m_state->done.load()) answer(false, Json("command ended without an answer").dump());
}

void Responder::resolve_text(std::string json_text) const { answer(true, std::move(json_text)); }
void Responder::reject_text(std::string json_text) const { answer(false, std::move(json_text)); }

bool Responder::answered() const { return !m_state || m_state->done.load(); }

void Responder::answer(bool ok, std::string text) const {
    // The exchange tests and claims in one step: of two threads answering together, one sees false
    // and goes on.
    if (!m_state || m_state->done.exchange(true)) return;
    auto sink = std::move(m_state->sink);
    if (sink) sink(ok, std::move(text));
}

} // namespace kr
