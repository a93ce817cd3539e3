#pragma once
// The program's global shortcuts: registering the nineteen user shortcuts, the Escape hotkey that exists only
// while a cancellable mode is in front, the press handler, and the pause the settings page asks for while it
// records a new shortcut.
#include "base/result.h"
#include "platform/host/web_host.h"
#include "settings/settings.h"
#include "settings/state.h"

#include <cstdint>
#include <expected>
#include <vector>

namespace kr {

class Application;

// Checks all nineteen texts before anything changes: the first unreadable text fails with (action,
// "invalid") — a bare Escape too, since Escape belongs to the cancel path — and the first text naming the
// hotkey of an earlier field with (action, "duplicate"); the registrations in force then stay as they were.
// Otherwise every hotkey of the program is unregistered, the shortcuts are registered in action order and
// the ones the system refuses come back as (action, "taken"). Ends by bringing Escape back in line with the
// modes in front. Any thread.
std::expected<std::vector<ShortcutError>, ShortcutError> register_shortcuts(Application& app,
                                                                            const Shortcuts& shortcuts);

// Registers or unregisters the Escape hotkey to match the modes in front. Any thread; holds no lock while it
// waits for the main thread.
void sync_escape_hotkey(Application& app);

// The facility's handler: a press of Escape cancels the front mode, a press of a user shortcut runs its
// action. Releases do nothing.
void on_shortcut(Application& app, std::uint32_t id, bool pressed);

// The settings window's event handler: its destruction registers the current shortcuts again (ending a
// pause).
void on_app_window_event(Application& app, WindowEvent event);

// The `pause_shortcuts` command.
Result<void> register_shortcut_commands(Application& app);

} // namespace kr
