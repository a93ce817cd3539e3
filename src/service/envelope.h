#pragma once
// The pure half of the web-service client: the query string, the reply envelope and ApiError. No network and
// no catalogue: texts come through a lookup, so the fuzzer links this file alone.
#include "base/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kr::service {

// A web-service failure; the message is ready to show in the request's language.
struct ApiError {
    std::int64_t code = 0;
    std::string message;
    bool operator==(const ApiError&) const = default;
};
template <class T> using ApiResult = std::expected<T, ApiError>;

// (language, key under "desktop.") → text with its placeholders unfilled.
using TextLookup = std::function<std::string(std::string_view lang, std::string_view key)>;

inline constexpr std::int64_t kNetworkCode = -2;
inline constexpr std::int64_t kReplyCode = -1;

ApiError network_error(std::string_view lang, const TextLookup& text);
ApiError http_error(long status, std::string_view lang, const TextLookup& text);

// The address with the members of an object query appended in key order: null and "" left out, texts as they
// are, any other value as compact JSON; form-encoded. Not an object, or no pair: the address without a
// trailing empty "?".
std::string with_query(std::string_view url, const Json& query);
std::string form_encode(std::string_view text);

// Reads one reply: the envelope's data on code 0, else the error of the code rules. The HTTP status only
// fills the text of a reply that is not an envelope.
ApiResult<Json> read_envelope(long status, std::string_view body, std::string_view lang, const TextLookup& text);

// An integer that fits a signed 64-bit value, else none.
std::optional<std::int64_t> signed_integer(const Json& value);

// {"code": code, "message": message}
OrderedJson api_error_json(const ApiError& error);

} // namespace kr::service
