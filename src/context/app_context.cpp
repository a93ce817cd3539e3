/*
 * Fills the application context from constants, build settings and the tables compiled into the
 * program, and turns the data folder lookup into a plain path. The build stops if either updater
 * setting is undefined. Assets and permissions are referred to by pointer, not copied.
 */
#include "context/app_context.h"

#include <glib.h>

#include <cstdlib>
#include <string_view>

#ifndef KR_UPDATE_ENDPOINT
#error "KR_UPDATE_ENDPOINT is a build setting"
#endif
#ifndef KR_UPDATE_PUBKEY
#error "KR_UPDATE_PUBKEY is a build setting"
#endif

namespace kr {

AppContext build_context() {
    AppContext c;
    c.product_name = kProductName;
    c.main_binary = "kr-desktop";
    c.version = kAppVersion;
    c.identifier = kAppIdentifier;
    c.description = "Corvane Capture（桌面常驻小工具：划词翻译、截图工具箱）";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    // A build without a release address never checks (an address that cannot answer would only show failures).
    if (std::string_view(KR_UPDATE_ENDPOINT).size() > 0) c.updater.endpoints = {KR_UPDATE_ENDPOINT};
    c.updater.pubkey = KR_UPDATE_PUBKEY;
    c.updater.require_signed_version = true;
    c.assets = &embedded_assets();
    c.permissions = &PermissionSet::built_in();
    // The adjacent literals join into one policy, so each piece but the last must end with a
    // space. Scripts have no directive of their own and fall under default-src; a directive that
    // is given replaces the default, which is why 'self' is repeated.
    c.content_security_policy = "default-src 'self'; img-src 'self' snip: kr-file: data: blob: https:; "
                                "media-src 'self' blob: https: kr-file: http://127.0.0.1:*; connect-src 'self' snip: kr-ipc:; "
                                "style-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'";
    return c;
}

// A failed lookup becomes an empty path. Test for that before appending a name, or the result is a
// relative path.
std::filesystem::path app_data_dir() { return application_data_folder().value_or(std::filesystem::path()); }

} // namespace kr
