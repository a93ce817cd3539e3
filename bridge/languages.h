#pragma once
// Language identifiers ("en", "zh-Hans", "en_US", "spa"), parsed with ICU into language, script and region.
#include <string>

namespace cvb {

struct Language {
    std::string code;   // "en"; empty when the identifier names none
    std::string script; // "Hans"
    std::string region; // "US"
};

Language parse_language(const std::string& identifier);
// Whether two identifiers name the same language for translation: regions and scripts do not count, except
// that Chinese is told apart by script (a missing script counts as Hans).
bool same_language(const std::string& a, const std::string& b);
// One spelling for two- and three-letter codes ("en" and "eng" both give "eng"), so mode names written either
// way match a request.
std::string language_key(const std::string& code);

} // namespace cvb
