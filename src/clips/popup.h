#pragma once
// The clipboard-history popup: the window "clips" beside the pointer, its handshake with the page, the pause
// switch, and the commands that send a clip on (paste, copy, onto the screen, to recognition, to look-up).
// The clip action of src/actions builds the window and calls show / hide through ActionTargets.
#include "base/result.h"
#include "platform/platform.h"
#include "windows/monitors.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kr {

class Application;

inline constexpr double kPopupWidth = 420, kPopupHeight = 520;
inline constexpr double kPopupDx = 12, kPopupDy = 16;
inline constexpr double kPopupMargin = 8;
inline constexpr std::int64_t kBlurGraceMs = 300;
inline constexpr auto kShowFallback = std::chrono::seconds(2);
inline constexpr auto kPasteDelay = std::chrono::milliseconds(120);

// Top-left corner of a w x h window next to the cursor, kept inside the monitor's left and right edges by 8
// points and above the cursor when it would pass the bottom; (200, 200) without a monitor.
Point place_near_cursor(const CursorAndMonitor& at, double w, double h, double dx, double dy);
// The same at the current cursor. Any thread.
Point popup_near_cursor(Application& app, double w, double h, double dx, double dy);

// A hide asked for because the window lost focus is ignored this soon after showing.
bool blur_hide_ignored(std::int64_t now_ms, std::int64_t shown_at_ms);

// Any thread (the window work runs on the main thread).
void show_clips_window(Application& app);
void hide_clips_window(Application& app);
void set_clips_paused(Application& app, bool on);
// Thread body: after 2 s, shows the popup unless the page's "ready" did first.
void clips_show_fallback(Application& app);

// clips_enable, clips_pause, clips_hide, clips_ready, clips_to_screen, clips_ocr, clips_lookup, clips_paste,
// clips_copy; and the popup's ActionTargets entries.
Result<void> register_popup_commands(Application& app);

// The answer of clips_paste once the clip is on the clipboard and the popup hidden: "copied" with paste back
// off or when the paste cannot be sent, else "pasted" (after the 120 ms pause).
std::string paste_after_delay(Application& app);

} // namespace kr
