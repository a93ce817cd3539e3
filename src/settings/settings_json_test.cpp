// The written forms of a settings record and the page reader's top level.
#include "settings/settings_json.h"
#include "settings/settings_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace kr {
namespace {

using namespace settings_test;

// A record that exercises every escape and the number forms the defaults do not show.
Settings edited_record() {
    Settings s = build_default_settings(caps_with_features());
    // Covers the short escapes, an unescaped slash, a two-byte character, two control bytes that
    // need the long escape, and 0x7F, which needs none. A hex escape swallows all hex digits after
    // it, so text added behind one must not begin with such a digit.
    s.shot.prefix = "q\"b\\s/t\tü\b\f\n\r\x01\x1f\x7f";
    // An empty list has to be written as [], and read back as empty rather than as the default
    // list.
    s.trigger_skip = {};
    s.clip.skip_apps = {"钥匙串访问"};
    s.shot.presets = {{400, 300}, {1280, 720}};
    // 255 and, on the next line, 4294967295 are the largest values of their types, so a signed or
    // narrower conversion on the way would show.
    s.shot.jpg_quality = 255;
    s.shot.toolbar_delay = 4294967295u;
    s.shot.color_format = ColorFormat::Hsl;
    // A whole number in a double member is written as 300.0, while the 0.0000001 below is small
    // enough for exponent notation.
    s.record.cam.size = 300;
    s.record.cam.x = 0.0000001;
    s.record.cam.y = std::numeric_limits<double>::quiet_NaN();
    // Minus zero equals 0.0 under ==, so a lost sign shows in the golden text but not in a
    // comparison of records.
    s.record.cam.key_strength = -0.0;
    return s;
}

// Fixes key order, separators and default values at once: a new member or a changed default needs
// a new golden file too.
TEST(SettingsJson, CompactFormOfTheDefaultRecordMatchesGolden) {
    expect_golden("default_compact.json", settings_to_json(build_default_settings(caps_without_features())));
}

TEST(SettingsJson, CompactFormEscapesAndNumbersMatchGolden) {
    expect_golden("edited_compact.json", settings_to_json(edited_record()));
}

TEST(SettingsJson, ValueFormAsTheStoreWritesItMatchesGolden) {
    // dump(2) indents by two spaces, and the tree lists keys in byte order, so this text differs
    // from the compact one in order as well as in white space.
    expect_golden("default_value.json",
                  settings_to_value(build_default_settings(caps_without_features())).dump(2));
}

// The last three rows count replacements per byte: a lone FF gives one, the cut-off E2 82 two, and
// the encoded surrogate ED A0 80 three.
TEST(SettingsJson, StringEscapesAreExactlyThoseJsonRequires) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"/", R"("/")"},
        {"ü图😀", "\"ü图😀\""},
        {"\xff", "\"\xEF\xBF\xBD\""},
        {"\xe2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Row& row : rows) {
        std::string out;
        // The input converts from const char*, so it ends at the first NUL; a row cannot test an
        // embedded zero byte.
        write_json_string(out, row.in);
        EXPECT_EQ(out, row.out) << row.in;
        // Matching the expected text does not prove that it is valid JSON, so the output is parsed
        // as well; a discarded value means the parse failed.
        EXPECT_FALSE(parse_json(out).is_discarded()) << out;
    }
}

TEST(SettingsJson, BothFormsReadBackToTheSameRecord) {
    Settings s = edited_record();
    s.record.cam.y = 0.25; // NaN is written as null and cannot come back
    const Capabilities caps = caps_with_features();
    const auto from_text = deserialize_settings_ipc(parse_json(settings_to_json(s)), caps);
    // The tree is dumped and parsed again, so the printed digits of doubles such as 0.0000001 take
    // part in the comparison.
    const auto from_value = deserialize_settings_store(parse_json(settings_to_value(s).dump()), caps);
    // These must be ASSERTs: the lines below dereference both results, which hold no record after
    // a failed read.
    ASSERT_TRUE(from_text.has_value()) << from_text.error();
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_TRUE(*from_text == s);
    EXPECT_TRUE(*from_value == s);
}

TEST(SettingsJson, FieldWritersFollowTheObjectSeparators) {
    std::string out;
    JsonObjectWriter w(out);
    // The temporary vector lives until the end of the full expression, which is long enough for
    // the span parameter.
    write_string_list_field(w, "names", std::vector<std::string>{"a", "b"});
    write_pin_cfg_field(w, "opts", PinCfg{});
    write_presets_field(w, std::vector<PresetSize>{{400, 300}});
    w.close();
    // The commas before "opts" and "presets" come from member(). The first two keys are the
    // caller's choice, while write_presets_field supplies its own.
    EXPECT_EQ(out, R"({"names":["a","b"],"opts":{"buttons":true,"dblClose":true,"thisSpace":false,)"
                   R"("after":"none","radius":8,"opacity":0},"presets":[[400,300]]})");
    // The tree sorts its keys, so "arrow" comes first although it is fourth in the record, and it
    // still carries its own value "4".
    EXPECT_EQ(
        annot_keys_to_value(default_annot_keys()).dump(),
        R"({"arrow":"4","counter":"8","ellipse":"2","highlight":"9","line":"3","long":"s","mosaic":"6",)"
        R"("ocr":"o","pen":"5","pin":"t","rect":"1","text":"7","translate":"f"})");
    EXPECT_EQ(color_format_name(ColorFormat::Rgb), Json("rgb"));
}

// The page reader's top level and its `Shortcuts` section; every row also runs through the store reader.
TEST(SettingsJson, PageReaderTopLevelAndShortcuts) {
    // A row gives a description, the input text, an edit that turns the default record into the
    // expected one, and an error text; no_edit fills the edit's place when an error is expected.
    // In the last row "clip" sorts before "uiLang", so the error for 0 is reported although 1
    // stands first in the text.
    const ReadRow rows[] = {
        {"an empty object reads as the default record", "{}"},
        {"only shortcuts.lookup: the other 18 and every field take defaults, not values in force",
         R"({"shortcuts":{"lookup":"Ctrl+1"}})", [](Settings& s) { s.shortcuts.by_action[0] = "Ctrl+1"; }},
        {"unknown top-level key is ignored whatever its value", R"({"theme":{"x":[null]},"uiLang":"ja"})",
         [](Settings& s) { s.ui_lang = "ja"; }},
        {"Translate with a capital T is unknown; translate takes its default", R"({"Translate":"local"})"},
        {"lookup null fails", R"({"shortcuts":{"lookup":null}})", no_edit,
         "invalid type: null, expected a string"},
        {"lookup 5 fails", R"({"shortcuts":{"lookup":5}})", no_edit,
         "invalid type: integer `5`, expected a string"},
        {"shortcuts as a string fails", R"({"shortcuts":"Alt+D"})", no_edit,
         "invalid type: string \"Alt+D\", expected struct Shortcuts"},
        {"the whole argument as a number fails", "42", no_edit,
         "invalid type: integer `42`, expected struct Settings"},
        {"the whole argument as null fails", "null", no_edit, "invalid type: null, expected struct Settings"},
        {"15 positional elements read every field",
         R"([[],"local","ja","en","zh-CN",true,"auto",[],false,{"jpgQuality":70},{"radius":9},{"bg":"g3"},)"
         R"({"enabled":true},{"hideSelf":true},{"fps":60}])",
         [](Settings& s) {
             // Element i goes to member i of the Settings list: "local" at 1 is translate, "ja" at
             // 2 source_lang, {"fps":60} at 14 record. The [] at 0 leaves all shortcuts at their
             // defaults, and the partial objects do the same for the fields they omit.
             s.translate = TranslateMode::Local, s.source_lang = "ja", s.target_lang = "en",
             s.ui_lang = "zh-CN";
             s.record_title = true, s.trigger = TriggerMode::Auto, s.trigger_skip = {}, s.merge_lines = false;
             s.shot.jpg_quality = 70, s.pin.radius = 9, s.frame.bg = "g3", s.clip.enabled = true;
             s.menubar.hide_self = true, s.record.fps = 60;
         }},
        {"16 positional elements fail with the whole length",
         R"([{},"cloud","en","zh-Hans","auto",false,"icon",[],true,{},{},{},{},{},{},0])", no_edit,
         "invalid length 16, expected fewer elements in array"},
        {"an array holding only shortcuts leaves the rest at defaults", R"([{"audio":""}])",
         [](Settings& s) { s.shortcuts.by_action[18] = ""; }},
        {"a shortcuts array of 3 sets the first three", R"({"shortcuts":["A","B","C"]})",
         [](Settings& s) {
             // Positions 3 to 18 are absent from the input and keep their default accelerators.
             s.shortcuts.by_action[0] = "A", s.shortcuts.by_action[1] = "B", s.shortcuts.by_action[2] = "C";
         }},
        {"a shortcuts array of 20 fails with length 20",
         R"({"shortcuts":["","","","","","","","","","","","","","","","","","","",""]})", no_edit,
         "invalid length 20, expected fewer elements in array"},
        {"shortcut texts are not validated", R"({"shortcuts":{"pin":"not a key","pins":""}})",
         [](Settings& s) { s.shortcuts.by_action[13] = "not a key", s.shortcuts.by_action[14] = ""; }},
        {"the last of repeated keys counts", R"({"uiLang":"en","uiLang":"ja"})",
         [](Settings& s) { s.ui_lang = "ja"; }},
        {"the failing entry with the smallest key is reported", R"({"uiLang":1,"clip":{"enabled":0}})",
         no_edit, "invalid type: integer `0`, expected a boolean"},
    };
    // Both readers get the same rows, so a case in which they should differ does not belong in
    // this table.
    check_read_rows(rows, deserialize_settings_ipc, deserialize_settings_store);
}

// One input is an empty object and the other an empty array, so both accepted shapes of a record
// are shown to take translate from the capabilities.
TEST(SettingsJson, TranslateDefaultOfAnEmptyRecordFollowsTheCapability) {
    const auto local = deserialize_settings_ipc(Json::object(), caps_with_features());
    const auto cloud = deserialize_settings_ipc(Json::array(), caps_without_features());
    ASSERT_TRUE(local && cloud);
    EXPECT_EQ(local->translate, TranslateMode::Local);
    EXPECT_EQ(cloud->translate, TranslateMode::Cloud);
}

// Expected numbers are positions in the member lists: "record" is last of 15 and "audio" last of
// 19. Names differing just in case, such as "pintoggle", must find nothing.
TEST(SettingsJson, KeyLookupsAreExact) {
    struct Row {
        std::optional<std::size_t> got;
        std::optional<std::size_t> want;
    } rows[] = {
        {settings_field_id("shortcuts"), 0},         {settings_field_id("record"), 14},
        {settings_field_id("Record"), std::nullopt}, {settings_field_id(""), std::nullopt},
        {shortcuts_field_id("lookup"), 0},           {shortcuts_field_id("pinToggle"), 15},
        {shortcuts_field_id("audio"), 18},           {shortcuts_field_id("pintoggle"), std::nullopt},
    };
    // Compares the optionals themselves, since position 0 is a valid hit and must stay distinct
    // from nullopt.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

} // namespace
} // namespace kr
