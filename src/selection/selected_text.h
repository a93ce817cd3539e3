#pragma once
// Reading what the user selected in another program (the Platform operations get_selected_text,
// probe_focused_element and collapse_selection on X11): the PRIMARY selection of the window in front, the
// focused accessible element, and as a last resort a synthetic Ctrl+C through the clipboard, which is put
// back exactly as it was afterwards.
#include "lookup/panel_state.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// is_blank (empty after trimming Unicode white space) is the look-up panel's.

// The clipboard data of target "chromium/x-web-custom-data" marks a copy made with nothing selected.
inline constexpr const char* kChromiumCustomData = "chromium/x-web-custom-data";
bool is_empty_selection_copy(std::string_view custom_data);

// Targets that describe the selection rather than carry its data; never saved or restored.
bool is_meta_target(std::string_view name);

// Program names (as frontmost_app_info reports them, or WM_CLASS classes) that never get the synthetic copy.
// Set by the selection look-up from the settings before it reads. Any thread.
void set_copy_skip_names(std::vector<std::string> names);
// `name` equals one of `names` when ASCII letters are folded to lower case (same length, same bytes).
bool skip_name_matches(const std::vector<std::string>& names, std::string_view name);

// A selection as the panel takes it: C0 control characters other than tab and line feed removed (NUL, ESC
// and the rest come from terminals and binary PRIMARY owners and mean nothing as text), and a UTF-8
// sequence cut short at the end by the size cap dropped.
std::string selection_text(std::string raw);

// How long the synthetic copy waits for the keyboard focus to reach the window in front: on a busy machine
// the window manager names the active window before the focus has followed (or the other way round).
inline constexpr std::chrono::milliseconds kCopyFocusWait{1000};
// Look-ups that had to wait for the focus (tests wait on it).
std::atomic<std::uint64_t>& copy_focus_waits();

// True when the last left-button release that ended a drag or a multi-click came with the I-beam cursor.
std::atomic<bool>& ibeam_at_release();

} // namespace kr
