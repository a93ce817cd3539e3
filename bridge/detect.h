#pragma once
#include <string>

namespace cvb {

// The language of a text as an identifier ("en", "zh-Hans", "zh-Hant"), or "" when it cannot be told.
// CLD2 decides when it is sure; short texts, where it never is, go to guess_short_text with the session's
// interface language. Runs on the calling thread.
std::string detect_language(const std::string& text);

// The language of a short text from its script (kana, Hangul, Han, ...), for Latin letters from its common
// words and letters of English, Spanish, French and German, else from the interface language when it is
// written in the same script; "" when none of that decides. `interface_language` like "en", "zh-Hant", "".
std::string guess_short_text(const std::string& text, const std::string& interface_language);

// The session's interface language as an identifier: the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG
// ("zh_TW.UTF-8" -> "zh-Hant", "de_DE" -> "de"); "" for C, POSIX or none.
std::string session_language();

} // namespace cvb
