/*
 * Reduces language identifiers to comparable parts with ICU. same_language parses both sides and
 * compares their language_key, so spellings of different length can meet.
 */
#include "languages.h"

#include <unicode/locid.h>

#include <algorithm>
#include <cctype>

namespace cvb {

Language parse_language(const std::string& identifier) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
    // An identifier that is no valid BCP 47 tag, such as one with underscores, gets a second
    // reading as an ICU locale ID.
    if (U_FAILURE(status) || locale.isBogus()) locale = icu::Locale(identifier.c_str());
    if (locale.isBogus()) return {};
    return {locale.getLanguage(), locale.getScript(), locale.getCountry()};
}

bool same_language(const std::string& a, const std::string& b) {
    const Language la = parse_language(a), lb = parse_language(b);
    // An identifier without a language matches only another one without.
    if (la.code.empty() || lb.code.empty()) return la.code.empty() && lb.code.empty();
    if (language_key(la.code) != language_key(lb.code)) return false;
    if (la.code != "zh") return true;
    auto script = [](const Language& l) { return l.script.empty() ? std::string("Hans") : l.script; };
    return script(la) == script(lb);
}

std::string language_key(const std::string& code) {
    std::string lower = code;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.empty()) return lower;
    icu::Locale locale(lower.c_str());
    const char* iso3 = locale.getISO3Language();
    // ICU returns an empty string for a code it does not know; the lower-case code then serves as
    // its own key.
    return iso3 && *iso3 ? std::string(iso3) : lower;
}

} // namespace cvb
