#pragma once
// The capture feature's managed state: the open overlay session, the session counter it shares with OCR
// results, and the slots other features hand images through. Each field has its own lock or is atomic; the
// session's flags (open or starting, countdown, OCR card) are the ModeFlags of the action targets.
#include "base/json.h"
#include "lib/managed.h"
#include "platform/platform.h"
#include "snip/payload.h"
#include "snip/record_region.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kr {

struct SnipShell;

// Encoded image bytes shared between a state and the responses that serve them.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct SnipDisplay {
    SnipDisplay() = default;
    SnipDisplay(const SnipDisplay&) = default;
    SnipDisplay(SnipDisplay&&) = default;
    SnipDisplay& operator=(const SnipDisplay&) = default;
    SnipDisplay& operator=(SnipDisplay&&) = default;
    ~SnipDisplay(); // the frozen pixels' memory goes back to the system with the session

    BgraImage image;     // empty bytes in live mode (width and height are then the monitor's pixels)
    SharedBytes encoded; // the same image as the page loads it (PNG); null in live mode
    Rect rect;           // logical points, global
};

struct SnipSession {
    std::optional<std::size_t> focused;
    std::vector<SnipDisplay> displays;
    std::vector<SnipPayload> payloads;
    std::vector<std::uint8_t> ready;
    std::vector<OnScreenWindow> windows;
    std::vector<std::uint32_t> picks;
    std::uint64_t seq = 0;
    SharedBytes subject;
    bool shown = false;
    bool focus_locked = false;
};

// The session slot. `generation` counts starts and ends: a start whose generation has moved on by the time
// its capture is done was ended meanwhile (Escape, cancel) and is dropped instead of stored.
struct SessionSlot {
    std::optional<SnipSession> current;
    std::uint64_t generation = 0;
};

struct SnipState {
    SnipState();
    ~SnipState();

    Managed<std::optional<OrderedJson>> last_ocr; // the OCR panel's last payload, in its key order
    Managed<SessionSlot> session;
    std::atomic<std::uint64_t> seq_counter{0};
    Managed<SharedBytes> last_ocr_image;
    Managed<std::optional<Rect>> last_region;
    Managed<std::optional<std::pair<SharedBytes, Rect>>> annotate_image;

    // The OCR result panel (src/ocr_panel): its outside-press watcher runs; the recogniser it and `ocr_image`
    // use (the platform's, set at install unless a test has put a double here first).
    std::atomic<bool> ocr_watching{false};
    std::function<PResult<std::vector<OcrLine>>(const std::vector<std::uint8_t>&)> recognize;

    // The thread body that records a region chosen on the overlay (the recording feature's flow unless a test
    // has put a double here first).
    std::function<void(Application&, ScreenRecJob)> record_region;

    // The operating-system and window services the session uses; set once before the first session (the
    // application installs the real ones, tests their doubles).
    std::shared_ptr<SnipShell> shell;

    // Expires with the state: a step posted to the main thread checks it (the session's threads hold a pass of
    // the application's lifeline instead).
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // Adds 1 to the shared counter and answers the new value.
    std::uint64_t next_seq() { return seq_counter.fetch_add(1) + 1; }
};

} // namespace kr
