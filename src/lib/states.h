#pragma once
// The managed states, one per feature, each behind its own lock. States of features that have not landed yet
// are their empty values; each moves to its feature's folder when that feature lands.
#include "clips/clip_state.h"
#include "shortcuts/registered.h"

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

struct PanelState {};
struct SnipState {};
struct PinState {};
struct FrameState {};
struct VideoState {};
struct LongState {};
struct RecState {};
struct CamState {};
struct TriggerState {};

// Created in this order at start-up.
struct States {
    Managed<RegisteredHotkeys> registered;
    Managed<PanelState> panel;
    Managed<SnipState> snip;
    Managed<PinState> pin;
    Managed<FrameState> frame;
    Managed<ClipState> clip;
    Managed<VideoState> video;
    Managed<LongState> long_shot;
    Managed<RecState> rec;
    Managed<CamState> cam;
    Managed<TriggerState> trigger;
};

} // namespace kr
