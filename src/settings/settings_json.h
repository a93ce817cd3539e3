#pragma once
// The two written forms of a settings record.
// - Compact text: no white space, members in declaration order, written straight into one buffer. It is the
//   payload of "settings:changed" and of the settings replies.
// - Value form: a kr::Json tree (members in key byte order), which the store writes to disk.
// Both write integers without a fraction, doubles in their shortest exact form marked as real ("200.0")
// and non-finite doubles as null. None of these functions fails or throws.
#include "base/json.h"
#include "settings/settings.h"

#include <span>
#include <string>
#include <string_view>

namespace kr {

std::string settings_to_json(const Settings& settings);

// One JSON object being written into a text buffer; each member call writes the separator and the key
// and leaves the buffer ready for the value. Call close() once after the last member.
class JsonObjectWriter {
  public:
    explicit JsonObjectWriter(std::string& out);
    std::string& member(std::string_view key);
    void close();

  private:
    std::string& m_out;
    bool m_first = true;
};

// JSON string with only the escapes JSON requires; "/" and non-ASCII characters are written as they are.
// A byte that is not well-formed UTF-8 becomes U+FFFD so the output always parses.
void write_json_string(std::string& out, std::string_view text);
// Shortest text that reads back to the same double, with a fraction or exponent; null when not finite.
void write_json_double(std::string& out, double value);

// Field writers shared with other features' payloads.
void write_string_list_field(JsonObjectWriter& w, std::string_view key, std::span<const std::string> list);
void write_pin_cfg_field(JsonObjectWriter& w, std::string_view key, const PinCfg& pin);
void write_clip_cfg_field(JsonObjectWriter& w, const ClipCfg& clip);
void write_menubar_cfg_field(JsonObjectWriter& w, const MenuBarCfg& menubar);
void write_record_cfg_field(JsonObjectWriter& w, const RecordCfg& record);
void write_presets_field(JsonObjectWriter& w, std::span<const PresetSize> presets);

// Value form.
Json settings_to_value(const Settings& settings);
Json annot_keys_to_value(const AnnotKeys& keys);
Json color_format_name(ColorFormat format);
Json string_list_to_value(std::span<const std::string> list);

} // namespace kr
