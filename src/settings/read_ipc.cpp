// The page form's readers and the key and variant lookups; the stored form (read_store.cpp) uses the same.
#include "settings/read_engine.h"
#include "settings/settings_read.h"

namespace kr {

using namespace settings_read;

// Settings takes its default from caps, so it passes its own callback to read_record instead of
// going through read_as, which needs a record_default specialization. Keys left out at the top
// level keep the value from build_default_settings(caps). A nested record that is present is
// replaced whole, starting from record_default: {"record":{"fps":60}} gives default_record_cfg()
// with fps 60, whatever caps put into record.
Result<Settings> settings_read::read_settings(const Json& v, const Capabilities& caps) {
    return read_record<Settings>(v, [&] { return build_default_settings(caps); });
}

Result<Settings> deserialize_settings_ipc(const Json& value, const Capabilities& caps) {
    return read_settings(value, caps);
}

// An empty object or array gives default_shortcuts(), not Shortcuts{}: read_as starts from an
// empty value, but read_value overwrites it with a record built on record_default. The other
// record readers below work the same way.
Result<Shortcuts> deserialize_shortcuts_ipc(const Json& value) {
    return read_as<Shortcuts>(value);
}
Result<Shot> deserialize_shot_ipc(const Json& value) {
    return read_as<Shot>(value);
}
Result<AnnotKeys> deserialize_annot_keys_ipc(const Json& value) {
    return read_as<AnnotKeys>(value);
}
Result<PinCfg> deserialize_pin_cfg_ipc(const Json& value) {
    return read_as<PinCfg>(value);
}
Result<FrameStyle> deserialize_frame_style_ipc(const Json& value) {
    return read_as<FrameStyle>(value);
}
Result<ClipCfg> deserialize_clip_cfg_ipc(const Json& value) {
    return read_as<ClipCfg>(value);
}
Result<MenuBarCfg> deserialize_menubar_cfg_ipc(const Json& value) {
    return read_as<MenuBarCfg>(value);
}
Result<RecordCfg> deserialize_record_cfg_ipc(const Json& value) {
    return read_as<RecordCfg>(value);
}
Result<CameraLook> deserialize_camera_look_ipc(const Json& value) {
    return read_as<CameraLook>(value);
}
// A list has no default to fill in: an empty array gives an empty list, and one bad pair fails the
// whole read.
Result<std::vector<PresetSize>> deserialize_presets_ipc(const Json& value) {
    return read_as<std::vector<PresetSize>>(value);
}
Result<TranslateMode> deserialize_translate_ipc(const Json& value) {
    return read_as<TranslateMode>(value);
}
Result<TriggerMode> deserialize_trigger_ipc(const Json& value) {
    return read_as<TriggerMode>(value);
}
Result<ShotFormat> deserialize_shot_format_ipc(const Json& value) {
    return read_as<ShotFormat>(value);
}
Result<ShotAfter> deserialize_shot_after_ipc(const Json& value) {
    return read_as<ShotAfter>(value);
}
Result<ColorFormat> deserialize_color_format_ipc(const Json& value) {
    return read_as<ColorFormat>(value);
}
Result<PinAfter> deserialize_pin_after_ipc(const Json& value) {
    return read_as<PinAfter>(value);
}

// The id is the member's position in the record's member list, the same number that array input
// uses and that read_field_at counts to. An unknown key gives nullopt, which read_record skips.
std::optional<std::size_t> settings_field_id(std::string_view key) {
    return field_id<Settings>(key);
}
std::optional<std::size_t> shortcuts_field_id(std::string_view key) {
    return field_id<Shortcuts>(key);
}
std::optional<std::size_t> shot_field_id(std::string_view key) {
    return field_id<Shot>(key);
}
std::optional<std::size_t> annot_keys_field_id(std::string_view key) {
    return field_id<AnnotKeys>(key);
}
std::optional<std::size_t> pin_cfg_field_id(std::string_view key) {
    return field_id<PinCfg>(key);
}
std::optional<std::size_t> frame_style_field_id(std::string_view key) {
    return field_id<FrameStyle>(key);
}
std::optional<std::size_t> clip_cfg_field_id(std::string_view key) {
    return field_id<ClipCfg>(key);
}
std::optional<std::size_t> menubar_cfg_field_id(std::string_view key) {
    return field_id<MenuBarCfg>(key);
}
std::optional<std::size_t> record_cfg_field_id(std::string_view key) {
    return field_id<RecordCfg>(key);
}
std::optional<std::size_t> camera_look_field(std::string_view key) {
    return field_id<CameraLook>(key);
}

// Takes the bare name, without the {"name": null} form. The result is the name's index cast to the
// enum, so enum_names must follow the enumerators' values from 0: "both" is third in copy, save,
// both and becomes ShotAfter 2.
Result<TranslateMode> translate_mode_variant(std::string_view name) {
    return enum_variant<TranslateMode>(name);
}
Result<TriggerMode> trigger_mode_variant(std::string_view name) {
    return enum_variant<TriggerMode>(name);
}
Result<ShotFormat> shot_format_variant(std::string_view name) {
    return enum_variant<ShotFormat>(name);
}
Result<ShotAfter> shot_after_variant(std::string_view name) {
    return enum_variant<ShotAfter>(name);
}
Result<ColorFormat> color_format_variant(std::string_view name) {
    return enum_variant<ColorFormat>(name);
}
Result<PinAfter> pin_after_variant(std::string_view name) {
    return enum_variant<PinAfter>(name);
}

} // namespace kr
