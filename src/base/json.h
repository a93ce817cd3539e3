#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace kr {
// Value form: object keys in byte order (std::map), as the store writes and the readers see them.
using Json = nlohmann::json;
// Compact text form: members in the order they were set (declaration order of a record).
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects in a JSON text, counted without parsing (brackets inside texts
// do not count). Copying, comparing and writing a value recurse once per level, so a text nested hundreds of
// thousands of levels deep would overflow the stack long after it was parsed.
inline std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_text = false, escaped = false;
    for (const char c : text) {
        if (in_text) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_text = false;
        } else if (c == '"') {
            in_text = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest)
                deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// No value this program reads or writes comes near this depth.
inline constexpr std::size_t kDeepestJson = 512;

// Parses outside input without throwing; a discarded value means "not JSON" (also for a text nested deeper
// than `max_depth`).
inline Json parse_json(std::string_view text, std::size_t max_depth = kDeepestJson) {
    if (json_nesting_depth(text) > max_depth)
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}
} // namespace kr
