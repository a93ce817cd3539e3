#pragma once
// UI language and the native texts the core shows itself (window titles, tray menu, error texts, the camera
// bubble's menu, the video dialogs), read from the same three catalogues the pages use. Both functions may
// run on any thread and never fail.
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// The UI language for a `uiLang` setting: "zh-CN", "en" or "ja". "auto" takes the system's preferred
// language (preferred_system_language); any other setting is used itself. Only the first two bytes count,
// case-sensitively: "zh…" gives "zh-CN", "ja…" gives "ja", anything else (and anything shorter) "en".
std::string ui_language(std::string_view setting);

// The text under "desktop." + key in that language, falling back to "en", then "zh-CN", then the full key
// ("desktop." + key). "ja" and "zh-CN" pick their catalogues; any other language reads the English one.
// Placeholders such as "{v}" come back unchanged for the caller to fill.
std::string native_text(std::string_view lang, std::string_view key);

// The first preferred language of the user's session: the first entry of LANGUAGE (a ':' list), else
// LC_ALL, else LC_MESSAGES, else LANG, as given (for example "zh_TW.UTF-8"); "" when none is set.
std::string preferred_system_language();

// The session's preferred languages in order, as BCP 47 tags for the web views ("ja_JP.UTF-8" → "ja-JP"): the
// entries of LANGUAGE, then the first of LC_ALL, LC_MESSAGES and LANG; C and POSIX count as "en"; never
// empty. Its first entry resolves to the same UI language as preferred_system_language, so pages on "auto"
// agree with the core even where the C library lacks the locale.
std::vector<std::string> preferred_languages();

} // namespace kr
