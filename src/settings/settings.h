#pragma once
// The one record of the user's configuration and its defaults. Pure data: no locks, no platform calls.
// Every member initialiser below is the field's default, so a value-initialised sub-record IS its default;
// only `Settings::translate` depends on the machine, which is why the whole record comes from
// build_default_settings(caps) and never from `Settings{}`.
#include "platform/capabilities.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

// Enumerations are held as one byte, the member's position in its name list (settings_enums below).
enum class TranslateMode : std::uint8_t { Local, Cloud };
enum class TriggerMode : std::uint8_t { Shortcut, Icon, Auto };
enum class ShotFormat : std::uint8_t { Png, Jpg };
enum class ShotAfter : std::uint8_t { Copy, Save, Both };
enum class ColorFormat : std::uint8_t { Hex, Rgb, Hsl };
enum class PinAfter : std::uint8_t { None, Copy, Save };

// JSON names of the members, in member order; also the order in which error texts list them.
inline constexpr std::array<std::string_view, 2> kTranslateModeNames{"local", "cloud"};
inline constexpr std::array<std::string_view, 3> kTriggerModeNames{"shortcut", "icon", "auto"};
inline constexpr std::array<std::string_view, 2> kShotFormatNames{"png", "jpg"};
inline constexpr std::array<std::string_view, 3> kShotAfterNames{"copy", "save", "both"};
inline constexpr std::array<std::string_view, 3> kColorFormatNames{"hex", "rgb", "hsl"};
inline constexpr std::array<std::string_view, 3> kPinAfterNames{"none", "copy", "save"};

inline constexpr std::size_t kShortcutCount = 19;
inline constexpr std::size_t kAnnotKeyCount = 13;
inline constexpr std::size_t kAnnotLong = 12; // position of `long`, the only key that normalisation repairs

// JSON keys of the two text arrays, by position (the position of a shortcut is its action number).
inline constexpr std::array<std::string_view, kShortcutCount> kShortcutKeys{
    "lookup", "capture", "input", "snip", "perf", "preset",    "last", "window", "delay", "color",
    "multi",  "ocr",     "frame", "pin",  "pins", "pinToggle", "clip", "record", "audio"};
inline constexpr std::array<std::string_view, kAnnotKeyCount> kAnnotKeyNames{
    "rect",    "ellipse",   "line",      "arrow", "pen", "mosaic", "text",
    "counter", "highlight", "translate", "pin",   "ocr", "long"};

// Application names as this platform reports them (the WM_CLASS class of the active window): terminals, where
// a selection is never looked up, and password managers, whose copies are never recorded.
inline constexpr std::array<std::string_view, 8> kDefaultTriggerSkip{
    "Gnome-terminal", "org.gnome.Console", "konsole", "xfce4-terminal", "XTerm", "kitty", "Alacritty", "Tilix"};
inline constexpr std::array<std::string_view, 4> kDefaultSkipApps{"KeePassXC", "Seahorse", "Bitwarden", "1Password"};

struct Shortcuts {
    // Accelerator texts indexed by action number; "" means the action has no shortcut.
    std::array<std::string, kShortcutCount> by_action{
        "Alt+D", "Alt+T", "Alt+L", "Alt+A", "Alt+Q", "Alt+G", "Alt+X", "Alt+Z", "Alt+Y", "Alt+C",
        "",      "Alt+O", "Alt+R", "Alt+S", "Alt+F", "Alt+H", "Alt+V", "Alt+W", "Alt+E"};
    bool operator==(const Shortcuts&) const = default;
};

struct AnnotKeys {
    // Single-key tool shortcuts of the annotation editor, in kAnnotKeyNames order.
    std::array<std::string, kAnnotKeyCount> by_tool{"1", "2", "3", "4", "5", "6", "7",
                                                    "8", "9", "f", "t", "o", "s"};
    bool operator==(const AnnotKeys&) const = default;
};

struct PresetSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PresetSize&) const = default;
};

struct Shot {
    std::string save_dir;
    ShotFormat format = ShotFormat::Png;
    std::uint8_t jpg_quality = 90;
    std::string prefix = "Corvane Capture ";
    ShotAfter after = ShotAfter::Copy;
    bool reveal = false;
    bool crosshair = true;
    bool tip = true;
    std::uint32_t toolbar_delay = 500;
    std::vector<PresetSize> presets{{400, 300}};
    std::uint32_t delay_secs = 3;
    ColorFormat color_format = ColorFormat::Hex;
    bool cursor = false;
    std::uint32_t shadow = 0;
    std::string shadow_color = "#000000";
    std::uint32_t radius = 0;
    bool window_shadow = false;
    AnnotKeys keys;
    bool ocr_copy = false;
    bool operator==(const Shot&) const = default;
};

struct PinCfg {
    bool buttons = true;
    bool dbl_close = true;
    bool this_space = false;
    PinAfter after = PinAfter::None;
    std::uint32_t radius = 8;
    std::uint32_t opacity = 0;
    bool operator==(const PinCfg&) const = default;
};

struct FrameStyle {
    std::string shell = "none";
    std::string bg = "g1";
    std::uint32_t padding = 48;
    std::uint32_t radius = 12;
    std::uint32_t shadow = 24;
    bool operator==(const FrameStyle&) const = default;
};

struct ClipCfg {
    bool enabled = false;
    std::uint32_t max_items = 500;
    std::uint32_t max_days = 30;
    std::vector<std::string> skip_apps{kDefaultSkipApps.begin(), kDefaultSkipApps.end()};
    bool paste_back = true;
    bool operator==(const ClipCfg&) const = default;
};

struct MenuBarCfg {
    bool divider = false;
    bool auto_collapse = true;
    bool hide_self = false;
    bool operator==(const MenuBarCfg&) const = default;
};

struct CameraLook {
    std::string device;
    std::string shape = "circle";
    double size = 200.0;
    double x = 0.86;
    double y = 0.8;
    bool mirror = true;
    bool border = true;
    bool key = false;
    std::string key_color = "#00b140";
    double key_strength = 0.5;
    // Plain == on doubles: a NaN differs from everything, which is what "the look changed" needs.
    bool operator==(const CameraLook&) const = default;
};

struct RecordCfg {
    std::string save_dir;
    bool sys = true;
    bool mic = false;
    bool clicks = true;
    bool cursor = true;
    bool hevc = false;
    std::uint32_t fps = 30;
    bool countdown = true;
    bool card = true;
    std::string audio_source = "mic";
    std::uint32_t segment_min = 0;
    bool camera = false;
    CameraLook cam;
    bool operator==(const RecordCfg&) const = default;
};

struct Settings {
    Shortcuts shortcuts;
    TranslateMode translate = TranslateMode::Cloud; // machine-dependent: see build_default_settings
    std::string source_lang = "en";
    std::string target_lang = "zh-Hans";
    std::string ui_lang = "auto";
    bool record_title = false;
    TriggerMode trigger = TriggerMode::Icon;
    std::vector<std::string> trigger_skip{kDefaultTriggerSkip.begin(), kDefaultTriggerSkip.end()};
    bool merge_lines = true;
    Shot shot;
    PinCfg pin;
    FrameStyle frame;
    ClipCfg clip;
    MenuBarCfg menubar;
    RecordCfg record;
    bool operator==(const Settings&) const = default;
};

// The default record; `translate` is `local` exactly when the machine translates on the device.
Settings build_default_settings(const Capabilities& caps);
Shortcuts default_shortcuts();
Shot default_shot();
AnnotKeys default_annot_keys();
FrameStyle default_frame_style();
ClipCfg default_clip_cfg();
RecordCfg default_record_cfg();
CameraLook default_camera_look();

} // namespace kr
