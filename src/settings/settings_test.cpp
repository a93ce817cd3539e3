// Defaults of the settings record.
#include "settings/normalize.h"
#include "settings/settings.h"
#include "settings/settings_json.h"
#include "settings/settings_test_support.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

using namespace settings_test;

// Both records are built once and the rows only read them. Each row pairs a sentence with a check,
// so a failure prints the rule that broke.
TEST(SettingsDefaults, EdgeCasesOfTheDefaultRecord) {
    const Settings local = build_default_settings(caps_with_features());
    const Settings cloud = build_default_settings(caps_without_features());
    struct Row {
        const char* name;
        std::function<bool()> holds;
    } rows[] = {
        {"translate is local where on-device translation exists",
         [&] { return local.translate == TranslateMode::Local; }},
        {"translate is cloud where it does not", [&] { return cloud.translate == TranslateMode::Cloud; }},
        {"no other field depends on the machine",
         [&] {
             // With `translate` copied across, whole-record equality proves no other field
             // differs, including fields this test never names.
             Settings a = local;
             a.translate = cloud.translate;
             return a == cloud;
         }},
        {"the default passes normalisation unchanged (with the features)",
         [&] { return normalize_settings(local, caps_with_features()) == local; }},
        {"the default passes normalisation unchanged (without them)",
         [&] { return normalize_settings(cloud, caps_without_features()) == cloud; }},
        {"multi is the one empty shortcut",
         [&] {
             // Comparing two booleans catches both mistakes: "multi" gaining a default key (false
             // against true) and another action losing its own (true against false).
             for (std::size_t i = 0; i < kShortcutCount; ++i)
                 if (cloud.shortcuts.by_action[i].empty() != (kShortcutKeys[i] == "multi"))
                     return false;
             return true;
         }},
        {"prefix ends with one space and holds no / : \\",
         [&] {
             // "a " would pass, while "a" fails the first check and "a" with two spaces fails the
             // second.
             const std::string& p = cloud.shot.prefix;
             return p.ends_with(' ') && !p.ends_with("  ") && p.find_first_of("/:\\") == std::string::npos;
         }},
        {"camera look reals are exact doubles",
         [&] {
             // Exact `==` is intended: 0.86 passed through a float would come back as a different
             // double and fail.
             const CameraLook c = default_camera_look();
             return c.size == 200.0 && c.x == 0.86 && c.y == 0.8 && c.key_strength == 0.5;
         }},
        {"camera look reals are written 200.0, 0.86, 0.8, 0.5",
         [&] {
             // The look is the last part of `record`, which is the last section, so the three
             // closing braces end look, section and record. A field written after it breaks this
             // row.
             const std::string json = settings_to_json(cloud);
             return json.ends_with(R"("size":200.0,"x":0.86,"y":0.8,"mirror":true,"border":true,"key":false,)"
                                   R"("keyColor":"#00b140","keyStrength":0.5}}})");
         }},
        {"section builders agree with the whole record",
         [&] {
             return default_shortcuts() == cloud.shortcuts && default_shot() == cloud.shot &&
                    default_annot_keys() == cloud.shot.keys && default_frame_style() == cloud.frame &&
                    default_clip_cfg() == cloud.clip && default_record_cfg() == cloud.record &&
                    default_camera_look() == cloud.record.cam;
         }},
    };
    // EXPECT rather than ASSERT, so one broken rule does not hide the rows after it.
    for (const auto& row : rows)
        EXPECT_TRUE(row.holds()) << row.name;
}

} // namespace
} // namespace kr
