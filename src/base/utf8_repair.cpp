#include "base/utf8_repair.h"

namespace kr {

std::string repair_utf8(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;      // no overlong forms
            if (c == 0xED) hi = 0x9F;      // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;      // nothing past U+10FFFF
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is one replacement, as the Unicode recommendation says.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            ++k;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

} // namespace kr
