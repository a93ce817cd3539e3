// Shell operations of the platform: capabilities and platform_info.
#include "ocr/models.h"
#include "base/json_errors.h"
#include "platform/linux/libraries.h"
#include "platform/linux/linux_platform.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace kr {

// Works out what the program can do on this machine and writes that record, and platform errors,
// as JSON. The OS version and the state of the two optional libraries meet in capabilities_for,
// and capabilities_with then adds the OCR languages. Two paths lead there: platform_capabilities
// waits for the media library's load to end, while capabilities_now counts a load still running as
// a missing library. platform_info_json gives the finished record the shape of the reply.
std::string os_version_from(std::string_view os_release_text, std::string_view kernel_release) {
    std::istringstream in{std::string(os_release_text)};
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string v = line.substr(11);
        // Quotes go only as a matching pair, so "12" becomes 12; the size check keeps a lone quote
        // mark from matching itself.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        // An empty value does not end the search: later lines are still read, and after them the
        // kernel release decides.
        if (!v.empty()) return v;
    }
    // Kernel "6.1.0-18-amd64" → "6.1".
    std::string k(kernel_release);
    auto first = k.find('.');
    if (first == std::string::npos) return k;
    // When only digits follow the dot, second is npos and substr keeps the whole text, so "6.1"
    // stays "6.1".
    auto second = k.find_first_not_of("0123456789", first + 1);
    return k.substr(0, second);
}

std::string system_os_version() {
    std::string text;
    // The first file that opens wins, even without a VERSION_ID; the second path is for systems
    // where the first cannot be opened.
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream f(p);
        if (f) {
            std::ostringstream s;
            s << f.rdbuf();
            text = s.str();
            break;
        }
    }
    // Zero-filled, so release reads as an empty string should uname fail.
    utsname u{};
    uname(&u);
    return os_version_from(text, u.release);
}

Capabilities capabilities_for(std::string os_version, bool media_loaded, bool bridge_loaded) {
    Capabilities c;
    c.os = "linux";
    c.os_version = std::move(os_version);
    c.key_style = KeyStyle::Pc;
    c.local_translate = bridge_loaded;
    c.local_ocr = true;
    c.long_shot = true;
    c.video_convert = media_loaded;
    // A tray cannot push other programs' icons away on Linux, so the hider never exists here.
    c.menubar_divider = false;
    c.record = media_loaded;
    // Click highlighting is drawn by the recorder, so it exists exactly when recording does.
    c.record_clicks = media_loaded;
    c.record_camera = media_loaded;
    return c;
}

namespace {

Capabilities capabilities_with(bool media_loaded) {
    // Read once per process: later calls reuse the first answer and touch neither the files nor
    // the kernel.
    static const std::string version = system_os_version();
    // The first call loads the bridge right here, so capabilities_now can still wait for that
    // library.
    Capabilities c = capabilities_for(version, media_loaded, load_translation_bridge() != nullptr);
    // Only languages whose recognition model is installed.
    c.ocr_langs = ocr::installed_ocr_langs(ocr::default_tessdata_dir());
    return c;
}

} // namespace

Capabilities LinuxPlatform::platform_capabilities() { return capabilities_with(load_media_library() != nullptr); }

Capabilities capabilities_now(Platform& platform) {
    // A stand-in platform of a test answers for itself.
    if (!dynamic_cast<LinuxPlatform*>(&platform)) return platform.platform_capabilities();
    // Still loading (no value) and missing (null) both end as false here.
    return capabilities_with(media_library_if_loaded().value_or(nullptr) != nullptr);
}

OrderedJson platform_info_json(const Capabilities& caps) {
    OrderedJson c;
    c["localTranslate"] = caps.local_translate;
    c["localOcr"] = caps.local_ocr;
    c["ocrLangs"] = caps.ocr_langs;
    c["videoConvert"] = caps.video_convert;
    c["longShot"] = caps.long_shot;
    c["menubarDivider"] = caps.menubar_divider;
    c["record"] = caps.record;
    c["recordClicks"] = caps.record_clicks;
    c["recordCamera"] = caps.record_camera;
    OrderedJson j;
    j["os"] = caps.os;
    j["osVersion"] = caps.os_version;
    j["keyStyle"] = caps.key_style == KeyStyle::Pc ? "pc" : "mac";
    j["capabilities"] = std::move(c);
    return j;
}

OrderedJson PlatformError::to_json() const {
    OrderedJson j;
    j["code"] = kind == Kind::Unsupported ? "unsupported" : kind == Kind::NoPermission ? "noPermission" : "failed";
    j["detail"] = text;
    return j;
}

std::string PlatformError::debug_text() const {
    const char* name = kind == Kind::Unsupported ? "Unsupported" : kind == Kind::NoPermission ? "NoPermission" : "Failed";
    return std::string(name) + "(" + json_errors::quote(text) + ")";
}

Platform& platform() {
    static LinuxPlatform instance;
    return instance;
}

} // namespace kr
