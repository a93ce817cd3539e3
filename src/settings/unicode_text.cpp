#include "settings/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kr::unicode_text {
namespace {

constexpr bool is_trail(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at `i` and its scalar value; length 1 and value -1 for a byte
// that does not start one (stray trail, bad lead, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t next_char(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    out = static_cast<char32_t>(-1);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    if (i + len > s.size())
        return 1;
    for (std::size_t k = 1; k < len; ++k) {
        if (!is_trail(at(k)))
            return 1;
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 1;
    out = cp;
    return len;
}

bool is_white_space(char32_t c) {
    return c != static_cast<char32_t>(-1) && u_isUWhiteSpace(static_cast<UChar32>(c));
}

} // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t len = next_char(text, i, c);
        if (!is_white_space(c)) {
            if (begin == text.size())
                begin = i;
            end = i + len;
        }
        i += len;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        char32_t c;
        i += next_char(text, i, c);
    }
    return text.substr(0, i);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        char32_t c;
        i += next_char(text, i, c);
    }
    return n;
}

// ICU indexes with int32_t; settings texts are far shorter, so a larger one is left as it is.
constexpr std::size_t kMaxMapped = 0x7fffffff;

// The root locale keeps the mapping the same for every user (no Turkish dotless i, no Lithuanian dots).
// Malformed bytes become U+FFFD on the way; callers only keep results that are plain ASCII.
std::string to_upper(std::string_view text) {
    if (text.size() > kMaxMapped)
        return std::string(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string to_lower(std::string_view text) {
    if (text.size() > kMaxMapped)
        return ascii_lower(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_hex_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#')
        return false;
    for (char c : text.substr(1)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

} // namespace kr::unicode_text
