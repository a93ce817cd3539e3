#pragma once
// The session record kept in memory and, as compact JSON, in the Secret Service.
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kr::account {

struct Secret {
    std::string token;                         // never empty in a stored session
    std::optional<std::string> center_session; // the only means of renewing the token
    Json member = nullptr;                     // as the service sent it
    bool operator==(const Secret&) const = default;
};

// Keys in the order "token", "centerSession", "member".
std::string secret_json(const Secret& secret);
// A Secret with a non-empty token, else none (not JSON, not an object, wrong types, empty token).
std::optional<Secret> parse_secret(std::string_view text);

// The member's "id" when it is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> member_id(const Json& member);

} // namespace kr::account
