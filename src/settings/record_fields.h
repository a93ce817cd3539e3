/*
 * Pairs the members of the settings structs with their JSON keys, and enumerators with their JSON
 * names. A visit_fields overload makes a struct a Record. keys_of runs one such walk into a cached
 * key list, and field_id turns a key into its index there, so the visiting order and the field
 * numbers are the same thing. For enums, enum_names ties a type to its name table and enum_name
 * indexes that table by the enumerator's value.
 */
#pragma once
// The member list of every settings record, written once: the compact writer, the value form, the readers
// and the key lookups all walk these lists, so a key or an order can never differ between them.
// visit_fields(record, f) calls f(key, member) for each member in declaration order.
#include "settings/settings.h"

#include <concepts>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kr::settings_fields {

// Ties an overload to exactly one struct, const or not. The writers visit a const record and f
// receives const references; keys_of visits a mutable probe through the same body.
template <class Self, class R>
concept RecordOf = std::same_as<std::remove_const_t<Self>, R>;

// Index 3 pairs "snip" with by_action[3], which is "Alt+A" by default. A new action has to grow
// kShortcutCount, kShortcutKeys and the defaults together, because a table left short ends in
// empty keys.
template <class S, class F>
requires RecordOf<S, Shortcuts>
void visit_fields(S& s, F&& f) {
    for (std::size_t i = 0; i < kShortcutCount; ++i)
        f(kShortcutKeys[i], s.by_action[i]);
}

template <class S, class F>
requires RecordOf<S, AnnotKeys>
void visit_fields(S& s, F&& f) {
    // "long" has to stay at index 12, since kAnnotLong refers to it by that number.
    for (std::size_t i = 0; i < kAnnotKeyCount; ++i)
        f(kAnnotKeyNames[i], s.by_tool[i]);
}

// Members are passed in their own types, so f must be generic; overload resolution inside f
// decides how an enum, a list or the nested `keys` record is handled.
template <class S, class F>
requires RecordOf<S, Shot>
void visit_fields(S& s, F&& f) {
    f("saveDir", s.save_dir);
    f("format", s.format);
    f("jpgQuality", s.jpg_quality);
    f("prefix", s.prefix);
    f("after", s.after);
    f("reveal", s.reveal);
    f("crosshair", s.crosshair);
    f("tip", s.tip);
    f("toolbarDelay", s.toolbar_delay);
    f("presets", s.presets);
    f("delaySecs", s.delay_secs);
    f("colorFormat", s.color_format);
    f("cursor", s.cursor);
    f("shadow", s.shadow);
    f("shadowColor", s.shadow_color);
    f("radius", s.radius);
    f("windowShadow", s.window_shadow);
    f("keys", s.keys);
    f("ocrCopy", s.ocr_copy);
}

template <class S, class F>
requires RecordOf<S, PinCfg>
void visit_fields(S& s, F&& f) {
    f("buttons", s.buttons);
    f("dblClose", s.dbl_close);
    f("thisSpace", s.this_space);
    // The same key as in Shot but a different enum: here "none" is a valid name and "both" is not.
    f("after", s.after);
    f("radius", s.radius);
    f("opacity", s.opacity);
}

template <class S, class F>
requires RecordOf<S, FrameStyle>
void visit_fields(S& s, F&& f) {
    f("shell", s.shell);
    f("bg", s.bg);
    f("padding", s.padding);
    f("radius", s.radius);
    f("shadow", s.shadow);
}

template <class S, class F>
requires RecordOf<S, ClipCfg>
void visit_fields(S& s, F&& f) {
    f("enabled", s.enabled);
    f("maxItems", s.max_items);
    f("maxDays", s.max_days);
    f("skipApps", s.skip_apps);
    f("pasteBack", s.paste_back);
}

template <class S, class F>
requires RecordOf<S, MenuBarCfg>
void visit_fields(S& s, F&& f) {
    f("divider", s.divider);
    f("autoCollapse", s.auto_collapse);
    f("hideSelf", s.hide_self);
}

// The only record with double members (size, x, y, key_strength), hence the only one whose numbers
// can be written as null.
template <class S, class F>
requires RecordOf<S, CameraLook>
void visit_fields(S& s, F&& f) {
    f("device", s.device);
    f("shape", s.shape);
    f("size", s.size);
    f("x", s.x);
    f("y", s.y);
    f("mirror", s.mirror);
    f("border", s.border);
    f("key", s.key);
    f("keyColor", s.key_color);
    f("keyStrength", s.key_strength);
}

template <class S, class F>
requires RecordOf<S, RecordCfg>
void visit_fields(S& s, F&& f) {
    f("saveDir", s.save_dir);
    f("sys", s.sys);
    f("mic", s.mic);
    f("clicks", s.clicks);
    f("cursor", s.cursor);
    f("hevc", s.hevc);
    f("fps", s.fps);
    f("countdown", s.countdown);
    f("card", s.card);
    f("audioSource", s.audio_source);
    f("segmentMin", s.segment_min);
    f("camera", s.camera);
    // Not to be confused with the bool `camera` above: this is the nested CameraLook record, which
    // keeps its values while `camera` is false.
    f("cam", s.cam);
}

// The order is part of the format. A record may also arrive as a JSON array read by position, so
// [[],"local","ja"] sets source_lang at index 2, and moving a line here would send such elements
// to other members.
template <class S, class F>
requires RecordOf<S, Settings>
void visit_fields(S& s, F&& f) {
    f("shortcuts", s.shortcuts);
    f("translate", s.translate);
    f("sourceLang", s.source_lang);
    f("targetLang", s.target_lang);
    f("uiLang", s.ui_lang);
    f("recordTitle", s.record_title);
    f("trigger", s.trigger);
    f("triggerSkip", s.trigger_skip);
    f("mergeLines", s.merge_lines);
    f("shot", s.shot);
    f("pin", s.pin);
    f("frame", s.frame);
    f("clip", s.clip);
    f("menubar", s.menubar);
    f("record", s.record);
}

// Strings, numbers and vectors have no visit_fields overload and fail this test, which keeps the
// generic record writers from competing with the overloads for plain values.
template <class R>
concept Record = requires(R& r) {
    visit_fields(r, [](std::string_view, auto&) {});
};

// How a value of the record's type is named in reading errors.
template <class R> constexpr std::string_view description();
// Appears after "expected", as in "invalid type: integer `42`, expected struct Settings". A new
// record needs its own specialisation, as the primary template has no body.
template <> constexpr std::string_view description<Settings>() {
    return "struct Settings";
}
template <> constexpr std::string_view description<Shortcuts>() {
    return "struct Shortcuts";
}
template <> constexpr std::string_view description<Shot>() {
    return "struct Shot";
}
template <> constexpr std::string_view description<AnnotKeys>() {
    return "struct AnnotKeys";
}
template <> constexpr std::string_view description<PinCfg>() {
    return "struct PinCfg";
}
template <> constexpr std::string_view description<FrameStyle>() {
    return "struct FrameStyle";
}
template <> constexpr std::string_view description<ClipCfg>() {
    return "struct ClipCfg";
}
template <> constexpr std::string_view description<MenuBarCfg>() {
    return "struct MenuBarCfg";
}
template <> constexpr std::string_view description<RecordCfg>() {
    return "struct RecordCfg";
}
template <> constexpr std::string_view description<CameraLook>() {
    return "struct CameraLook";
}

// The keys of a record in declaration order, collected once from its member list.
template <Record R> const std::vector<std::string_view>& keys_of() {
    // Built on the first call for each R, with thread-safe initialisation. The views point at
    // literals or at the constexpr key tables, so they stay valid after the probe is gone.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> out;
        // A default record is enough, since the walk takes the keys and ignores the values.
        R probe{};
        visit_fields(probe, [&](std::string_view key, auto&) { out.push_back(key); });
        return out;
    }();
    return keys;
}

// Exact, byte-for-byte key lookup; nullopt means "not a field of this record".
template <Record R> std::optional<std::size_t> field_id(std::string_view key) {
    const auto& keys = keys_of<R>();
    // For Settings, "record" is the fifteenth key and gives 14, while "Record" and "" match
    // nothing.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key)
            return i;
    return std::nullopt;
}

// Enum names by type.
template <class E> constexpr std::span<const std::string_view> enum_names();
// Table and enumerators must keep the same order and length, because names are found by numeric
// value.
template <> constexpr std::span<const std::string_view> enum_names<TranslateMode>() {
    return kTranslateModeNames;
}
template <> constexpr std::span<const std::string_view> enum_names<TriggerMode>() {
    return kTriggerModeNames;
}
template <> constexpr std::span<const std::string_view> enum_names<ShotFormat>() {
    return kShotFormatNames;
}
template <> constexpr std::span<const std::string_view> enum_names<ShotAfter>() {
    return kShotAfterNames;
}
template <> constexpr std::span<const std::string_view> enum_names<ColorFormat>() {
    return kColorFormatNames;
}
template <> constexpr std::span<const std::string_view> enum_names<PinAfter>() {
    return kPinAfterNames;
}

// The is_enum_v half keeps bool, integers and records out of the enum overloads.
template <class E>
concept SettingsEnum = std::is_enum_v<E> && requires {
    enum_names<E>();
};

template <SettingsEnum E> constexpr std::string_view enum_name(E e) {
    const auto names = enum_names<E>();
    const auto i = static_cast<std::size_t>(e);
    // ShotAfter::Both has the value 2 and gives "both"; a value past the table gives an empty view
    // instead of a read beyond the span.
    return i < names.size() ? names[i] : std::string_view{};
}

} // namespace kr::settings_fields
