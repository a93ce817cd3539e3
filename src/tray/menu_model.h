#pragma once
// The status-bar menu as data: built from one snapshot of the states it shows, then handed to the indicator
// as a whole. Pure: no GTK, no locks, so the rows, their order, texts and conditions are testable alone.
#include "tray/links.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// Everything the menu shows, copied at one moment.
struct TraySnapshot {
    Settings settings;
    Capabilities caps;
    RecordingStatus recording;
    update::UpdateStatus update;
    AccountView account;
    std::vector<RecentLookup> recent;
    std::vector<std::string> colors;
    bool clips_paused = false;
    bool any_pin_through = false;
    bool bar_collapsed = false;
};

struct MenuNode {
    enum class Kind : std::uint8_t { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    std::string accelerator; // the settings' text form ("Alt+D", "CmdOrCtrl+,"); "" for none
    std::optional<RgbaImage> icon;
    std::vector<MenuNode> children;

    static MenuNode separator() { return {Kind::Separator, {}, {}, true, {}, {}, {}}; }
};

struct TrayMenu {
    std::vector<MenuNode> items;
    // Id of the item of the running recording ("record" or "audio"), which the ticker relabels.
    std::optional<std::string> recording_item;
};

// The whole menu for this snapshot, in the language of its settings.
TrayMenu build_tray_menu(const TraySnapshot& snapshot);

// "tray." + key in the language, through the native texts.
std::string tray_text(std::string_view lang, std::string_view key);

// 65 → "01:05"; 3725 → "1:02:05".
std::string format_elapsed(std::uint64_t seconds);

// The text of a running recording's item: "Stop Recording 01:05", with " (paused)" while paused.
std::string recording_item_text(std::string_view lang, RecordingKind kind, std::uint64_t elapsed,
                                bool paused);

// A recent look-up's item text: the word, or the word, two spaces and the brief cut to 24 characters
// (with "…" when it had more).
std::string recent_item_text(const RecentLookup& entry);

// The idle icon shows the update variant while an update is pending.
bool update_pending(const update::UpdateStatus& status);

} // namespace kr
