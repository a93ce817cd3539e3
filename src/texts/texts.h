#pragma once
// UI language and the native texts the core shows itself (window titles, tray menu, error texts), read from
// the same three catalogues the pages use.
#include <string>
#include <string_view>

namespace kr {

// The UI language for a `uiLang` setting: "zh-CN", "en" or "ja"; "auto" (and anything unknown) follows the
// system's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::string ui_language(std::string_view setting);

// The text under "desktop." + key in that language, falling back to "en", then "zh-CN", then the full key.
std::string native_text(std::string_view lang, std::string_view key);

} // namespace kr
