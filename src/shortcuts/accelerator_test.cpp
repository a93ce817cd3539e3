#include "shortcuts/accelerator.h"

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace kr;

namespace {
constexpr std::uint32_t id(std::uint32_t mods, std::uint16_t key) {
    return hotkey_id({mods, key});
}
constexpr std::uint16_t kD = 'D';
} // namespace

TEST(Accelerator, ReadsEachValidTextAsItsIdentifier) {
    const struct {
        const char* text;
        std::uint32_t id;
    } rows[] = {
        {"Alt+D", id(kModOption, kD)},
        {"Escape", 114},
        {"Esc", 114},
        {"escape", 114},
        {"F5", id(0, 132)},
        {"F1", id(0, 128)},
        {"F24", id(0, 151)},
        {"D", id(0, kD)},
        {"Shift+Escape", id(kModShift, 114)},
        {"Ctrl+Shift+A", id(kModControl | kModShift, 'A')},
        {"Super+Space", id(kModCommand, 32)},
        {"Cmd+Alt+Shift+Ctrl+Z", id(kModCommand | kModOption | kModShift | kModControl, 'Z')},
        {"Alt+Slash", id(kModOption, 47)},
        {"Alt+Numpad7", id(kModOption, 167)},
        {"Alt+PrintScreen", id(kModOption, 112)},
    };
    for (const auto& r : rows) {
        auto h = parse_accelerator(r.text);
        ASSERT_TRUE(h) << r.text;
        EXPECT_EQ(hotkey_id(*h), r.id) << r.text;
    }
}

TEST(Accelerator, SpellingsOfOneCombinationShareOneIdentifier) {
    // Each row: spellings that must all name the same hotkey.
    const std::vector<std::vector<const char*>> groups = {
        {"Alt+D", "alt+d", "Option + KeyD", "ALT+keyd", "option+KEYD", " Alt + D ", "Alt+Alt+D"},
        {"Ctrl+1", "Control+Digit1", "CTRL + digit1", "CmdOrCtrl+1", "CmdOrControl+1", "CommandOrCtrl+1",
         "CommandOrControl+1"},
        {"Super+A", "Cmd+A", "Command+A", "super+keya"},
        {"Alt+ArrowUp", "Alt+Up", "alt+arrowup"},
        {"Shift+Numpad0", "Shift+Num0"},
        {"Ctrl+Escape", "Control+Esc"},
        {"Shift+Alt+F5", "Alt+Shift+F5", "Option+Shift+F5"},
    };
    for (const auto& group : groups) {
        auto first = parse_accelerator(group.front());
        ASSERT_TRUE(first) << group.front();
        for (const char* text : group) {
            auto h = parse_accelerator(text);
            ASSERT_TRUE(h) << text;
            EXPECT_EQ(hotkey_id(*h), hotkey_id(*first)) << text << " vs " << group.front();
        }
    }
}

TEST(Accelerator, CommandOrControlIsControlOnThisKeyboard) {
    EXPECT_EQ(parse_accelerator("CmdOrCtrl+K")->mods, kModControl);
    EXPECT_NE(hotkey_id(*parse_accelerator("CmdOrCtrl+K")), hotkey_id(*parse_accelerator("Super+K")));
}

TEST(Accelerator, RefusesEveryTextOutsideTheGrammar) {
    for (const char* text : {
             "",          // nothing
             "Alt+",      // empty last part
             "+D",        // empty first part
             "Alt++D",    // empty middle part
             "D+Alt",     // a part after the key
             "Alt+D+E",   // two keys
             "Alt+Shift", // modifiers only
             "Alt",       // a lone modifier is taken as the key
             "Hyper+D",   // unknown modifier
             "Alt+Foo",   // unknown key
             "Alt+F25",   // past F24
             "Alt+F0",    // no such function key
             "KeyAA",     // not a code name
             " D",        // a single part is not trimmed
             "Alt+ ",     // blank last part
             "Alt+Ä",     // no such key
             "Alt+Keyı",  // upper-casing is ASCII only
         })
        EXPECT_FALSE(parse_accelerator(text)) << '"' << text << '"';
}

TEST(Accelerator, ReadsEveryTextTheSettingsPageWrites) {
    // The page writes letters, digits, F1-F24 and these punctuation names after Ctrl/Control/Alt/Shift/Super.
    for (const char* key :
         {"Space", "Slash", "Period", "Comma", "Semicolon", "Quote", "BracketLeft", "BracketRight",
          "Backquote", "Minus", "Equal", "A", "Z", "0", "9", "F1", "F13", "F24"})
        for (const char* mods :
             {"Ctrl+", "Control+", "Alt+", "Shift+Alt+", "Super+", "Ctrl+Alt+Shift+Super+"}) {
            std::string text = std::string(mods) + key;
            EXPECT_TRUE(parse_accelerator(text)) << text;
        }
}

TEST(Accelerator, DefaultShortcutsAreValidAndDistinct) {
    std::set<std::uint32_t> seen;
    for (const auto& text : default_shortcuts().by_action) {
        if (text.empty())
            continue;
        auto h = parse_accelerator(text);
        ASSERT_TRUE(h) << text;
        EXPECT_TRUE(seen.insert(hotkey_id(*h)).second) << text;
    }
}

TEST(KeyTable, EveryNameIsUpperCaseUniqueAndGrabbable) {
    std::set<std::string_view> names;
    std::map<std::uint16_t, unsigned long> sym_of_number;
    for (const auto& k : key_names()) {
        EXPECT_TRUE(names.insert(k.name).second) << "twice: " << k.name;
        for (char c : k.name)
            EXPECT_FALSE(c >= 'a' && c <= 'z') << k.name;
        EXPECT_NE(k.keysym, 0u) << k.name;
        EXPECT_NE(k.number, 0) << k.name;
        // Aliases share their key's number and keysym, so a number never names two different keys.
        auto [it, fresh] = sym_of_number.emplace(k.number, k.keysym);
        if (!fresh) {
            EXPECT_EQ(it->second, k.keysym) << k.name;
        }
        EXPECT_EQ(keysym_of(k.number), it->second) << k.name;
    }
    EXPECT_EQ(keysym_of(0), 0u);
}
