#pragma once
// Reading-error texts shared by the command argument reader and the settings readers, so the pages see
// one wording everywhere: "invalid type: string \"60\", expected u32".
#include "base/json.h"

#include <span>
#include <string>
#include <string_view>

namespace kr::json_errors {

// How a found value is shown: "null", "boolean `true`", "integer `5`", "floating point `60.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& found);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `PNG`, expected `png` or `jpg`"; three or more names: "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string missing_field(std::string_view key);

// Debug-style quoting of a text: "a\"b" with \\, \n, \r, \t and \u{..} for other control characters.
std::string quote(std::string_view text);

} // namespace kr::json_errors
