// Readers of the plain member kinds. Numbers keep the kind the JSON text gave them: an integer field takes
// only a non-negative integer literal, so 60.0, 6e1 and "60" are refused rather than guessed at.
#include "settings/read_engine.h"

#include <limits>

namespace kr::settings_read {
namespace je = json_errors;

namespace {

template <class T> Status read_unsigned(const Json& v, T& out, std::string_view expected) {
    switch (v.type()) {
    case Json::value_t::number_unsigned: {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max())
            return fail(je::invalid_value(v, expected));
        out = static_cast<T>(n);
        return {};
    }
    case Json::value_t::number_integer: {
        // The parser gives a minus-signed literal this kind; only "-0" is not below zero.
        const auto n = v.get<std::int64_t>();
        if (n < 0)
            return fail(je::invalid_value(v, expected));
        out = static_cast<T>(n);
        return {};
    }
    default:
        return fail(je::invalid_type(v, expected));
    }
}

} // namespace

Status read_value(const Json& v, bool& out) {
    if (!v.is_boolean())
        return fail(je::invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Status read_value(const Json& v, std::string& out) {
    if (!v.is_string())
        return fail(je::invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

Status read_value(const Json& v, std::uint8_t& out) {
    return read_unsigned(v, out, "u8");
}
Status read_value(const Json& v, std::uint32_t& out) {
    return read_unsigned(v, out, "u32");
}

Status read_value(const Json& v, double& out) {
    if (!v.is_number())
        return fail(je::invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
}

Status read_value(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array())
        return fail(je::invalid_type(v, "a sequence"));
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const Json& e : v) {
        if (!e.is_string())
            return fail(je::invalid_type(e, "a string"));
        list.push_back(e.get_ref<const std::string&>());
    }
    out = std::move(list);
    return {};
}

// Each pair is read item by item, so a bad width is reported before a wrong length.
Status read_value(const Json& v, std::vector<PresetSize>& out) {
    constexpr std::string_view pair = "an array of length 2";
    if (!v.is_array())
        return fail(je::invalid_type(v, "a sequence"));
    std::vector<PresetSize> list;
    list.reserve(v.size());
    for (const Json& e : v) {
        if (!e.is_array())
            return fail(je::invalid_type(e, pair));
        if (e.empty())
            return fail(je::invalid_length(0, pair));
        PresetSize p;
        if (auto st = read_value(e[0], p.width); !st)
            return st;
        if (e.size() == 1)
            return fail(je::invalid_length(1, pair));
        if (auto st = read_value(e[1], p.height); !st)
            return st;
        if (e.size() > 2)
            return fail(je::invalid_length(e.size(), "fewer elements in array"));
        list.push_back(p);
    }
    out = std::move(list);
    return {};
}

} // namespace kr::settings_read
