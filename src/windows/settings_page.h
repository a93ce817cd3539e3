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

// From now on a closed settings window is hidden, not destroyed, so that the next open only shows it with its
// page as the user left it; it goes with the web engine once no window has been shown for a while. `keep`
// false: closed windows go at once again. Main thread.
void keep_settings_window_ready(Application& app, bool keep = true);

// Makes the settings window, hidden, with its page loading, when it is likely to be opened soon (the status
// menu is opening) and the program keeps it ready. Nothing when it exists. Main thread.
void prepare_settings_window(Application& app);

// The same steps with the window lookup and the opener passed in, so that they can run without GTK.
void open_settings_page(Events& events, bool settings_window_open, const std::string& page,
                        const std::function<void(std::optional<std::string>)>& open_settings_window);

} // namespace kr
