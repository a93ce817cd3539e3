#pragma once
// Opening the settings window on one of its pages.
#include <functional>
#include <optional>
#include <string>

namespace kr {

class Application;
class Events;

// Tells an open settings window to go to `page` ("settings:page" with the id as a JSON string), then shows
// and focuses it, or creates it already on that page. Callable from any thread; the work happens on the
// main thread.
void open_settings_page(Application& app, std::string page);

// Keeps the settings window made ahead (a moment after this call), hidden, with its page loaded, so that
// opening it only shows it. Once closed it goes as before (every open starts on a fresh page) and is made
// again a moment later. `keep` false stops making it again. Main thread.
void keep_settings_window_ready(Application& app, bool keep = true);

// The same steps with the window lookup and the opener passed in, so that they can run without GTK.
void open_settings_page(Events& events, bool settings_window_open, const std::string& page,
                        const std::function<void(std::optional<std::string>)>& open_settings_window);

} // namespace kr
