#pragma once
// The look-up panel: the "panel" float panel beside the cursor (or beside a line a caller names) showing one
// payload at a time, hidden by an outside press unless pinned, by Escape, or by its page.
#include "base/result.h"
#include "lookup/panel_state.h"

#include <functional>
#include <optional>
#include <string>

namespace kr {

class Application;
class HostWindow;

inline constexpr const char* kPanelLabel = "panel";

// Stores and announces the payload, then places and shows the panel without focus. Any thread; never fails.
// When the window cannot be built the payload still counts, but the panel is not marked visible and Escape
// stays free (the anchor then serves the next show).
void show_lookup_panel(Application& app, ShortcutAction action, std::string_view text,
                       std::optional<std::string> from = std::nullopt,
                       std::optional<AppInfo> info = std::nullopt,
                       std::optional<std::string> error = std::nullopt);

// Clears visible and pinned, lets Escape go, hides the window and tells its page "panel:hidden". Any thread.
void hide_lookup_panel(Application& app);

// Sets the pinned flag and brings Escape in line. Any thread.
void set_panel_pinned(Application& app, bool on);

// Resizes the panel to 360 x clamp(height, 96, 560) and, while it still sits where it was placed, moves it
// beside its band again; a panel the user moved is only kept on its monitor. Any thread (waits for main).
void panel_resize(Application& app, double height);

// Tests: replaces how a missing panel window is built (empty: the real builder). Main thread, before any
// show.
void set_panel_window_builder(std::function<Result<HostWindow*>(Application&)> builder);

// Hands show/hide to the action dispatcher, the Escape path and the status-bar menu's recent look-ups.
void wire_lookup_panel(Application& app);

// The panel commands and recent_add.
Result<void> register_lookup_commands(Application& app);

} // namespace kr
