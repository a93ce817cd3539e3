#pragma once
// What the look-up panel shows and the counters its threads share. The panel's visible and pinned flags are
// `panel_visible` and `panel_pinned` of the action targets' mode flags, which the Escape path reads.
#include "actions/shortcut_action.h"
#include "base/json.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

// The application a text was selected in.
struct AppInfo {
    std::string name;
    std::optional<std::string> title;
    bool operator==(const AppInfo&) const = default;
};

// One text for the panel page; `from` and `error` are fixed words of the program, never user text.
struct PanelPayload {
    std::uint64_t seq = 0;
    ShortcutAction action = ShortcutAction::Lookup;
    std::string text;
    std::optional<std::string> from;
    std::optional<AppInfo> app;
    std::optional<std::string> error;
    bool operator==(const PanelPayload&) const = default;
};

// {"seq","action","text","from","app","error"} in that order.
OrderedJson panel_payload_json(const PanelPayload& payload);

// The caller's text as the panel shows it: broken UTF-8 repaired, Unicode white space trimmed from both ends,
// then cut to its first 5000 code points.
std::string panel_text(std::string_view text);
inline constexpr std::size_t kPanelTextLimit = 5000;
// Empty, or only Unicode white space.
bool is_blank(std::string_view text);

class PanelState {
  public:
    // The lock is held only while the payload is copied or replaced.
    [[nodiscard]] std::optional<PanelPayload> current() const {
        std::lock_guard lock(m_mutex);
        return m_payload;
    }
    void replace(PanelPayload payload) {
        std::lock_guard lock(m_mutex);
        m_payload = std::move(payload);
    }

    std::atomic<std::uint64_t> seq{0}; // payloads so far; the first is 1
    std::atomic<bool> watching{false}; // the outside-press watcher runs

  private:
    mutable std::mutex m_mutex;
    std::optional<PanelPayload> m_payload;
};

} // namespace kr
