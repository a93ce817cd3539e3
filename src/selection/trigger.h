#pragma once
// The selection trigger (a drag or a double click in another program shows the dot, or the panel at once in
// auto mode), the dot, and the selection look-up behind the look-up shortcut.
#include "base/result.h"
#include "platform/platform.h"

#include <chrono>
#include <optional>
#include <string>

namespace kr {

class Application;

inline constexpr double kTriggerDrag = 6;
inline constexpr std::int64_t kTriggerClicks = 2;
inline constexpr auto kTriggerDelay = std::chrono::milliseconds(80);
inline constexpr auto kDotLife = std::chrono::seconds(4);
inline constexpr double kDotSize = 30, kDotDx = 6, kDotDy = 10;
inline constexpr const char* kDotLabel = "dot";

// A release that can have selected text: a drag of at least 6 points or at least two clicks.
bool gesture_triggers(const MouseGesture& g);

// What the look-up panel shows for a read of the selection: the text (empty on failure) and the error word.
struct SelectionLookup {
    std::string text;
    std::optional<std::string> error;
};
SelectionLookup selection_lookup_of(const PResult<std::optional<std::string>>& read);

// The handler of the mouse monitor. Main thread.
void on_mouse_event(Application& app, const MouseGesture& g);

// Thread body: after 80 ms, checks the program in front and its focused element, then acts by mode.
void handle_selection_trigger(Application& app, std::uint64_t generation, std::int64_t clicks, bool ibeam);

// Any thread.
void hide_dot_if_shown(Application& app);
// A press on the dot: hides it, then opens the pending selection or reads the selection anew. Any thread.
void dot_open(Application& app);
// Starts a thread that reads the selection and shows it (quiet: only a non-empty text, never an error).
void spawn_selection_lookup(Application& app, bool quiet);
void lookup_selection(Application& app, bool quiet);

// The ActionTargets entries (spawn_selection_lookup, hide_dot_if_shown).
Result<void> register_selection(Application& app);
// Installs the global mouse monitor (set-up hook, after the dot window). The monitor outlives the application:
// the application's end removes its handler again (main thread).
void install_selection_monitor(Application& app);
void remove_selection_monitor(Application& app);

} // namespace kr
