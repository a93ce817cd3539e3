/*
 * The blob is a twelve-byte header followed by one record per setting, in the order given, with
 * integers in the byte order that the first byte announces.
 */
#pragma once
// Builds XSETTINGS property values (as a settings manager publishes them) for tests.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kr::capture::testing {

struct XSetting {
    std::string name;
    std::variant<std::int32_t, std::string> value;
};

inline std::string xsettings_blob(const std::vector<XSetting>& settings, bool msb = false) {
    std::string out;
    // Appends the low bytes of v: put(7, 4) gives 07 00 00 00, or 00 00 00 07 with msb.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += char(msb ? (v >> (8 * (bytes - 1 - i))) : (v >> (8 * i)));
    };
    // Counts from the start of the blob, which works because records begin on a multiple of four:
    // a 23-byte name gets one zero.
    auto pad = [&] {
        while (out.size() % 4)
            out += '\0';
    };
    out += char(msb ? 1 : 0);
    out += std::string(3, '\0');
    put(7, 4); // serial
    put(std::uint32_t(settings.size()), 4);
    for (const auto& s : settings) {
        out += char(std::holds_alternative<std::int32_t>(s.value) ? 0 : 1);
        out += '\0';
        put(std::uint32_t(s.name.size()), 2);
        out += s.name;
        pad();
        put(0, 4); // last change
        if (auto* i = std::get_if<std::int32_t>(&s.value)) {
            put(std::uint32_t(*i), 4);
        } else {
            const auto& text = std::get<std::string>(s.value);
            put(std::uint32_t(text.size()), 4);
            out += text;
            pad();
        }
    }
    return out;
}

} // namespace kr::capture::testing
