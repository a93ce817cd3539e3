/*
 * Hands the address to GIO's default application and returns GIO's error text, or a text naming
 * the address without one.
 */
#include "commands/url_opener.h"

#include <gio/gio.h>

namespace kr {

Result<void> open_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return {};
    std::string text = error && error->message ? error->message : "open " + uri + " failed";
    g_clear_error(&error);
    return fail(std::move(text));
}

} // namespace kr
