// Normalisation of a settings record: every listed correction, and idempotence over generated records.
#include "settings/normalize.h"
#include "settings/settings_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kr {
namespace {

using namespace settings_test;

// Repeats the 26-letter alphabet, so with the same `first` a shorter result is a prefix of a
// longer one: letters(85) equals the start of letters(90).
std::string letters(std::size_t n, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(first + i % 26);
    return s;
}

std::vector<PresetSize> pairs(std::initializer_list<PresetSize> p) {
    return p;
}

// Gives app0, app1 and so on, with no two alike after folding, so only the cap on the list can
// shorten it.
std::vector<std::string> distinct_names(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("app" + std::to_string(i));
    return out;
}

// One case: `input` and `expect` are applied to two separate default records built with `caps`,
// and normalising the first must give the second. Rows that need a feature to be available must
// pass their own `caps`.
struct NormRow {
    const char* name;
    Edit input;
    Edit expect;
    Capabilities caps = caps_without_features();
};

// Neither this nor NaN is finite, so the camera fields must take their defaults instead of the
// nearest bound.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares whole records, so a row fails when normalisation misses its field and also when it
// touches another one. It rests on the defaults being already normal, since the expected record
// never goes through normalize_settings.
TEST(SettingsNormalize, CorrectsEachFieldAsListed) {
    // An `expect` of no_edit means the default record is the wanted result. Such a row depends on
    // the default value in its name: delaySecs 4 gives 3 because 3 is the default, not because it
    // is the nearest choice.
    const NormRow rows[] = {
        {"jpgQuality 0 -> 50", [](Settings& s) { s.shot.jpg_quality = 0; },
         [](Settings& s) { s.shot.jpg_quality = 50; }},
        {"jpgQuality 255 -> 100", [](Settings& s) { s.shot.jpg_quality = 255; },
         [](Settings& s) { s.shot.jpg_quality = 100; }},
        {"jpgQuality 50 stays", [](Settings& s) { s.shot.jpg_quality = 50; },
         [](Settings& s) { s.shot.jpg_quality = 50; }},
        {"jpgQuality 100 stays", [](Settings& s) { s.shot.jpg_quality = 100; },
         [](Settings& s) { s.shot.jpg_quality = 100; }},
        {"toolbarDelay 1500 stays", [](Settings& s) { s.shot.toolbar_delay = 1500; },
         [](Settings& s) { s.shot.toolbar_delay = 1500; }},
        {"toolbarDelay 1501 -> 1500", [](Settings& s) { s.shot.toolbar_delay = 1501; },
         [](Settings& s) { s.shot.toolbar_delay = 1500; }},
        {"delaySecs 4 -> 3", [](Settings& s) { s.shot.delay_secs = 4; }, no_edit},
        {"delaySecs 10 stays", [](Settings& s) { s.shot.delay_secs = 10; },
         [](Settings& s) { s.shot.delay_secs = 10; }},
        {"maxDays 0 (forever) stays", [](Settings& s) { s.clip.max_days = 0; },
         [](Settings& s) { s.clip.max_days = 0; }},
        {"maxDays 2 -> 30", [](Settings& s) { s.clip.max_days = 2; }, no_edit},
        {"maxItems 300 -> 500", [](Settings& s) { s.clip.max_items = 300; }, no_edit},
        {"segmentMin 2 -> 0", [](Settings& s) { s.record.segment_min = 2; }, no_edit},
        {"fps 24 -> 30", [](Settings& s) { s.record.fps = 24; }, no_edit},
        {"fps 4294967295 -> 30", [](Settings& s) { s.record.fps = 4294967295u; }, no_edit},
        {"shot shadow 51 -> 50, radius 41 -> 40", [](Settings& s) { s.shot.shadow = 51, s.shot.radius = 41; },
         [](Settings& s) { s.shot.shadow = 50, s.shot.radius = 40; }},
        {"pin radius 41 -> 40, opacity 91 -> 90", [](Settings& s) { s.pin.radius = 41, s.pin.opacity = 91; },
         [](Settings& s) { s.pin.radius = 40, s.pin.opacity = 90; }},
        {"frame padding/radius/shadow clamp to 200/40/60",
         [](Settings& s) { s.frame.padding = 201, s.frame.radius = 41, s.frame.shadow = 61; },
         [](Settings& s) { s.frame.padding = 200, s.frame.radius = 40, s.frame.shadow = 60; }},
        {"languages outside the lists take the defaults",
         [](Settings& s) { s.source_lang = "EN", s.target_lang = "xx", s.ui_lang = " en"; }, no_edit},
        {"listed languages stay",
         [](Settings& s) { s.source_lang = "ko", s.target_lang = "es", s.ui_lang = "ja"; },
         [](Settings& s) { s.source_lang = "ko", s.target_lang = "es", s.ui_lang = "ja"; }},
        {"audioSource 'Mic' -> mic", [](Settings& s) { s.record.audio_source = "Mic"; }, no_edit},
        {"prefix loses / : \\", [](Settings& s) { s.shot.prefix = "a/b:c\\d"; },
         [](Settings& s) { s.shot.prefix = "abcd"; }},
        {"prefix of 50 letters keeps 40", [](Settings& s) { s.shot.prefix = letters(50); },
         [](Settings& s) { s.shot.prefix = letters(40); }},
        {"removed characters do not count toward 40",
         [](Settings& s) { s.shot.prefix = "/////" + letters(40); },
         [](Settings& s) { s.shot.prefix = letters(40); }},
        {"prefix counts characters, not bytes",
         [](Settings& s) {
             // Each 图 takes three bytes in UTF-8, so the input is 45 characters in 135 bytes.
             // Cutting at 40 bytes would leave 13 whole characters and a fragment.
             s.shot.prefix.clear();
             for (int i = 0; i < 45; ++i)
                 s.shot.prefix += "图";
         },
         [](Settings& s) {
             s.shot.prefix.clear();
             for (int i = 0; i < 40; ++i)
                 s.shot.prefix += "图";
         }},
        {"old default prefix migrates", [](Settings& s) { s.shot.prefix = "Corvane Tools "; }, no_edit},
        {"old name without the space stays", [](Settings& s) { s.shot.prefix = "Corvane Tools"; },
         [](Settings& s) { s.shot.prefix = "Corvane Tools"; }},
        {"empty prefix stays empty", [](Settings& s) { s.shot.prefix = ""; },
         [](Settings& s) { s.shot.prefix = ""; }},
        {"presets drop a pair outside 16..10000",
         [](Settings& s) {
             // 8 is under the minimum side of 16, so the whole pair goes although 300 is valid.
             // What remains, 400 by 300, is also the wanted default list.
             s.shot.presets = pairs({{8, 300}, {400, 300}});
         },
         no_edit},
        {"presets at the bounds stay",
         [](Settings& s) {
             // Both ends of the range are valid; the row fails if either comparison becomes
             // strict.
             s.shot.presets = pairs({{16, 16}, {10000, 10000}});
         },
         [](Settings& s) {
             s.shot.presets = pairs({{16, 16}, {10000, 10000}});
         }},
        {"nine presets keep the first eight",
         [](Settings& s) {
             // Nine valid pairs, 100 to 900 wide, so only the cap of eight applies and the 900
             // pair is dropped.
             s.shot.presets.clear();
             for (std::uint32_t i = 1; i <= 9; ++i)
                 s.shot.presets.push_back({100 * i, 100});
         },
         [](Settings& s) {
             s.shot.presets.clear();
             for (std::uint32_t i = 1; i <= 8; ++i)
                 s.shot.presets.push_back({100 * i, 100});
         }},
        {"presets with no valid pair -> default",
         [](Settings& s) {
             // One over the maximum side. The only pair is erased, and the emptied list then takes
             // the default presets.
             s.shot.presets = pairs({{10001, 20}});
         },
         no_edit},
        {"empty presets -> default", [](Settings& s) { s.shot.presets.clear(); }, no_edit},
        {"saveDirs are trimmed of Unicode white space",
         [](Settings& s) { s.shot.save_dir = "\u3000 /tmp/a b\t\n", s.record.save_dir = "\u00a0/v\u2028"; },
         [](Settings& s) { s.shot.save_dir = "/tmp/a b", s.record.save_dir = "/v"; }},
        {"shadowColor trimmed and upper-cased", [](Settings& s) { s.shot.shadow_color = " #ff00aa "; },
         [](Settings& s) { s.shot.shadow_color = "#FF00AA"; }},
        {"shadowColor of five digits -> #000000", [](Settings& s) { s.shot.shadow_color = "#ff00a"; },
         no_edit},
        {"shadowColor 'red' -> #000000", [](Settings& s) { s.shot.shadow_color = "red"; }, no_edit},
        {"shadowColor upper-cases by the full mapping (ligature ff)",
         [](Settings& s) { s.shot.shadow_color = "#\uFB0000aa"; },
         [](Settings& s) { s.shot.shadow_color = "#FF00AA"; }},
        {"bg colour trimmed and upper-cased", [](Settings& s) { s.frame.bg = " #abcdef "; },
         [](Settings& s) { s.frame.bg = "#ABCDEF"; }},
        {"bg name trimmed", [](Settings& s) { s.frame.bg = " g2 "; }, [](Settings& s) { s.frame.bg = "g2"; }},
        {"bg 'G2' -> g1", [](Settings& s) { s.frame.bg = "G2"; }, no_edit},
        {"bg '#ggg000' -> g1", [](Settings& s) { s.frame.bg = "#ggg000"; }, no_edit},
        {"bg 'Wallpaper' -> g1", [](Settings& s) { s.frame.bg = "Wallpaper"; }, no_edit},
        {"shell ' laptop' -> none", [](Settings& s) { s.frame.shell = " laptop"; }, no_edit},
        {"shell 'phone' stays", [](Settings& s) { s.frame.shell = "phone"; },
         [](Settings& s) { s.frame.shell = "phone"; }},
        {"skipApps trimmed, empty and case duplicates dropped",
         [](Settings& s) {
             // The two spaces trim to nothing and are skipped. "foo " and FOO both fold to foo,
             // which Foo has already claimed.
             s.clip.skip_apps = {"  ", "Foo", "foo ", "FOO", "Bar"};
         },
         [](Settings& s) {
             s.clip.skip_apps = {"Foo", "Bar"};
         }},
        {"150 names keep the first 100", [](Settings& s) { s.clip.skip_apps = distinct_names(150); },
         [](Settings& s) { s.clip.skip_apps = distinct_names(100); }},
        {"a name of 100 letters keeps 80", [](Settings& s) { s.trigger_skip = {letters(100)}; },
         [](Settings& s) { s.trigger_skip = {letters(80)}; }},
        {"non-ASCII letters are not case-folded",
         [](Settings& s) {
             // The two differ only in the case of a letter outside ASCII, which the duplicate test
             // does not fold, so they count as two names.
             s.trigger_skip = {"Ärger", "ärger"};
         },
         [](Settings& s) {
             s.trigger_skip = {"Ärger", "ärger"};
         }},
        {"a cut name does not end in white space",
         [](Settings& s) { s.trigger_skip = {letters(79) + " tail"}; },
         [](Settings& s) { s.trigger_skip = {letters(79)}; }},
        {"two names alike in their first 80 characters keep one",
         [](Settings& s) {
             // 90 and 85 letters both cut to the same 80, so the second is a duplicate only after
             // the cut. Comparing the full names would keep both, and a second pass would then
             // drop one.
             s.trigger_skip = {letters(90), letters(85)};
         },
         [](Settings& s) { s.trigger_skip = {letters(80)}; }},
        {"long 'c' -> s", [](Settings& s) { s.shot.keys.by_tool[kAnnotLong] = "c"; }, no_edit},
        {"long 'c' with rect 's' -> 1",
         [](Settings& s) { s.shot.keys.by_tool[0] = "s", s.shot.keys.by_tool[kAnnotLong] = "c"; },
         [](Settings& s) { s.shot.keys.by_tool[0] = "s", s.shot.keys.by_tool[kAnnotLong] = "1"; }},
        {"pen ' A ' -> a", [](Settings& s) { s.shot.keys.by_tool[4] = " A "; },
         [](Settings& s) { s.shot.keys.by_tool[4] = "a"; }},
        {"Kelvin sign lower-cases to k", [](Settings& s) { s.shot.keys.by_tool[4] = "\u212A"; },
         [](Settings& s) { s.shot.keys.by_tool[4] = "k"; }},
        {"pen 'ab' resets all keys",
         [](Settings& s) { s.shot.keys.by_tool[0] = "z", s.shot.keys.by_tool[4] = "ab"; }, no_edit},
        {"pen '-' resets all keys",
         [](Settings& s) { s.shot.keys.by_tool[0] = "z", s.shot.keys.by_tool[4] = "-"; }, no_edit},
        {"two keys 'x' reset all keys",
         [](Settings& s) { s.shot.keys.by_tool[0] = "x", s.shot.keys.by_tool[1] = "x"; }, no_edit},
        {"ocr 'c' resets all keys",
         [](Settings& s) { s.shot.keys.by_tool[0] = "z", s.shot.keys.by_tool[11] = "c"; }, no_edit},
        {"dotted capital I lower-cases to two characters and resets",
         [](Settings& s) { s.shot.keys.by_tool[0] = "z", s.shot.keys.by_tool[4] = "\u0130"; }, no_edit},
        {"camera size NaN -> 200", [](Settings& s) { s.record.cam.size = kNaN; }, no_edit},
        {"camera size 10 -> 80", [](Settings& s) { s.record.cam.size = 10; },
         [](Settings& s) { s.record.cam.size = 80; }},
        {"camera size 1000 -> 800", [](Settings& s) { s.record.cam.size = 1000; },
         [](Settings& s) { s.record.cam.size = 800; }},
        {"camera x -0.5 -> 0", [](Settings& s) { s.record.cam.x = -0.5; },
         [](Settings& s) { s.record.cam.x = 0; }},
        {"camera x +inf -> 0.86", [](Settings& s) { s.record.cam.x = kInf; }, no_edit},
        {"camera y -inf -> 0.8, keyStrength NaN -> 0.5",
         [](Settings& s) { s.record.cam.y = -kInf, s.record.cam.key_strength = kNaN; }, no_edit},
        {"keyColor '#00B140' -> lower case", [](Settings& s) { s.record.cam.key_color = "#00B140"; },
         no_edit},
        {"keyColor '00b140' -> default", [](Settings& s) { s.record.cam.key_color = "00b140"; }, no_edit},
        {"keyColor '#12345g' -> default", [](Settings& s) { s.record.cam.key_color = "#12345g"; }, no_edit},
        {"keyColor is not trimmed", [](Settings& s) { s.record.cam.key_color = " #abcdef"; }, no_edit},
        {"shape 'Circle' -> circle", [](Settings& s) { s.record.cam.shape = "Circle"; }, no_edit},
        {"shape 'tall' stays, device untouched",
         [](Settings& s) { s.record.cam.shape = "tall", s.record.cam.device = " cam 1 "; },
         [](Settings& s) { s.record.cam.shape = "tall", s.record.cam.device = " cam 1 "; }},
        {"local translate without the capability -> cloud",
         [](Settings& s) { s.translate = TranslateMode::Local; }, no_edit},
        {"divider without the capability -> off", [](Settings& s) { s.menubar.divider = true; }, no_edit},
        {"both stay with the capabilities",
         [](Settings& s) { s.translate = TranslateMode::Local, s.menubar.divider = true; },
         [](Settings& s) { s.translate = TranslateMode::Local, s.menubar.divider = true; },
         caps_with_features()},
        {"shortcut texts and free switches are left alone",
         [](Settings& s) {
             // None of these has a rule in normalize_settings, so even a shortcut text that names
             // no key keeps its spaces and wording.
             s.shortcuts.by_action[0] = " not a key ", s.record_title = true, s.trigger = TriggerMode::Auto;
             s.shot.format = ShotFormat::Jpg, s.pin.after = PinAfter::Save, s.record.camera = true;
         },
         [](Settings& s) {
             s.shortcuts.by_action[0] = " not a key ", s.record_title = true, s.trigger = TriggerMode::Auto;
             s.shot.format = ShotFormat::Jpg, s.pin.after = PinAfter::Save, s.record.camera = true;
         }},
    };
    // EXPECT lets the loop go on after a failure, so one run reports every failing row by name.
    for (const NormRow& row : rows) {
        Settings input = build_default_settings(row.caps);
        row.input(input);
        // Built anew, not copied from `input`, so the row must state in full which fields differ
        // from the defaults.
        Settings expected = build_default_settings(row.caps);
        row.expect(expected);
        EXPECT_TRUE(normalize_settings(input, row.caps) == expected) << row.name;
    }
}

// Random records built to hit every rule: random bytes and Unicode (spaces, separators, case traps), NaN,
// infinities and numbers far out of range.
class RecordGenerator {
  public:
    // The seed fixes the engine's output, but the standard leaves the distributions' algorithms to
    // the library, so the same seed can give other records with another standard library.
    explicit RecordGenerator(std::uint32_t seed) : m_rng(seed) {}

    // Draws the fields in a fixed order from one engine, so adding, removing or moving a draw
    // changes the values that follow. Fields it does not set, such as shot.format and pin.after,
    // keep their defaults; normalize_settings has no rule for these two.
    Settings next() {
        // Decides only the defaults the record starts from. The test normalises it under both sets
        // of capabilities, so a record can hold choices the capabilities do not allow.
        Settings s = build_default_settings(pick(2) ? caps_with_features() : caps_without_features());
        for (auto& k : s.shortcuts.by_action)
            k = text();
        s.translate = static_cast<TranslateMode>(pick(2));
        s.source_lang = maybe_one_of({"en", "ja", "zh-Hant", "EN"});
        s.target_lang = maybe_one_of({"es", "fr", "zh-Hans", " de"});
        s.ui_lang = maybe_one_of({"auto", "zh-CN", "en", "ja", "Auto"});
        s.trigger_skip = list();
        s.shot.save_dir = text();
        s.shot.jpg_quality = static_cast<std::uint8_t>(pick(256));
        s.shot.prefix = maybe_one_of({"Corvane Tools ", "Corvane Capture ", "a/b:c\\"});
        s.shot.toolbar_delay = number();
        s.shot.presets.clear();
        // 0 to 11 pairs, so some lists can exceed the cap of eight. Braced initialisers are
        // evaluated left to right, which keeps the order of the two draws fixed.
        for (std::size_t n = pick(12); n > 0; --n)
            s.shot.presets.push_back({number(), number()});
        s.shot.delay_secs = number();
        s.shot.shadow = number();
        s.shot.shadow_color = maybe_one_of({" #ff00aa", "#FFFFFF", "#\uFB0000aa", "red"});
        s.shot.radius = number();
        for (auto& k : s.shot.keys.by_tool)
            k = maybe_one_of({"1", " A ", "c", "s", "x", "\u212A", "\u0130", "", "ab"});
        s.pin.radius = number();
        s.pin.opacity = number();
        s.frame.shell = maybe_one_of({"none", "window", "laptop", "phone", " laptop"});
        s.frame.bg = maybe_one_of({" #abcdef ", "g2", " g6\t", "Wallpaper", "wallpaper", "#ABCDEF"});
        s.frame.padding = number();
        s.frame.radius = number();
        s.frame.shadow = number();
        s.clip.max_items = maybe_number({100, 5000});
        s.clip.max_days = maybe_number({0, 365});
        s.clip.skip_apps = list();
        s.menubar.divider = pick(2);
        s.record.save_dir = text();
        s.record.fps = maybe_number({30, 60});
        s.record.audio_source = maybe_one_of({"mic", "sys", "both", "Both"});
        s.record.segment_min = maybe_number({0, 60});
        s.record.cam.shape = maybe_one_of({"circle", "wide", "Wide"});
        s.record.cam.size = real();
        s.record.cam.x = real();
        s.record.cam.y = real();
        s.record.cam.key_color = maybe_one_of({"#00B140", "#abcdef", "#abcde"});
        s.record.cam.key_strength = real();
        return s;
    }

  private:
    // The distribution includes both ends, hence n - 1; pick(2) is 0 or 1. `n` must be at least 1,
    // since 0 would wrap to the largest std::size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }

    // Joins 0 to 99 pieces, among them white space, case traps and broken bits of UTF-8. Some bits
    // join up: the truncated e2 82 followed by 80 forms a complete three-byte character. Text that
    // is not valid UTF-8 thus goes through trimming, cutting and folding too.
    std::string text() {
        static const char* const pieces[] = {
            " ",    "\t",       "\n",   "\u00a0", "\u3000", "\u2028", "\u0085",     "/",      ":",
            "\\",   "a",        "Z",    "é",      "É",      "图",     "\U0001F600", "\uFB00", "\u212A",
            "\xff", "\xe2\x82", "\x80", "c",      "#",      "0",      "\"",         "\x01"};
        std::string out;
        for (std::size_t n = pick(100); n > 0; --n)
            out += pieces[pick(std::size(pieces))];
        return out;
    }

    // Two times in three returns one of `options`, otherwise random text. Purely random text would
    // rarely match a list, so the branches that accept a value would hardly run. `options` must
    // not be empty.
    std::string maybe_one_of(std::initializer_list<const char*> options) {
        if (pick(3) == 0)
            return text();
        return *(options.begin() + static_cast<std::ptrdiff_t>(pick(options.size())));
    }

    // One time in three draws up to 129 names, enough to pass the cap of 100; otherwise 0 to 5.
    // Names can be empty or run past 80 characters, so skipping and cutting can come up as well.
    std::vector<std::string> list() {
        std::vector<std::string> out;
        for (std::size_t n = pick(3) == 0 ? pick(130) : pick(6); n > 0; --n)
            out.push_back(text());
        return out;
    }

    // Half the draws come from a table rich in values at or next to a limit, such as 15 and 16, 40
    // and 41 or 1500 and 1501; the rest span all 32 bits.
    std::uint32_t number() {
        static const std::uint32_t edges[] = {0,  1,   15,   16,   40,    41,    50,         60,
                                              90, 200, 1500, 1501, 10000, 10001, 4294967295u};
        return pick(2) ? edges[pick(std::size(edges))] : static_cast<std::uint32_t>(m_rng());
    }

    // Offers a listed value at least half the time, so both the keeping and the replacing side of
    // keep_if_listed get used.
    std::uint32_t maybe_number(std::initializer_list<std::uint32_t> options) {
        return pick(2) ? *(options.begin() + static_cast<std::ptrdiff_t>(pick(options.size()))) : number();
    }

    // 79.9 and 800.5 lie just outside the camera size range, while 1e308 is finite and so clamps
    // to 800 instead of taking the default. The uniform range goes past both ends of size and of
    // the 0 to 1 fields.
    double real() {
        static const double edges[] = {kNaN, kInf, -kInf, -0.0, 0.0, 1.0, 79.9, 800.5, 1e308, -1e-300};
        return pick(2) ? edges[pick(std::size(edges))]
                       : std::uniform_real_distribution<double>(-2.0, 2000.0)(m_rng);
    }

    std::mt19937 m_rng;
};

// Checks stability, not correctness: a rule that gives a wrong but stable result passes here and
// is left to the table above.
TEST(SettingsNormalize, NormalisingTwiceChangesNothing) {
    RecordGenerator gen(20240601);
    for (int i = 0; i < 1000; ++i) {
        const Settings raw = gen.next();
        for (const Capabilities& caps : {caps_with_features(), caps_without_features()}) {
            const Settings once = normalize_settings(raw, caps);
            const Settings twice = normalize_settings(once, caps);
            // ASSERT stops at the first failure; `i` is enough to find the record again because
            // the seed is fixed.
            ASSERT_TRUE(twice == once) << "case " << i;
        }
    }
}

} // namespace
} // namespace kr
