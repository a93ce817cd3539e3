#pragma once
// What this machine can do, as the pages and the settings defaults see it. Pure data: computed afresh by
// Platform::platform_capabilities() on every call; code that only needs the record takes it as a value so
// tests can pass their own.
#include <string>
#include <vector>

namespace kr {

enum class KeyStyle { Mac, Pc };

struct Capabilities {
    std::string os = "linux";
    std::string os_version;
    KeyStyle key_style = KeyStyle::Pc;
    std::vector<std::string> ocr_langs{"en-US", "ja-JP", "zh-Hans", "zh-Hant"};
    bool local_translate = false;
    bool local_ocr = true;
    bool video_convert = false;
    bool long_shot = true;
    bool menubar_divider = false;
    bool record = false;
    bool record_clicks = false;
    bool record_camera = false;
};

} // namespace kr
