/*
 * Prepares text for the panel and packs the panel's state as JSON. Both text functions repair
 * their input to valid UTF-8 first, because the decoding helpers take the lead byte's word for the
 * length and do not validate. White space is then judged by code point, so multi-byte spaces are
 * trimmed like ASCII ones.
 */
#include "lookup/panel_state.h"

#include "base/utf8_repair.h"

namespace kr {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point at i of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80)
        return {b, 1};
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Keeps the payload bits of the lead byte: for E3 80 80 the mask is 0x0F, leaving 3, and the
    // two following bytes shift it up to 0x3000.
    char32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

// The start of the code point that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
    // Needs end above 0, or the subtraction wraps; the trimming loop ensures it by running only
    // while end is past begin.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

} // namespace

// Empty text counts as blank, since the loop finds nothing to reject.
bool is_blank(std::string_view text) {
    const std::string s = repair_utf8(text);
    for (std::size_t i = 0; i < s.size();) {
        auto [c, n] = decode_at(s, i);
        if (!is_white_space(c))
            return false;
        i += n;
    }
    return true;
}

std::string panel_text(std::string_view raw) {
    const std::string text = repair_utf8(raw);
    const std::string_view s = text;
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        auto [c, n] = decode_at(s, begin);
        if (!is_white_space(c))
            break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t at = start_before(s, end);
        if (!is_white_space(decode_at(s, at).first))
            break;
        end = at;
    }
    // The limit counts code points, not bytes, so the cut never splits a character. Trimming comes
    // first, so leading spaces use up none of it, but a cut just after an inner space leaves that
    // space at the end.
    std::size_t cut = begin, count = 0;
    while (cut < end && count < kPanelTextLimit) {
        cut += decode_at(s, cut).second;
        ++count;
    }
    return std::string(s.substr(begin, cut - begin));
}

OrderedJson panel_payload_json(const PanelPayload& p) {
    OrderedJson j = OrderedJson::object();
    j["seq"] = p.seq;
    j["action"] = std::string(action_name(p.action));
    j["text"] = p.text;
    // Absent values are written as null, so the key is there either way.
    j["from"] = p.from ? OrderedJson(*p.from) : OrderedJson(nullptr);
    if (p.app) {
        OrderedJson app = OrderedJson::object();
        app["name"] = p.app->name;
        app["title"] = p.app->title ? OrderedJson(*p.app->title) : OrderedJson(nullptr);
        j["app"] = std::move(app);
    } else {
        j["app"] = nullptr;
    }
    j["error"] = p.error ? OrderedJson(*p.error) : OrderedJson(nullptr);
    return j;
}

} // namespace kr
