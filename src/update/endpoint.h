#pragma once
// Which addresses the updater talks to. Manifests and packages come over HTTPS only; plain HTTP is taken
// for 127.0.0.1 alone, so tests can serve releases from a loopback server without certificates.
#include "base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace kr::update {

inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";

// Parses with libcurl's URL parser; a text that is not an address fails with the parser's message.
[[nodiscard]] Result<std::string> parse_update_address(std::string_view text);

// True for https addresses and for http addresses whose host is exactly 127.0.0.1.
[[nodiscard]] bool address_allowed(std::string_view url);

// True when the address's host is exactly 127.0.0.1.
[[nodiscard]] bool is_loopback(std::string_view url);

// Every endpoint parsed and allowed; the list must not be empty.
[[nodiscard]] Result<std::vector<std::string>> checked_endpoints(const std::vector<std::string>& endpoints);

} // namespace kr::update
