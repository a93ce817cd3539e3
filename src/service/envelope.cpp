/*
 * Turns requests into addresses and reply bodies into data or an ApiError, without any I/O.
 * with_query encodes each pair through form_encode, and read_envelope decides success by the
 * body's code, falling back to http_error when the body is not a JSON object. Message texts come
 * from the caller's lookup, and replaced fills in their number.
 */
#include "service/envelope.h"

#include <limits>

namespace kr::service {
namespace {

// Fills the first occurrence only; a text without the placeholder comes back unchanged.
std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
    if (auto at = text.find(placeholder); at != std::string::npos)
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace

ApiError network_error(std::string_view lang, const TextLookup& text) {
    return {kNetworkCode, text(lang, "err.network")};
}

ApiError http_error(long status, std::string_view lang, const TextLookup& text) {
    return {kReplyCode, replaced(text(lang, "err.http"), "{status}", std::to_string(status))};
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps bytes above 127 positive for the table index: 0xC3 gives 12 and 3,
    // hence %C3.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string with_query(std::string_view url, const Json& query) {
    std::string pairs;
    if (query.is_object()) {
        // Json keeps object members in byte order of their keys.
        for (const auto& [key, value] : query.items()) {
            if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
                continue;
            // The replace handler swaps invalid UTF-8 inside nested values for a substitute
            // character, where the default would throw.
            std::string text = value.is_string() ? value.get<std::string>()
                                                 : value.dump(-1, ' ', false, Json::error_handler_t::replace);
            if (!pairs.empty())
                pairs += '&';
            pairs += form_encode(key) + "=" + form_encode(text);
        }
    }
    std::string out(url);
    const auto mark = out.find('?');
    // With nothing to add, a lone "?" at the end is dropped, but an existing query such as ?k=1
    // stays.
    if (pairs.empty()) {
        if (mark != std::string::npos && mark + 1 == out.size())
            out.pop_back();
        return out;
    }
    if (mark == std::string::npos)
        out += '?';
    else if (mark + 1 != out.size())
        out += '&';
    return out + pairs;
}

std::optional<std::int64_t> signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // Checked before the cast, since a larger value would turn negative.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

ApiResult<Json> read_envelope(long status, std::string_view body, std::string_view lang, const TextLookup& text) {
    Json parsed;
    // Deep nesting would overflow the stack while the value is copied or destroyed; such a body is no envelope.
    if (json_nesting_depth(body) <= 512)
        parsed = Json::parse(body, nullptr, false);
    // Catches a body nested too deeply (parsed is still null), one that failed to parse, and valid
    // JSON of another kind such as [1,2].
    if (!parsed.is_object())
        return std::unexpected(http_error(status, lang, text));
    std::int64_t code = kReplyCode;
    // A code that is missing, typed as text or out of range becomes -1, so "0" in quotes is not
    // success.
    if (auto it = parsed.find("code"); it != parsed.end())
        code = signed_integer(*it).value_or(kReplyCode);
    if (code == 0) {
        auto data = parsed.find("data");
        return data == parsed.end() ? Json(nullptr) : std::move(*data);
    }
    // The code is nonzero from here on, so an error never carries 0.
    auto message = parsed.find("message");
    if (message != parsed.end() && message->is_string() && !message->get_ref<const std::string&>().empty())
        return std::unexpected(ApiError{code, message->get<std::string>()});
    return std::unexpected(ApiError{code, replaced(text(lang, "err.code"), "{code}", std::to_string(code))});
}

OrderedJson api_error_json(const ApiError& error) {
    OrderedJson j;
    j["code"] = error.code;
    j["message"] = error.message;
    return j;
}

} // namespace kr::service
