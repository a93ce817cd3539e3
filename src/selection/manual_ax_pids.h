#pragma once
// The processes whose focused element was probed without a selection, oldest first, at most 200. On this
// desktop there is no per-program accessibility switch to turn on for them (and the desktop-wide switch is
// never flipped), so the list is only kept. Any thread.
#include <cstdint>
#include <mutex>
#include <vector>

namespace kr {

inline constexpr std::size_t kManualAxPidLimit = 200;

class ManualAxPids {
public:
    // True when the pid was new (it went in; the oldest dropped out beyond 200).
    bool add(std::int32_t pid) {
        std::lock_guard lock(m_mutex);
        for (std::int32_t p : m_pids)
            if (p == pid)
                return false;
        m_pids.push_back(pid);
        if (m_pids.size() > kManualAxPidLimit)
            m_pids.erase(m_pids.begin());
        return true;
    }
    std::vector<std::int32_t> snapshot() const {
        std::lock_guard lock(m_mutex);
        return m_pids;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::int32_t> m_pids;
};

ManualAxPids& manual_ax_pids();

} // namespace kr
