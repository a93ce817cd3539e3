// The page reader's sections (the readers below the top level), and the key and variant lookups.
#include "settings/settings_test_support.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

using namespace settings_test;

// Every row is read through deserialize_settings_ipc, as the dispatcher does, and also through the store
// reader, which must agree.
TEST(SettingsReadIpc, SectionReadersAcceptAndRefuseAsListed) {
    // Several rows fix which failure is reported when the input has more than one. {"Copy":1}
    // reports the name because the lookup comes before the null check. The 14-item record stops at
    // item 1, where sys gets the integer 1, before its length is looked at. The number rows fix
    // the limits as those of the member type alone: 255 passes for u8 and 256 fails, and fps takes
    // 4294967295 but not 4294967296. 6e1 is reported as `60.0` because the message is made from
    // the parsed value, not from the JSON text.
    const ReadRow rows[] = {
        {"record as an empty object is the default", R"({"record":{}})"},
        {"record as an empty array is the default", R"({"record":[]})"},
        {"record with only fps 60 keeps every other field and cam at defaults", R"({"record":{"fps":60}})",
         [](Settings& s) { s.record.fps = 60; }},
        {"cam with only size 300 reads 300.0, the rest defaults", R"({"record":{"cam":{"size":300}}})",
         [](Settings& s) { s.record.cam.size = 300.0; }},
        {"cam null fails", R"({"record":{"cam":null}})", no_edit,
         "invalid type: null, expected struct CameraLook"},
        {"cam as a string fails", R"({"record":{"cam":"circle"}})", no_edit,
         "invalid type: string \"circle\", expected struct CameraLook"},
        {"SaveDir with a capital S is ignored", R"({"shot":{"SaveDir":"/x"}})"},
        {"an unknown key is ignored even with a value that would fail",
         R"({"record":{"fpsx":"sixty","zz":null}})"},
        {"fps 60.0 fails", R"({"record":{"fps":60.0}})", no_edit,
         "invalid type: floating point `60.0`, expected u32"},
        {"fps 6e1 fails", R"({"record":{"fps":6e1}})", no_edit,
         "invalid type: floating point `60.0`, expected u32"},
        {"fps \"60\" fails", R"({"record":{"fps":"60"}})", no_edit,
         "invalid type: string \"60\", expected u32"},
        {"fps -1 fails", R"({"record":{"fps":-1}})", no_edit, "invalid value: integer `-1`, expected u32"},
        {"fps 4294967296 fails", R"({"record":{"fps":4294967296}})", no_edit,
         "invalid value: integer `4294967296`, expected u32"},
        {"fps null fails", R"({"record":{"fps":null}})", no_edit, "invalid type: null, expected u32"},
        {"fps 4294967295 is read (normalisation corrects it later)", R"({"record":{"fps":4294967295}})",
         [](Settings& s) { s.record.fps = 4294967295u; }},
        {"jpgQuality 255 is read", R"({"shot":{"jpgQuality":255}})",
         [](Settings& s) { s.shot.jpg_quality = 255; }},
        {"jpgQuality 256 fails", R"({"shot":{"jpgQuality":256}})", no_edit,
         "invalid value: integer `256`, expected u8"},
        {"keyStrength integer 1 reads 1.0", R"({"record":{"cam":{"keyStrength":1}}})",
         [](Settings& s) { s.record.cam.key_strength = 1.0; }},
        {"f64 takes a negative integer", R"({"record":{"cam":{"x":-2}}})",
         [](Settings& s) { s.record.cam.x = -2.0; }},
        {"keyStrength as a string fails", R"({"record":{"cam":{"keyStrength":"1"}}})", no_edit,
         "invalid type: string \"1\", expected f64"},
        {"sys 1 fails", R"({"record":{"sys":1}})", no_edit, "invalid type: integer `1`, expected a boolean"},
        {"sys \"true\" fails", R"({"record":{"sys":"true"}})", no_edit,
         "invalid type: string \"true\", expected a boolean"},
        {"sys null fails", R"({"record":{"sys":null}})", no_edit, "invalid type: null, expected a boolean"},
        {"format PNG in capitals fails", R"({"shot":{"format":"PNG"}})", no_edit,
         "unknown variant `PNG`, expected `png` or `jpg`"},
        {"format {\"jpg\":null} reads jpg", R"({"shot":{"format":{"jpg":null}}})",
         [](Settings& s) { s.shot.format = ShotFormat::Jpg; }},
        {"format {\"png\":{}} fails", R"({"shot":{"format":{"png":{}}}})", no_edit,
         "invalid type: map, expected unit"},
        {"format {} fails", R"({"shot":{"format":{}}})", no_edit,
         "invalid value: map, expected map with a single key"},
        {"format with two keys fails", R"({"shot":{"format":{"png":null,"jpg":null}}})", no_edit,
         "invalid value: map, expected map with a single key"},
        {"format [\"png\"] fails", R"({"shot":{"format":["png"]}})", no_edit,
         "invalid type: sequence, expected string or map"},
        {"a wrong name with a non-null value reports the name", R"({"shot":{"after":{"Copy":1}}})", no_edit,
         "unknown variant `Copy`, expected one of `copy`, `save`, `both`"},
        {"colorFormat and pin.after read by name", R"({"shot":{"colorFormat":"rgb"},"pin":{"after":"save"}})",
         [](Settings& s) { s.shot.color_format = ColorFormat::Rgb, s.pin.after = PinAfter::Save; }},
        {"two presets read in order", R"({"shot":{"presets":[[400,300],[1280,720]]}})",
         [](Settings& s) {
             // The list is replaced, not appended to: the reader fills a fresh vector and moves it
             // over the default presets once each pair has passed. In [400,300] item 0 becomes the
             // width 400 and item 1 the height 300.
             s.shot.presets = {{400, 300}, {1280, 720}};
         }},
        {"empty presets read as an empty list", R"({"shot":{"presets":[]}})",
         [](Settings& s) { s.shot.presets.clear(); }},
        {"a preset of one item fails with length 1", R"({"shot":{"presets":[[400]]}})", no_edit,
         "invalid length 1, expected an array of length 2"},
        {"an empty preset fails with length 0", R"({"shot":{"presets":[[]]}})", no_edit,
         "invalid length 0, expected an array of length 2"},
        {"a preset of three items fails with length 3", R"({"shot":{"presets":[[400,300,1]]}})", no_edit,
         "invalid length 3, expected fewer elements in array"},
        {"a preset given as an object fails", R"({"shot":{"presets":[{"w":400}]}})", no_edit,
         "invalid type: map, expected an array of length 2"},
        {"presets not an array fails", R"({"shot":{"presets":"400x300"}})", no_edit,
         "invalid type: string \"400x300\", expected a sequence"},
        {"skipApps holding a number fails", R"({"clip":{"skipApps":["a",5]}})", no_edit,
         "invalid type: integer `5`, expected a string"},
        {"a RecordCfg array of 13 reads every field",
         R"({"record":["/r",false,true,false,false,true,60,false,false,"both",5,true,{"shape":"wide"}]})",
         [](Settings& s) {
             // A reference, so that the edits land in s.record and not in a copy. The 13 items are
             // matched by position alone, saveDir at 0 and cam at 12, so moving a member in the
             // record's field list changes what this same array means. Thirteen is the full
             // length: the next row adds one item and is refused with length 14.
             RecordCfg& r = s.record;
             r.save_dir = "/r", r.sys = false, r.mic = true, r.clicks = false, r.cursor = false,
             r.hevc = true;
             r.fps = 60, r.countdown = false, r.card = false, r.audio_source = "both", r.segment_min = 5;
             // The last item is an object inside an array: each nested record picks its form by
             // its own JSON type. Only shape is given, so the other camera fields come from
             // default_camera_look().
             r.camera = true, r.cam.shape = "wide";
         }},
        {"a RecordCfg array of 14 fails with length 14",
         R"({"record":["",true,false,true,true,false,30,true,true,"mic",0,false,{},null]})", no_edit,
         "invalid length 14, expected fewer elements in array"},
        {"a RecordCfg array of one empty string sets saveDir only", R"({"record":[""]})"},
        {"a positional failure is reported before the length", R"({"record":["",1,0,0,0,0,0,0,0,0,0,0,0,0]})",
         no_edit, "invalid type: integer `1`, expected a boolean"},
        {"cam as an array inside an object is read by position", R"({"record":{"cam":["dev","tall",120]}})",
         [](Settings& s) {
             // Three items fill positions 0 to 2 of the ten camera fields, and the other seven
             // keep their defaults, since a short array is accepted and only a longer one fails.
             // The integer 120 becomes 120.0 because the double reader takes a number of any kind,
             // while fps refuses 60.0.
             s.record.cam.device = "dev", s.record.cam.shape = "tall", s.record.cam.size = 120.0;
         }},
        {"a too-long nested array reports its own length",
         R"({"record":{"cam":["","circle",200,0.5,0.5,true,true,false,"#00b140",0.5,0]}})", no_edit,
         "invalid length 11, expected fewer elements in array"},
        {"a too-long menubar array reports length 4", R"({"menubar":[true,true,false,true]})", no_edit,
         "invalid length 4, expected fewer elements in array"},
        {"one faulty clip value fails everything", R"({"shortcuts":{"lookup":"X"},"clip":{"maxDays":"7"}})",
         no_edit, "invalid type: string \"7\", expected u32"},
        {"annotation keys are read as any string", R"({"shot":{"keys":{"pen":"ab","long":""}}})",
         [](Settings& s) { s.shot.keys.by_tool[4] = "ab", s.shot.keys.by_tool[12] = ""; }},
        {"annotation keys not a record fail", R"({"shot":{"keys":7}})", no_edit,
         "invalid type: integer `7`, expected struct AnnotKeys"},
        {"every record names itself", R"({"frame":true})", no_edit,
         "invalid type: boolean `true`, expected struct FrameStyle"},
        {"a string is taken without trimming or limit", R"({"shot":{"prefix":"  a/b  "}})",
         [](Settings& s) { s.shot.prefix = "  a/b  "; }},
    };
    // Both readers lead to the same read_settings, so one table serves for the two. A rule meant
    // for just one of the forms would need rows of its own, because a row added here has to hold
    // for both.
    check_read_rows(rows, deserialize_settings_ipc, deserialize_settings_store);
}

// Calls the section readers directly, without a Settings around them. This checks that each one is
// bound to the right type: the struct name, or the list of variants, in the message tells which
// type was read, so a reader wired to a neighbouring type would give another text.
TEST(SettingsReadIpc, SectionReadersNameTheirRecord) {
    // A default-constructed Json is null. It suits no section reader: a record needs an array or
    // object, a list needs an array, and an enum needs a string or a one-key object. So each
    // reader given it ends in its type error, which names what it expected.
    const Json null;
    struct Row {
        // Holds its own copy of the text, because each Result is a temporary that is gone once its
        // row is initialised; a view into its error would dangle. The wanted text can stay a
        // pointer, as string literals live as long as the program.
        std::string got;
        const char* want;
    } rows[] = {
        {deserialize_shortcuts_ipc(null).error(), "invalid type: null, expected struct Shortcuts"},
        {deserialize_shot_ipc(null).error(), "invalid type: null, expected struct Shot"},
        {deserialize_annot_keys_ipc(null).error(), "invalid type: null, expected struct AnnotKeys"},
        {deserialize_pin_cfg_ipc(null).error(), "invalid type: null, expected struct PinCfg"},
        {deserialize_frame_style_ipc(null).error(), "invalid type: null, expected struct FrameStyle"},
        {deserialize_clip_cfg_ipc(null).error(), "invalid type: null, expected struct ClipCfg"},
        {deserialize_menubar_cfg_ipc(null).error(), "invalid type: null, expected struct MenuBarCfg"},
        {deserialize_record_cfg_ipc(null).error(), "invalid type: null, expected struct RecordCfg"},
        {deserialize_camera_look_ipc(null).error(), "invalid type: null, expected struct CameraLook"},
        {deserialize_presets_ipc(null).error(), "invalid type: null, expected a sequence"},
        {deserialize_translate_ipc(null).error(), "invalid type: null, expected string or map"},
        {deserialize_trigger_ipc(Json("x")).error(),
         "unknown variant `x`, expected one of `shortcut`, `icon`, `auto`"},
        {deserialize_shot_format_ipc(Json("x")).error(), "unknown variant `x`, expected `png` or `jpg`"},
        {deserialize_shot_after_ipc(Json("x")).error(),
         "unknown variant `x`, expected one of `copy`, `save`, `both`"},
        {deserialize_color_format_ipc(Json("x")).error(),
         "unknown variant `x`, expected one of `hex`, `rgb`, `hsl`"},
        {deserialize_pin_after_ipc(Json("x")).error(),
         "unknown variant `x`, expected one of `none`, `copy`, `save`"},
        {translate_mode_variant("Local").error(), "unknown variant `Local`, expected `local` or `cloud`"},
    };
    // Comparing a std::string with a const char* compares the characters, not the addresses.
    // EXPECT_EQ carries on after a mismatch and prints both texts, which is enough to find the row
    // without a label.
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.want);
    // The successful lookups check that names and enumerators are in the same order, since the
    // value is only the index cast to the enum. "auto" is third in shortcut, icon, auto, so index
    // 2 has to equal TriggerMode::Auto.
    EXPECT_EQ(trigger_mode_variant("auto"), TriggerMode::Auto);
    EXPECT_EQ(shot_format_variant("jpg"), ShotFormat::Jpg);
    EXPECT_EQ(shot_after_variant("both"), ShotAfter::Both);
    EXPECT_EQ(color_format_variant("hsl"), ColorFormat::Hsl);
    // "none" is the first name, so this covers index 0 as a found value.
    EXPECT_EQ(pin_after_variant("none"), PinAfter::None);
}

// The positions are part of the input format, because array input is matched by them. The camera
// fields are listed in full; the other records are sampled, among them cam at 12, the last
// RecordCfg field. The misses show that keys are compared exactly: another case, a trailing space
// or an empty key finds nothing, and read_record then leaves the field at its default.
TEST(SettingsReadIpc, KeyLookupsGivePositionsOrIgnore) {
    struct Row {
        // Optional on both sides, so that position 0 ("device", "saveDir", "rect") stays distinct
        // from no match. read_record relies on the same difference when it tests the id before
        // using it as an index.
        std::optional<std::size_t> got;
        std::optional<std::size_t> want;
    } rows[] = {
        {camera_look_field("device"), 0},
        {camera_look_field("shape"), 1},
        {camera_look_field("size"), 2},
        {camera_look_field("x"), 3},
        {camera_look_field("y"), 4},
        {camera_look_field("mirror"), 5},
        {camera_look_field("border"), 6},
        {camera_look_field("key"), 7},
        {camera_look_field("keyColor"), 8},
        {camera_look_field("keyStrength"), 9},
        {camera_look_field("KeyColor"), std::nullopt},
        {camera_look_field("keycolor"), std::nullopt},
        {camera_look_field(""), std::nullopt},
        {camera_look_field("size "), std::nullopt},
        {record_cfg_field_id("cam"), 12},
        {record_cfg_field_id("saveDir"), 0},
        {menubar_cfg_field_id("hideSelf"), 2},
        {clip_cfg_field_id("skipApps"), 3},
        {frame_style_field_id("shadow"), 4},
        {pin_cfg_field_id("after"), 3},
        {shot_field_id("keys"), 17},
        {shot_field_id("ocrCopy"), 18},
        {annot_keys_field_id("long"), 12},
        {annot_keys_field_id("rect"), 0},
        {shot_field_id("savedir"), std::nullopt},
    };
    // Runs by index because the rows carry no label and two bare positions would not tell which
    // key failed. The count starts at 0, so "row 10" is the "KeyColor" lookup.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

} // namespace
} // namespace kr
