/*
 * Turns settings records into JSON along two parallel sets of overloads chosen by field type:
 * write_value appends text to one string, to_value builds a Json tree. A record walks its member
 * list through visit_fields and recurses into each member, so nested records need no code of their
 * own. On the text path JsonObjectWriter places the separators and strings go through
 * write_json_string. The public field writers expect an object that is already open and leave
 * closing it to their caller.
 */
#include "settings/settings_json.h"

#include "settings/record_fields.h"

#include <cmath>
#include <cstdio>

namespace kr {
namespace {

using namespace settings_fields;

constexpr bool is_trail(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Needs i < s.size(), as this byte is read before any length check.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    std::size_t len = 0;
    // C0 and C1 could only begin overlong forms, and bytes above F4 only values past the Unicode
    // range. ASCII also ends in the 0 branch, so the caller has to handle it first.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        len = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        len = 4;
    else
        return 0;
    // Must come before the loop, which would otherwise read past the view: E2 82 at the end of the
    // text needs 3 bytes, has 2, and gives 0.
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k)
        if (!is_trail(byte(k)))
            return 0;
    // Overlong forms, surrogates and values past U+10FFFF, by the second byte's range.
    if (b0 == 0xE0 && byte(1) < 0xA0)
        return 0;
    // ED A0 80 would decode to U+D800, the first surrogate; ED 9F BF is U+D7FF and passes.
    if (b0 == 0xED && byte(1) > 0x9F)
        return 0;
    if (b0 == 0xF0 && byte(1) < 0x90)
        return 0;
    if (b0 == 0xF4 && byte(1) > 0x8F)
        return 0;
    return len;
}

void write_value(std::string& out, const std::string& v) {
    write_json_string(out, v);
}
void write_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
// to_string promotes the value to int, so 90 becomes "90"; appending the byte itself would add one
// character.
void write_value(std::string& out, std::uint8_t v) {
    out += std::to_string(v);
}
void write_value(std::string& out, std::uint32_t v) {
    out += std::to_string(v);
}
void write_value(std::string& out, double v) {
    write_json_double(out, v);
}
template <SettingsEnum E> void write_value(std::string& out, E v) {
    write_json_string(out, enum_name(v));
}

void write_value(std::string& out, std::span<const std::string> list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        write_json_string(out, list[i]);
    }
    out += ']';
}

// Presets are bare pairs, not objects: 400x300 and 1280x720 give [[400,300],[1280,720]].
void write_value(std::string& out, std::span<const PresetSize> presets) {
    out += '[';
    for (std::size_t i = 0; i < presets.size(); ++i) {
        if (i)
            out += ',';
        // Each + has a std::string on one side; a character added to a bare number would be
        // integer arithmetic.
        out += '[' + std::to_string(presets[i].width) + ',' + std::to_string(presets[i].height) + ']';
    }
    out += ']';
}

// Keep the overloads for plain values above this template: the call in its body finds them by
// ordinary lookup, which sees just what is declared earlier. Nested records come back to this same
// template.
template <Record R> void write_value(std::string& out, const R& record) {
    JsonObjectWriter w(out);
    visit_fields(record, [&](std::string_view key, const auto& field) { write_value(w.member(key), field); });
    w.close();
}

Json to_value(const std::string& v) {
    return v;
}
Json to_value(bool v) {
    return v;
}
Json to_value(std::uint8_t v) {
    return static_cast<std::uint64_t>(v);
}
Json to_value(std::uint32_t v) {
    return static_cast<std::uint64_t>(v);
}
Json to_value(double v) {
    // Puts null into the tree itself, so code inspecting the value sees what the text form shows.
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}
template <SettingsEnum E> Json to_value(E v) {
    return std::string(enum_name(v));
}
Json to_value(const std::vector<std::string>& list) {
    return string_list_to_value(list);
}

Json to_value(const std::vector<PresetSize>& presets) {
    Json out = Json::array();
    for (const auto& p : presets)
        out.push_back(
            Json::array({static_cast<std::uint64_t>(p.width), static_cast<std::uint64_t>(p.height)}));
    return out;
}

template <Record R> Json to_value(const R& record) {
    Json out = Json::object();
    visit_fields(record,
                 [&](std::string_view key, const auto& field) { out[std::string(key)] = to_value(field); });
    return out;
}

} // namespace

// Holds a reference, so the buffer must outlive the writer.
JsonObjectWriter::JsonObjectWriter(std::string& out) : m_out(out) {
    m_out += '{';
}

// The first call appends "a": and the next one ,"b": to the buffer. Exactly one value has to
// follow each call; nothing here checks that.
std::string& JsonObjectWriter::member(std::string_view key) {
    if (!m_first)
        m_out += ',';
    m_first = false;
    write_json_string(m_out, key);
    m_out += ':';
    return m_out;
}

void JsonObjectWriter::close() {
    m_out += '}';
}

void write_json_string(std::string& out, std::string_view text) {
    out += '"';
    // The header has no step because one pass consumes either one byte or a whole UTF-8 sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_length(text, i);
            if (len == 0) {
                // One U+FFFD replaces one byte and scanning resumes at the next, so E2 82 gives
                // two of them and a valid character after a stray byte survives.
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void write_json_double(std::string& out, double value) {
    // The JSON library's own number writer, so the compact form and the stored value form agree digit
    // for digit (shortest round trip, ".0" added to whole numbers, null for NaN and infinities).
    out += Json(value).dump();
}

std::string settings_to_json(const Settings& settings) {
    std::string out;
    // A starting capacity, not a limit; longer records make the string grow.
    out.reserve(2048);
    write_value(out, settings);
    return out;
}

void write_string_list_field(JsonObjectWriter& w, std::string_view key, std::span<const std::string> list) {
    write_value(w.member(key), list);
}

void write_pin_cfg_field(JsonObjectWriter& w, std::string_view key, const PinCfg& pin) {
    write_value(w.member(key), pin);
}

// The key is repeated by hand here and in the next writers, so it has to match the one in
// visit_fields.
void write_clip_cfg_field(JsonObjectWriter& w, const ClipCfg& clip) {
    write_value(w.member("clip"), clip);
}

void write_menubar_cfg_field(JsonObjectWriter& w, const MenuBarCfg& menubar) {
    write_value(w.member("menubar"), menubar);
}

void write_record_cfg_field(JsonObjectWriter& w, const RecordCfg& record) {
    write_value(w.member("record"), record);
}

void write_presets_field(JsonObjectWriter& w, std::span<const PresetSize> presets) {
    write_value(w.member("presets"), presets);
}

Json settings_to_value(const Settings& settings) {
    return to_value(settings);
}
Json annot_keys_to_value(const AnnotKeys& keys) {
    return to_value(keys);
}
Json color_format_name(ColorFormat format) {
    return std::string(enum_name(format));
}

// Starting from an array keeps an empty list as [] instead of null.
Json string_list_to_value(std::span<const std::string> list) {
    Json out = Json::array();
    for (const auto& s : list)
        out.push_back(s);
    return out;
}

} // namespace kr
