#pragma once
// The scrolling capture's managed state: the progress record pages read, the preview and result images the
// image scheme serves, and the flags of the one session that may run. Each field has its own lock or is atomic.
#include "base/json.h"
#include "lib/managed.h"
#include "snip/snip_state.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kr {

struct LongShell;

// Payload of "long:update" and reply of long_current.
struct LongUpdate {
    std::uint64_t seq = 0;
    std::string phase; // "", "running", "done", "failed"
    std::uint32_t width = 0, height = 0;
    double scale = 0;
    std::optional<std::string> reason;
    std::uint64_t version = 0;

    [[nodiscard]] OrderedJson to_json() const;
    bool operator==(const LongUpdate&) const = default;
};

struct LongState {
    LongState();
    ~LongState();

    Managed<LongUpdate> update;
    std::atomic<std::uint64_t> seq_counter{0};
    Managed<SharedBytes> preview; // PNG
    Managed<SharedBytes> full;    // PNG
    std::atomic<bool> active{false};
    std::atomic<bool> stop_requested{false};
    // Session threads not yet returned: `active` clears before a thread's last steps, so whoever destroys
    // the application waits for this instead.
    std::atomic<std::uint32_t> threads{0};
    // The screen, pointer and window services; the real ones unless a test put its own.
    std::shared_ptr<LongShell> shell;
};

} // namespace kr
