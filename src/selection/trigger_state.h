#pragma once
// The selection trigger's state: a generation counter that every press and every qualifying release moves
// (a trigger thread acts only while it is still the latest), the generation that showed the dot (0: hidden),
// and the selection waiting for a click on the dot.
#include "lookup/panel_state.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

class DotWindow;

struct PendingSelection {
    std::optional<std::string> text;
    std::optional<AppInfo> app;
};

struct TriggerState {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> dot_shown{0};
    std::atomic<bool> monitor_installed{false}; // this application's handler is the mouse monitor's
    std::shared_ptr<DotWindow> dot;              // the native dot once built; main thread only

    void set_pending(PendingSelection p) {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(p);
    }
    std::optional<PendingSelection> take_pending() {
        std::lock_guard lock(m_mutex);
        auto out = std::move(m_pending);
        m_pending.reset();
        return out;
    }

private:
    std::mutex m_mutex;
    std::optional<PendingSelection> m_pending;
};

} // namespace kr
