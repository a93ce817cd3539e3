/*
 * Decides whether a page may call one of the window host's operations. A call passes when it comes
 * from a local page, its key is in the operation list and its window label fits a pattern;
 * otherwise it is refused. The two lists are independent: every listed operation is open to every
 * matching window, and there is no per-window grant. Both are constants, so checks change nothing.
 */
#include "context/permissions.h"

#include <algorithm>

namespace kr {
namespace {

// A pattern without '*' matches that one label exactly. "pin-*" does not cover "pins", which has
// no hyphen, so it is listed on its own. A window whose label fits no pattern gets no host
// operation.
constexpr std::string_view kPatterns[] = {
    "account", "clips",  "convert", "countdown", "dot",    "feedback", "frame",    "image",  "input",  "long",
    "ocr",     "panel",  "pin-*",   "pins",      "recbar", "reccard",  "recframe", "settings", "snip-*", "video",
};

// The host's default operation set of nine groups. Everything that changes a window (show, hide, close, move,
// resize, focus, create) and every plugin operation is absent on purpose: pages ask the core for those.
constexpr PermissionEntry kEntries[] = {
    // application (8)
    {"app|name"}, {"app|version"}, {"app|identifier"}, {"app|host_version"}, {"app|bundle_type"},
    {"app|supports_multiple_windows"}, {"app|register_listener"}, {"app|remove_listener"},
    // events (4)
    {"event|listen"}, {"event|unlisten"}, {"event|emit"}, {"event|emit_to"},
    // images (5)
    {"image|from_bytes"}, {"image|from_path"}, {"image|new"}, {"image|rgba"}, {"image|size"},
    // menus (22)
    {"menu|new"}, {"menu|create_default"}, {"menu|append"}, {"menu|prepend"}, {"menu|insert"}, {"menu|remove"},
    {"menu|remove_at"}, {"menu|get"}, {"menu|items"}, {"menu|text"}, {"menu|set_text"}, {"menu|is_enabled"},
    {"menu|set_enabled"}, {"menu|is_checked"}, {"menu|set_checked"}, {"menu|set_accelerator"}, {"menu|set_icon"},
    {"menu|popup"}, {"menu|set_as_app_menu"}, {"menu|set_as_window_menu"}, {"menu|set_as_help_menu"},
    {"menu|set_as_windows_menu"},
    // paths (8)
    {"path|resolve_directory"}, {"path|resolve"}, {"path|normalize"}, {"path|join"}, {"path|dirname"},
    {"path|extname"}, {"path|basename"}, {"path|is_absolute"},
    // resources (1)
    {"resources|close"},
    // status-bar icons (12)
    {"tray|new"}, {"tray|get_by_id"}, {"tray|remove_by_id"}, {"tray|set_icon"}, {"tray|set_icon_as_template"},
    {"tray|set_icon_with_template"}, {"tray|set_menu"}, {"tray|set_show_menu_on_left_click"},
    {"tray|set_temp_dir_path"}, {"tray|set_title"}, {"tray|set_tooltip"}, {"tray|set_visible"},
    // web views (4)
    {"webview|get_all_webviews"}, {"webview|webview_position"}, {"webview|webview_size"},
    {"webview|internal_toggle_devtools"},
    // windows (29)
    {"window|get_all_windows"}, {"window|title"}, {"window|theme"}, {"window|scale_factor"},
    {"window|inner_position"}, {"window|outer_position"}, {"window|inner_size"}, {"window|outer_size"},
    {"window|available_monitors"}, {"window|current_monitor"}, {"window|primary_monitor"},
    {"window|monitor_from_point"}, {"window|cursor_position"}, {"window|is_focused"}, {"window|is_visible"},
    {"window|is_maximized"}, {"window|is_minimized"}, {"window|is_fullscreen"}, {"window|is_decorated"},
    {"window|is_resizable"}, {"window|is_maximizable"}, {"window|is_minimizable"}, {"window|is_closable"},
    {"window|is_always_on_top"}, {"window|is_enabled"}, {"window|activity_name"}, {"window|scene_identifier"},
    {"window|start_dragging"}, {"window|internal_toggle_maximize"},
};
// The group counts add up: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 29 = 93. Adding or removing an
// operation means changing this number, its group's count and the test.
static_assert(std::size(kEntries) == 93);

} // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking to the last '*'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    // p and l are the next positions in pattern and label. star is the last '*' seen, and mark is
    // where in the label the text after that star is currently being tried.
    while (l < label.size()) {
        // Tested before the literal comparison, so a '*' in the pattern stays a wildcard even when
        // the label holds one. The star starts with an empty run.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and the rest is tried again.
            // With "a*b*c" and "axxbyyc", the first star grows over "xx" until b fits, then the
            // second over "yy" until c fits. Earlier stars need no second look: the last one can
            // absorb whatever they would have.
            p = star + 1;
            l = ++mark;
        } else {
            // Without a star there is nothing to stretch, so the first mismatch is final.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The label is used up, so the pattern must be too, apart from trailing stars. "pin-*" accepts
    // "pin-", but with "pin" the "-*" is left over and it fails.
    return p == pattern.size();
}

const PermissionSet& PermissionSet::built_in() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race. The reference stays valid until the program ends.
    static const PermissionSet set;
    return set;
}

bool PermissionSet::allows(std::string_view op_key, std::string_view window_label, bool local_page) const {
    if (!local_page) return false;
    // The key is compared whole, group and operation together, with no wildcards.
    bool known = std::any_of(std::begin(kEntries), std::end(kEntries), [&](const auto& e) { return e.key == op_key; });
    if (!known) return false;
    return std::any_of(std::begin(kPatterns), std::end(kPatterns),
                       [&](std::string_view p) { return label_matches(p, window_label); });
}

// Both spans view constants with static storage, so callers may keep them.
std::span<const PermissionEntry> PermissionSet::entries() const { return kEntries; }
std::span<const std::string_view> PermissionSet::window_patterns() { return kPatterns; }


} // namespace kr
