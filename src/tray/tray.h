#pragma once
// The status-bar icon "main" and its menu, shown through an application indicator (a StatusNotifierItem
// whose menu is exported over D-Bus). The menu is never edited item by item: whoever changes a state the
// menu shows calls rebuild_tray. Only the running recording's item and the icon's title are updated in
// place, by the recording ticker through tray_tick.
//
// Threading: create_tray and destroy_tray run on the main thread. rebuild_tray and tray_tick may be called
// from any thread; they read the states on the calling thread and post every icon and menu step to the
// main thread, waiting for it (bounded).
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kr {

class Application;

// The indicator's object path on the session bus; its menu is at this path + "/Menu".
inline constexpr const char* kTrayObjectPath = "/org/ayatana/NotificationItem/main";

// Creates the icon with its first menu from tray_links(app), and makes Application::rebuild_tray() rebuild
// it. Fails when the icon images cannot be written.
Result<void> create_tray(Application& app);

// Rebuilds the menu from the current states and brings the icon, its title and visibility up to date. Does
// nothing when there is no icon. Every failure is dropped.
void rebuild_tray(Application& app);

// The recording ticker: relabels the running recording's item (the one stored by the last build, even when
// a later rebuild has replaced the menu since) and sets the icon's title to the elapsed time.
void tray_tick(Application& app, std::uint64_t elapsed, bool paused);

// Runs `then` once on the main thread when the panel's watcher has answered the icon's registration, at once
// when there is no watcher (the indicator then shows a plain status icon), and after a few seconds at the
// latest. What the icon does not need waits for this at start.
void when_icon_settled(std::function<void()> then);

// Removes the icon (tests, and the end of the run).
void destroy_tray();

} // namespace kr
