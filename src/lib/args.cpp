/*
 * Turns single JSON values into C++ types for Args, which looks up the key and wraps a reader's
 * message with invalid_args. Each supported type has its own specialisation, and the integer ones
 * share read_integer. Readers are strict about the JSON type: nothing is parsed out of a string or
 * coerced to a boolean.
 */
#include "lib/args.h"

#include <limits>

namespace kr {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

template <>
Result<bool> read_json_value<bool>(const Json& v) {
    if (!v.is_boolean()) return fail(json_errors::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

template <>
Result<std::string> read_json_value<std::string>(const Json& v) {
    if (!v.is_string()) return fail(json_errors::invalid_type(v, "a string"));
    return v.get<std::string>();
}

template <class I>
static Result<I> read_integer(const Json& v, const char* name) {
    // Must be tested first, since is_number_integer is also true for unsigned values, and
    // 18446744073709551615 read as int64 would become -1. For u8 the limit is 255: 255 is returned
    // and 300 is an invalid value.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return fail(json_errors::invalid_value(v, name));
        return static_cast<I>(u);
    }
    // Parsed negative numbers arrive here. For u32 the minimum is 0, so -1 is refused; for i32 it
    // is returned.
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return fail(json_errors::invalid_value(v, name));
        return static_cast<I>(i);
    }
    // Fractional numbers end here too, even 5.0, because the parser stores it as floating point.
    return fail(json_errors::invalid_type(v, name));
}

template <>
Result<std::uint32_t> read_json_value<std::uint32_t>(const Json& v) {
    return read_integer<std::uint32_t>(v, "u32");
}
template <>
Result<std::uint64_t> read_json_value<std::uint64_t>(const Json& v) {
    return read_integer<std::uint64_t>(v, "u64");
}
template <>
Result<std::int64_t> read_json_value<std::int64_t>(const Json& v) {
    return read_integer<std::int64_t>(v, "i64");
}
template <>
Result<std::int32_t> read_json_value<std::int32_t>(const Json& v) {
    return read_integer<std::int32_t>(v, "i32");
}
template <>
Result<std::uint8_t> read_json_value<std::uint8_t>(const Json& v) {
    return read_integer<std::uint8_t>(v, "u8");
}

// Whole numbers are accepted as well, so 3 reads as 3.0; beyond 2^53 they may lose their last
// digits.
template <>
Result<double> read_json_value<double>(const Json& v) {
    if (!v.is_number()) return fail(json_errors::invalid_type(v, "f64"));
    return v.get<double>();
}

// One bad element fails the whole list, and the message describes that element without its
// position. An empty array gives an empty list.
template <>
Result<std::vector<std::string>> read_json_value<std::vector<std::string>>(const Json& v) {
    if (!v.is_array()) return fail(json_errors::invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return fail(json_errors::invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Accepts whatever is there, null included, so required<Json> fails only when the key can't be
// found.
template <>
Result<Json> read_json_value<Json>(const Json& v) {
    return v;
}

} // namespace kr
