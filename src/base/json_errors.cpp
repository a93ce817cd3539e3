/*
 * Turns a JSON value or a name that could not be accepted into one line of error text. The type
 * and value messages pass the found value through describe, which calls quote for strings, so both
 * show it alike. The other messages are built from a length, a name or a key alone. The functions
 * share no state and can be called in any order.
 */
#include "base/json_errors.h"

#include <cstdio>

namespace kr::json_errors {

std::string quote(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because a UTF-8 byte such as 0xC3 would be negative as a signed char, pass the
    // test below 0x20 and be escaped instead of copied.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string describe(const Json& found) {
    switch (found.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    // The parser stores 60 as unsigned and -1 as signed; both read as integers here. A float such
    // as 60.0 keeps its fraction in dump, which tells it from 60.
    case Json::value_t::number_unsigned: return "integer `" + found.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + found.dump() + "`";
    case Json::value_t::string: return "string " + quote(found.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Reached by binary values and by the discarded value parse_json returns for text that is not
    // JSON.
    default: return "value";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (names.empty()) return out + "there are no variants";
    if (names.size() == 1) return out + "expected `" + std::string(names[0]) + "`";
    if (names.size() == 2)
        return out + "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

} // namespace kr::json_errors
