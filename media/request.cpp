/*
 * Turns a caller's text into a JSON object and reads single fields from it by strict type. The
 * field readers and the record check share one key lookup. A reader answers none for a missing key
 * and a wrong type alike, so callers cannot tell the two apart.
 */
#include "request.h"

#include "reply.h"

namespace cvm {
namespace {
// The result points into `request`, so it must not outlive it; a key holding JSON null still
// counts as present.
const Json* member(const Json& request, std::string_view key) {
    if (!request.is_object())
        return nullptr;
    auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
}

bool is(const Json& v, Field f) {
    switch (f) {
    case Field::Text:
        return v.is_string();
    case Field::Integer:
        return v.is_number_integer();
    case Field::Number:
        return v.is_number();
    case Field::Flag:
        return v.is_boolean();
    case Field::Object:
        return v.is_object();
    case Field::Array:
        return v.is_array();
    }
    return false;
}
} // namespace

std::optional<Json> decode_request(const char* text) {
    if (!text)
        return std::nullopt;
    std::string utf8 = repair_utf8(text);
    // With exceptions off, bad syntax yields a discarded value, which the object check below
    // rejects along with input like [1].
    Json j = Json::parse(utf8, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object())
        return std::nullopt;
    return j;
}

std::optional<std::string> text_field(const Json& request, std::string_view key) {
    const Json* v = member(request, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> integer_field(const Json& request, std::string_view key) {
    const Json* v = member(request, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    // The parser stores non-negative whole numbers as unsigned, so 9223372036854775808 arrives
    // here and gives none instead of wrapping negative in the cast.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
}

std::optional<double> number_field(const Json& request, std::string_view key) {
    const Json* v = member(request, key);
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

std::optional<bool> flag_field(const Json& request, std::string_view key) {
    const Json* v = member(request, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

// Extra keys are ignored, and an empty list is true for any request.
bool has_fields(const Json& request, std::initializer_list<std::pair<std::string_view, Field>> fields) {
    for (const auto& [key, kind] : fields) {
        const Json* v = member(request, key);
        if (!v || !is(*v, kind))
            return false;
    }
    return true;
}

} // namespace cvm
