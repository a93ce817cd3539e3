#pragma once
// The managed states, one per feature, each behind its own lock. States of features that have not landed yet
// are their empty values; each moves to its feature's folder when that feature lands.
#include "clips/clip_state.h"
#include "lib/managed.h"
#include "pin/pin_state.h"
#include "shortcuts/registered.h"
#include "snip/snip_state.h"

#include <optional>
#include <string>

namespace kr {

struct PanelState {};
// The framed screenshot's current entry (its source image, PNG, and desktop picture); empty until that
// feature fills it. The image scheme serves both.
struct FrameState {
    bool has_entry = false;
    SharedBytes image;
    std::optional<std::string> wallpaper_path;
};
struct VideoState {};
// The scrolling capture's preview and result (PNG); empty until that feature fills them.
struct LongState {
    SharedBytes preview;
    SharedBytes full;
};
struct RecState {};
struct CamState {};
struct TriggerState {};

// Created in this order at start-up.
struct States {
    Managed<RegisteredHotkeys> registered;
    Managed<PanelState> panel;
    SnipState snip; // its own locks and counters (src/snip)
    PinState pin; // its own locks and counters (src/pin)
    Managed<FrameState> frame;
    Managed<ClipState> clip;
    Managed<VideoState> video;
    Managed<LongState> long_shot;
    Managed<RecState> rec;
    Managed<CamState> cam;
    Managed<TriggerState> trigger;
};

} // namespace kr
