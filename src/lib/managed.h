#pragma once
// A value behind its own lock.
#include <mutex>

namespace kr {

template <class T>
class Managed {
public:
    // Runs fn with the state locked. Keep fn short: copy or change, never wait on the main thread inside.
    template <class F>
    auto with(F&& fn) {
        std::lock_guard lock(m_mutex);
        return fn(m_value);
    }
    template <class F>
    auto with(F&& fn) const {
        std::lock_guard lock(m_mutex);
        return fn(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

} // namespace kr
