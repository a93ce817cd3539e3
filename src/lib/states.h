#pragma once
// The managed states, one per feature, each behind its own lock. States of features that have not landed yet
// are their empty values; each moves to its feature's folder when that feature lands.
#include "camera/cam_state.h"
#include "clips/clip_state.h"
#include "frame/frame_state.h"
#include "lib/managed.h"
#include "long/long_state.h"
#include "lookup/panel_state.h"
#include "pin/pin_state.h"
#include "record/rec_state.h"
#include "selection/trigger_state.h"
#include "shortcuts/registered.h"
#include "snip/snip_state.h"
#include "video/video_state.h"

#include <optional>
#include <string>

namespace kr {

// Created in this order at start-up.
struct States {
    Managed<RegisteredHotkeys> registered;
    PanelState panel; // its own lock and counters (src/lookup)
    SnipState snip; // its own locks and counters (src/snip)
    PinState pin; // its own locks and counters (src/pin)
    FrameState frame; // its own lock and counter (src/frame)
    Managed<ClipState> clip;
    Managed<VideoState> video;
    LongState long_shot; // its own locks and flags (src/long)
    RecState rec; // its own locks and counters (src/record)
    Managed<CamState> cam;
    TriggerState trigger; // its own lock and counters (src/selection)
};

} // namespace kr
