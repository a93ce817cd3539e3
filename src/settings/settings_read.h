#pragma once
// Readers of a settings record from JSON: the argument "settings" of `save_settings` (page form) and the
// value stored under "settings" in the store file (stored form). Both forms go through one engine and
// therefore accept and refuse exactly the same values with the same texts.
//
// Rules: a record is an object (read by key) or an array (read by position). A missing field takes the
// default of its own record, never the value in force; unknown keys are skipped whatever their value; the
// kinds are strict (an integer field refuses 60.0 and "60"); the first failure fails the whole record and its
// text ("invalid type: null, expected struct CameraLook") is returned unchanged from any depth. Meaning is
// not checked here: normalize_settings runs next.
//
// All functions are pure and may run on any thread; the capabilities only decide the default `translate`.
#include "base/json.h"
#include "base/result.h"
#include "platform/capabilities.h"
#include "settings/settings.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kr {

// Page form: the dispatcher's reader for the argument "settings" of `save_settings`.
Result<Settings> deserialize_settings_ipc(const Json& value, const Capabilities& caps);
// Stored form: the set-up hook's reader for the store key "settings".
Result<Settings> deserialize_settings_store(const Json& value, const Capabilities& caps);

// Readers of the parts, for callers that read one section on its own (the camera bubble's look).
Result<Shortcuts> deserialize_shortcuts_ipc(const Json& value);
Result<Shot> deserialize_shot_ipc(const Json& value);
Result<AnnotKeys> deserialize_annot_keys_ipc(const Json& value);
Result<PinCfg> deserialize_pin_cfg_ipc(const Json& value);
Result<FrameStyle> deserialize_frame_style_ipc(const Json& value);
Result<ClipCfg> deserialize_clip_cfg_ipc(const Json& value);
Result<MenuBarCfg> deserialize_menubar_cfg_ipc(const Json& value);
Result<RecordCfg> deserialize_record_cfg_ipc(const Json& value);
Result<CameraLook> deserialize_camera_look_ipc(const Json& value);
Result<std::vector<PresetSize>> deserialize_presets_ipc(const Json& value);
Result<TranslateMode> deserialize_translate_ipc(const Json& value);
Result<TriggerMode> deserialize_trigger_ipc(const Json& value);
Result<ShotFormat> deserialize_shot_format_ipc(const Json& value);
Result<ShotAfter> deserialize_shot_after_ipc(const Json& value);
Result<ColorFormat> deserialize_color_format_ipc(const Json& value);
Result<PinAfter> deserialize_pin_after_ipc(const Json& value);

// Key lookups: the field's position in declaration order, or nullopt ("ignore") for any other text.
// Exact, byte-for-byte comparison; they never fail.
std::optional<std::size_t> settings_field_id(std::string_view key);
std::optional<std::size_t> shortcuts_field_id(std::string_view key);
std::optional<std::size_t> shot_field_id(std::string_view key);
std::optional<std::size_t> annot_keys_field_id(std::string_view key);
std::optional<std::size_t> pin_cfg_field_id(std::string_view key);
std::optional<std::size_t> frame_style_field_id(std::string_view key);
std::optional<std::size_t> clip_cfg_field_id(std::string_view key);
std::optional<std::size_t> menubar_cfg_field_id(std::string_view key);
std::optional<std::size_t> record_cfg_field_id(std::string_view key);
std::optional<std::size_t> camera_look_field(std::string_view key);

// Variant lookups: name to member, or the "unknown variant" error listing the names in order.
Result<TranslateMode> translate_mode_variant(std::string_view name);
Result<TriggerMode> trigger_mode_variant(std::string_view name);
Result<ShotFormat> shot_format_variant(std::string_view name);
Result<ShotAfter> shot_after_variant(std::string_view name);
Result<ColorFormat> color_format_variant(std::string_view name);
Result<PinAfter> pin_after_variant(std::string_view name);

} // namespace kr
