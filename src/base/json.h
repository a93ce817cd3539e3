#pragma once
#include <nlohmann/json.hpp>

namespace kr {
// Value form: object keys in byte order (std::map), as the store writes and the readers see them.
using Json = nlohmann::json;
// Compact text form: members in the order they were set (declaration order of a record).
using OrderedJson = nlohmann::ordered_json;

// Parses outside input without throwing; a discarded value means "not JSON".
inline Json parse_json(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}
} // namespace kr
