#pragma once
// The update status the pages see ("update:status", update_status, update_check) and the tray reads.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr::update {

enum class UpdatePhase : std::uint8_t {
    Idle = 0,        // nothing has happened since start
    Checking = 1,    // a check is running
    Latest = 2,      // the last check found no newer release
    Available = 3,   // a newer release is known (also after a failed install or check)
    Downloading = 4, // the package is being downloaded
    Installing = 5,  // the package is being verified and installed
    Error = 6,       // the last check failed and no release is known
};

[[nodiscard]] std::string_view phase_name(UpdatePhase phase);

// Downloading and installing belong to one install run; checks and second installs keep out of them.
[[nodiscard]] inline bool install_running(UpdatePhase p) {
    return p == UpdatePhase::Downloading || p == UpdatePhase::Installing;
}

struct UpdateStatus {
    std::string current;
    UpdatePhase phase = UpdatePhase::Idle;
    std::optional<std::string> latest;
    std::optional<std::string> notes;
    std::optional<int> percent;
    std::optional<std::string> error;
};

// Compact form, keys in the order current, phase, latest, notes, percent, error; absent values are null.
[[nodiscard]] OrderedJson to_json(const UpdateStatus& status);

// The version the tray's update item offers: the latest version while one is available, downloading or
// installing; nothing otherwise.
[[nodiscard]] std::optional<std::string> pending_update_version(const UpdateStatus& status);

// The tray's update item: which text ("update", "updating", "updatingNoPct" under "tray."), the value for
// its placeholder ("{v}" version, "{n}" percent), and whether it can be chosen.
struct UpdateMenuRow {
    std::string text_key;
    std::string placeholder;
    std::string value;
    bool enabled = false;
};
// Nothing when no update is pending (the tray then shows neither the item nor its separator).
[[nodiscard]] std::optional<UpdateMenuRow> update_menu_row(const UpdateStatus& status);

} // namespace kr::update
