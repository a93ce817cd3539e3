#include "windows/settings_page.h"

#include "base/main_thread.h"
#include "lib/application.h"
#include "windows/window_opener.h"

namespace kr {

void open_settings_page(Events& events, bool settings_window_open, const std::string& page,
                        const std::function<void(std::optional<std::string>)>& open_settings_window) {
    // The event goes first: an open page switches before it is brought forward. A window that is only
    // being created reads the page from its address instead.
    if (settings_window_open)
        events.emit_to("settings", "settings:page", Json(page));
    open_settings_window(page);
}

void open_settings_page(Application& app, std::string page) {
    post_to_main([&app, page = std::move(page)] {
        open_settings_page(
            app.events(), app.host().find("settings") != nullptr, page,
            [&app](std::optional<std::string> p) { open_window(app, WindowKind::Settings, std::move(p)); });
    });
}

} // namespace kr
