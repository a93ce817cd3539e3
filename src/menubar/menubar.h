#pragma once
// The core side of the media library's menu-bar icon hider: applies the `menubar` settings to the library,
// keeps a cached collapsed flag that the rest of the core reads without calling the library, and refreshes
// the status-bar menu when the state changes. On Linux the shipped media library has no hider (a tray
// cannot push other programs' icons away), so the capability menubarDivider is false; the control works
// with any library that exports the bar entry points.
//
// Threading: apply_bar_state, the library calls and the library's callback run on the main thread. The
// cached flag is atomic and read from any thread. The listener slot's lock is held while the listener
// runs, so a listener must not install a listener.
#include "base/result.h"
#include "platform/linux/libraries.h"
#include "platform/platform.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace kr {

class Application;

inline constexpr double kAutoCollapseSeconds = 10;

// Applies the current `menubar` settings; collapsed = the cached flag when not given. The set-up hook
// passes true, the toggle an explicit value, a settings save with a changed `menubar` section none.
void apply_menubar(Application& app, std::optional<bool> collapsed);

// The status-bar item "bar" and the command menubar_toggle: collapses or expands the hider, or, while it
// is off, switches it on (expanded), saves that and opens the settings page "menubar".
void toggle_menubar(Application& app);

// The library side of an apply; main thread.
void apply_bar_state(bool enabled, bool collapsed, double seconds, CollapseListener listener);

// The library's state callback; the context is always null.
extern "C" void on_bar_collapsed(void* context, std::int32_t collapsed);

// The cached collapsed flag.
bool menubar_collapsed();

// Where the hider's library comes from (load_media_library unless a test points it at its own).
void set_menubar_library(std::function<const MediaApi*()> source);

// menubar_collapsed (sync) and menubar_toggle (async).
Result<void> register_menubar_commands(Application& app);

} // namespace kr
