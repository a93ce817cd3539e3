#pragma once
// The one JSON request decoder of the library (recorder, camera and conversion requests): the text is read
// as UTF-8 (bad bytes replaced), must be a JSON object, and each field is read strictly by name and type.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cvm {

using Json = nlohmann::json;

enum class Field : std::uint8_t { Text, Integer, Number, Flag, Object, Array };

// The request as an object; none for a null pointer, text that is not JSON, or JSON that is not an object.
std::optional<Json> decode_request(const char* text);

std::optional<std::string> text_field(const Json& request, std::string_view key);
// Whole numbers only (a fraction is the wrong type).
std::optional<std::int64_t> integer_field(const Json& request, std::string_view key);
// Any JSON number.
std::optional<double> number_field(const Json& request, std::string_view key);
std::optional<bool> flag_field(const Json& request, std::string_view key);

// True when every key is present with its type: the strict decoding of a fixed record.
bool has_fields(const Json& request, std::initializer_list<std::pair<std::string_view, Field>> fields);

} // namespace cvm
