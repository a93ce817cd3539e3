/*
 * Corrects a settings record field by field: numbers are clamped or matched against lists, texts
 * are trimmed, cut or replaced, and values beyond repair take their defaults. normalize_settings
 * works on its own copy, builds those defaults from the same capabilities, and hands name lists,
 * annotation keys and the camera look to functions that can also be called alone. No state is kept
 * between calls. Within each function the order of steps matters, because a second pass must
 * change nothing.
 */
#include "settings/normalize.h"

#include "settings/unicode_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace kr {
namespace {

namespace ut = unicode_text;

constexpr std::size_t kMaxApps = 100;
constexpr std::size_t kMaxAppNameChars = 80;
constexpr std::size_t kMaxPrefixChars = 40;
constexpr std::size_t kMaxPresets = 8;
constexpr std::uint32_t kMinPresetSide = 16;
constexpr std::uint32_t kMaxPresetSide = 10000;
// The pool from which a clashing `long` key takes its replacement, in order of preference.
constexpr std::string_view kLongKeyPool = "s123456789abdefghijklmnopqrtuvwxyz0";

constexpr auto kLangs =
    std::to_array<std::string_view>({"en", "zh-Hans", "zh-Hant", "ja", "ko", "fr", "de", "es"});
constexpr auto kUiLangs = std::to_array<std::string_view>({"auto", "zh-CN", "en", "ja"});
constexpr auto kShells = std::to_array<std::string_view>({"none", "window", "laptop", "phone"});
constexpr auto kNamedBackgrounds =
    std::to_array<std::string_view>({"none", "wallpaper", "g1", "g2", "g3", "g4", "g5", "g6"});
constexpr auto kAudioSources = std::to_array<std::string_view>({"mic", "sys", "both"});
constexpr auto kShapes = std::to_array<std::string_view>({"circle", "rounded", "square", "wide", "tall"});
constexpr auto kMaxItems = std::to_array<std::uint32_t>({100, 200, 500, 1000, 2000, 5000});
constexpr auto kMaxDays = std::to_array<std::uint32_t>({1, 7, 30, 90, 365, 0});
constexpr auto kDelaySecs = std::to_array<std::uint32_t>({3, 5, 10});
constexpr auto kFps = std::to_array<std::uint32_t>({30, 60});
constexpr auto kSegmentMin = std::to_array<std::uint32_t>({0, 1, 3, 5, 10, 30, 60});

template <class T, class List> bool one_of(const T& value, const List& allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The fallback is not checked against the list, so callers must pass a listed value. Matching is
// exact: "EN" or " en" is replaced, not repaired.
template <class T, class List> void keep_if_listed(T& value, const List& allowed, const T& fallback) {
    if (!one_of(value, allowed))
        value = fallback;
}

void trim_in_place(std::string& text) {
    text = std::string(ut::trim(text));
}

// Finite values are clamped; anything else takes `fallback` first (then clamped too, which keeps it).
double clamp_finite(double value, double fallback, double lo, double hi) {
    // Infinities must be caught here too: clamping alone would turn +inf for x into 1 instead of
    // its default, and would let NaN through, since NaN compares false with both bounds.
    if (!std::isfinite(value))
        value = fallback;
    return std::clamp(value, lo, hi);
}

std::string normalize_prefix(std::string_view prefix) {
    std::string kept;
    // Dropping single bytes is sound in UTF-8, where these ASCII values never occur inside a
    // longer character. It comes before the cut, so five slashes followed by 40 letters keep all
    // 40 letters.
    for (char c : prefix)
        if (c != '/' && c != ':' && c != '\\')
            kept += c;
    std::string cut(ut::first_chars(kept, kMaxPrefixChars));
    // Matches only the exact text with its trailing space. The replacement is 16 characters long
    // and holds no removed character, so the next pass keeps it.
    if (cut == "Corvane Tools ")
        return "Corvane Capture ";
    return cut;
}

std::vector<PresetSize> normalize_presets(std::vector<PresetSize> presets) {
    const auto side_ok = [](std::uint32_t v) { return v >= kMinPresetSide && v <= kMaxPresetSide; };
    // Bad pairs go before the cap is applied, so they use up none of the eight places; both bounds
    // are inclusive. The default comes last, for a list left empty: {10001, 20} alone yields the
    // default presets.
    std::erase_if(presets, [&](const PresetSize& p) { return !side_ok(p.width) || !side_ok(p.height); });
    if (presets.size() > kMaxPresets)
        presets.resize(kMaxPresets);
    if (presets.empty())
        presets = default_shot().presets;
    return presets;
}

std::string normalize_shadow_color(std::string_view color) {
    // Upper-casing comes before the check because the full mapping can lengthen the text: a # with
    // the ff ligature and 00aa has six characters, but becomes #FF00AA and passes.
    std::string upper = ut::to_upper(ut::trim(color));
    return ut::is_hex_color(upper) ? upper : std::string("#000000");
}

std::string normalize_background(std::string_view bg, const std::string& fallback) {
    const std::string_view trimmed = ut::trim(bg);
    if (ut::is_hex_color(trimmed))
        return ut::to_upper(trimmed);
    if (one_of(trimmed, kNamedBackgrounds))
        return std::string(trimmed);
    return fallback;
}

bool is_key_char(std::string_view key) {
    if (key.size() != 1)
        return false;
    const char c = key[0];
    return ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) && c != 'c';
}

} // namespace

std::vector<std::string> clean_app_list(std::span<const std::string> names) {
    std::vector<std::string> out;
    std::vector<std::string> folded; // ASCII-folded copies of `out`, for the duplicate test
    for (const std::string& name : names) {
        // Cut before comparing, and trim the cut end again: a name whose first 80 characters end in a
        // space, or two long names that share their first 80 characters, would otherwise come out
        // different on a second pass.
        const std::string_view kept = ut::trim(ut::first_chars(ut::trim(name), kMaxAppNameChars));
        if (kept.empty())
            continue;
        // Folding serves the comparison only; the first spelling is the one kept, so Foo, "foo "
        // and FOO leave Foo. Letters outside ASCII are not folded, so Ärger and ärger both stay.
        std::string key = ut::ascii_lower(kept);
        if (std::find(folded.begin(), folded.end(), key) != folded.end())
            continue;
        if (out.size() >= kMaxApps)
            continue;
        out.emplace_back(kept);
        folded.push_back(std::move(key));
    }
    return out;
}

// Works in two stages: first `long` alone is repaired against the keys before it, then the whole
// set is checked and either accepted in trimmed lower case or replaced by the defaults.
AnnotKeys normalize_annot_keys(AnnotKeys keys) {
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < kAnnotLong; ++i)
        taken.push_back(ut::to_lower(ut::trim(keys.by_tool[i])));
    const auto is_taken = [&](std::string_view k) {
        return std::find(taken.begin(), taken.end(), k) != taken.end();
    };

    const std::string long_key = ut::to_lower(ut::trim(keys.by_tool[kAnnotLong]));
    // Counts characters, not bytes, so a single é or - is left alone here and then fails
    // is_key_char below, which resets the set. An empty or longer `long` is repaired.
    if (ut::char_count(long_key) != 1 || long_key == "c" || is_taken(long_key)) {
        std::string repaired;
        // With s on another tool and c on `long`, s is skipped and 1 is taken. If nothing were
        // free, the empty string would fail the check below and give the defaults.
        for (char c : kLongKeyPool) {
            if (!is_taken(std::string_view(&c, 1))) {
                repaired = std::string(1, c);
                break;
            }
        }
        keys.by_tool[kAnnotLong] = repaired;
    }

    AnnotKeys accepted;
    for (std::size_t i = 0; i < kAnnotKeyCount; ++i) {
        std::string k = ut::to_lower(ut::trim(keys.by_tool[i]));
        if (!is_key_char(k))
            return default_annot_keys();
        for (std::size_t j = 0; j < i; ++j)
            if (accepted.by_tool[j] == k)
                return default_annot_keys();
        accepted.by_tool[i] = std::move(k);
    }
    return accepted;
}

CameraLook normalize_camera_look(CameraLook look) {
    const CameraLook d = default_camera_look();
    keep_if_listed(look.shape, kShapes, d.shape);
    look.size = clamp_finite(look.size, d.size, 80.0, 800.0);
    look.x = clamp_finite(look.x, d.x, 0.0, 1.0);
    look.y = clamp_finite(look.y, d.y, 0.0, 1.0);
    // The colour is tested untrimmed, so a leading space means the default; the result is lower
    // case, the opposite of the frame and shadow colours.
    look.key_color = ut::ascii_lower(ut::is_hex_color(look.key_color) ? look.key_color : d.key_color);
    look.key_strength = clamp_finite(look.key_strength, d.key_strength, 0.0, 1.0);
    return look;
}

Settings normalize_settings(Settings s, const Capabilities& caps) {
    const Settings d = build_default_settings(caps);

    keep_if_listed(s.target_lang, kLangs, d.target_lang);
    keep_if_listed(s.source_lang, kLangs, d.source_lang);
    keep_if_listed(s.ui_lang, kUiLangs, d.ui_lang);
    s.trigger_skip = clean_app_list(s.trigger_skip);
    s.clip.skip_apps = clean_app_list(s.clip.skip_apps);
    keep_if_listed(s.clip.max_items, kMaxItems, d.clip.max_items);
    keep_if_listed(s.clip.max_days, kMaxDays, d.clip.max_days);

    Shot& shot = s.shot;
    shot.jpg_quality = std::clamp<std::uint8_t>(shot.jpg_quality, 50, 100);
    shot.toolbar_delay = std::min<std::uint32_t>(shot.toolbar_delay, 1500);
    keep_if_listed(shot.delay_secs, kDelaySecs, d.shot.delay_secs);
    shot.prefix = normalize_prefix(shot.prefix);
    shot.presets = normalize_presets(std::move(shot.presets));
    trim_in_place(shot.save_dir);
    shot.shadow = std::min<std::uint32_t>(shot.shadow, 50);
    shot.radius = std::min<std::uint32_t>(shot.radius, 40);
    shot.shadow_color = normalize_shadow_color(shot.shadow_color);
    shot.keys = normalize_annot_keys(std::move(shot.keys));

    s.pin.radius = std::min<std::uint32_t>(s.pin.radius, 40);
    s.pin.opacity = std::min<std::uint32_t>(s.pin.opacity, 90);

    FrameStyle& frame = s.frame;
    keep_if_listed(frame.shell, kShells, d.frame.shell);
    frame.bg = normalize_background(frame.bg, d.frame.bg);
    frame.padding = std::min<std::uint32_t>(frame.padding, 200);
    frame.radius = std::min<std::uint32_t>(frame.radius, 40);
    frame.shadow = std::min<std::uint32_t>(frame.shadow, 60);

    RecordCfg& rec = s.record;
    trim_in_place(rec.save_dir);
    keep_if_listed(rec.fps, kFps, d.record.fps);
    keep_if_listed(rec.segment_min, kSegmentMin, d.record.segment_min);
    rec.cam = normalize_camera_look(std::move(rec.cam));
    keep_if_listed(rec.audio_source, kAudioSources, d.record.audio_source);

    // A missing capability switches its feature off; a present one leaves the stored choice as it
    // is.
    if (!caps.menubar_divider)
        s.menubar.divider = false;
    if (s.translate == TranslateMode::Local && !caps.local_translate)
        s.translate = TranslateMode::Cloud;
    return s;
}

} // namespace kr
