/*
 * Turns a path into a file URI and asks the file manager over D-Bus to show it; when that call
 * fails, the parent folder is opened through open_uri instead. Both public functions get their URI
 * from file_uri and treat an empty string as a path that could not be converted.
 */
#include "desktop/reveal.h"

#include "commands/url_opener.h"

#include <gio/gio.h>

#include <string>

namespace kr {
namespace fs = std::filesystem;
namespace {

// g_filename_to_uri accepts only absolute paths, so a relative one ends as the empty string.
std::string file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

Result<void> show_items(const std::string& uri) {
    GError* error = nullptr;
    // This connection is shared within the process; the unref after the call gives up only the
    // reference taken here.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return fail(text);
    }
    // The ^as format reads a null-terminated array of C strings, hence the closing nullptr.
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = error ? error->message : "ShowItems failed";
        if (error) g_error_free(error);
        return fail(text);
    }
    g_variant_unref(reply);
    return {};
}

} // namespace

Result<void> open_in_default_app(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    const std::string uri = file_uri(ec ? path : absolute);
    if (uri.empty())
        return fail("not a usable path: " + path.string());
    return open_uri(uri);
}

Result<void> reveal_in_file_manager(const fs::path& path) {
    std::error_code ec;
    // canonical needs an existing path and resolves symbolic links, so a link shows its target in
    // the target's folder.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return fail(path.string() + ": " + ec.message());
    const std::string uri = file_uri(canonical);
    if (uri.empty())
        return fail("not a usable path: " + canonical.string());
    if (show_items(uri))
        return {};
    return open_in_default_app(canonical.parent_path());
}

} // namespace kr
