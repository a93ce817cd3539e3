// The status-bar menu as data: rows, order, conditions, ids, texts and accelerators for exact states.
#include "tray/menu_model.h"

#include "texts/texts.h"

#include <gtest/gtest.h>

using namespace kr;

namespace {

// Expected texts come from the same catalogue as the menu's, so the row tests check which key is
// used and do not depend on the wording.
std::string T(std::string_view key) {
    return native_text("en", "tray." + std::string(key));
}
// Replaces the first occurrence only, which is enough for texts that hold their placeholder once.
// A text without the placeholder comes back unchanged.
std::string T(std::string_view key, std::string_view placeholder, std::string_view value) {
    std::string t = T(key);
    if (auto at = t.find(placeholder); at != std::string::npos)
        t.replace(at, placeholder.size(), value);
    return t;
}

// The other capabilities keep their defaults, so the menu-bar item stays away unless a test turns
// it on.
Capabilities with_media() {
    Capabilities c;
    c.record = c.video_convert = true;
    return c;
}

// The base state that the menu tests change one part of at a time: nothing records, no update is
// offered, signed out, and empty lists. The language is fixed to "en" so that the results match
// T() whatever the default setting is.
TraySnapshot idle(Capabilities caps = with_media()) {
    TraySnapshot s;
    s.caps = caps;
    s.settings = build_default_settings(caps);
    s.settings.ui_lang = "en";
    s.update.current = "0.1.18";
    return s;
}

// Separators have an empty id and are written as "-", so one list comparison checks both the order
// of the rows and their grouping. Children are not followed; a submenu's list is passed in
// separately.
std::vector<std::string> ids(const std::vector<MenuNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes)
        out.push_back(n.kind == MenuNode::Kind::Separator ? "-" : n.id);
    return out;
}

// Searches depth first, a node before its children, so a null result means that the id is in no
// submenu either. The pointer leads into the given tree: the menu has to be kept in a variable if
// the node is used after the full expression.
const MenuNode* find(const std::vector<MenuNode>& nodes, std::string_view id) {
    for (const auto& n : nodes) {
        if (n.kind != MenuNode::Kind::Separator && n.id == id)
            return &n;
        if (const MenuNode* c = find(n.children, id))
            return c;
    }
    return nullptr;
}

} // namespace

TEST(FormatElapsed, MinutesUnderAnHourAndHoursFromThenOn) {
    // 3599 and 3600 stand on the two sides of the change of form. Hours are neither padded nor
    // limited to two digits. The last row is the largest 64-bit value: 5124095576030431 full hours
    // take up all but 15 seconds of it, which also shows that the buffer holds the longest result.
    const std::pair<std::uint64_t, const char*> table[] = {
        {0, "00:00"},          {5, "00:05"},
        {65, "01:05"},         {599, "09:59"},
        {3599, "59:59"},       {3600, "1:00:00"},
        {3725, "1:02:05"},     {36000, "10:00:00"},
        {360000, "100:00:00"}, {18446744073709551615ull, "5124095576030431:00:15"},
    };
    for (auto [seconds, text] : table)
        EXPECT_EQ(format_elapsed(seconds), text) << seconds;
}

TEST(RecentItemText, BriefIsCutAt24CharactersAndOnlyThenGetsAnEllipsis) {
    // Exactly at the limit, so this text must come back whole, and one letter more must bring the
    // ellipsis.
    const std::string b24 = "abcdefghijklmnopqrstuvwx";
    // Three bytes for each character: the 24 that are kept take 72 bytes, so a limit counted in
    // bytes would cut far too early.
    const std::string cjk25 = "一二三四五六七八九十一二三四五六七八九十一二三四五";
    const std::string cjk24 = "一二三四五六七八九十一二三四五六七八九十一二三四";
    // Four bytes each in UTF-8 and two units each in UTF-16, so a count in either of those units
    // would give a different cut.
    const std::string emoji25 = "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀";
    const std::string emoji24 = "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀";
    const struct {
        RecentLookup entry;
        std::string text;
    } table[] = {
        {{"en", "word", ""}, "word"},
        {{"en", "word", "short"}, "word  short"},
        {{"en", "word", b24}, "word  " + b24},
        {{"en", "word", b24 + "y"}, "word  " + b24 + "…"},
        {{"en", "word", b24 + "yz and more"}, "word  " + b24 + "…"},
        {{"zh", "词", cjk24}, "词  " + cjk24},
        {{"zh", "词", cjk25}, "词  " + cjk24 + "…"},
        {{"en", "x", emoji25}, "x  " + emoji24 + "…"},
    };
    for (const auto& r : table)
        EXPECT_EQ(recent_item_text(r.entry), r.text) << r.entry.brief;
}

TEST(TrayMenu, IdleWithTheMediaLibraryHasEveryRowInOrder) {
    TrayMenu m = build_tray_menu(idle());
    // The full list also fixes what is absent by default: no update row, no clipboard pause item
    // after "clip", and no "bar" before "video".
    EXPECT_EQ(ids(m.items),
              (std::vector<std::string>{"account", "settings", "-",       "lookup",   "input",    "capture",
                                        "image",   "recent",   "-",       "snip",     "more",     "pin",
                                        "delay",   "frame",    "ocr",     "color",    "colors",   "pins",
                                        "-",       "record",   "audio",   "-",        "clip",     "video",
                                        "convert", "-",        "lastDir", "feedback", "moreApps", "quit"}));
    // Unset while nothing records, so there is no item for the ticker to relabel.
    EXPECT_EQ(m.recording_item, std::nullopt);
    EXPECT_EQ(ids(find(m.items, "more")->children),
              (std::vector<std::string>{"perf", "preset", "last", "window", "multi"}));
}

TEST(TrayMenu, WithoutTheMediaLibraryRecordingRowsBarAndConvertAreAbsent) {
    Capabilities none;
    TrayMenu m = build_tray_menu(idle(none));
    // find also looks into the submenus, so a row that had merely moved into one would fail here
    // too.
    for (const char* id : {"record", "audio", "recPause", "bar", "convert"})
        EXPECT_EQ(find(m.items, id), nullptr) << id;
    // The separator before the recording rows goes with them.
    EXPECT_EQ(ids(m.items)[17], "pins");
    // A separator left behind by the recording rows would put a second "-" at index 19, where
    // "clip" has to be.
    EXPECT_EQ(ids(m.items)[18], "-");
    EXPECT_EQ(ids(m.items)[19], "clip");
}

TEST(TrayMenu, ActionItemsCarryTheUsersShortcutsAndTheTwoFixedOnes) {
    TraySnapshot s = idle();
    // One shortcut is replaced and one is cleared, to show that the items read the user's settings
    // and not the defaults. The untouched actions below keep the shortcuts of the default
    // settings.
    s.settings.shortcuts.by_action[static_cast<int>(ShortcutAction::Snip)] = "Ctrl+Shift+S";
    s.settings.shortcuts.by_action[static_cast<int>(ShortcutAction::Ocr)] = "";
    TrayMenu m = build_tray_menu(s);
    EXPECT_EQ(find(m.items, "lookup")->accelerator, "Alt+D");
    EXPECT_EQ(find(m.items, "snip")->accelerator, "Ctrl+Shift+S");
    EXPECT_EQ(find(m.items, "ocr")->accelerator, "");
    EXPECT_EQ(find(m.items, "multi")->accelerator, ""); // no default shortcut
    EXPECT_EQ(find(m.items, "perf")->accelerator, "Alt+Q");
    EXPECT_EQ(find(m.items, "settings")->accelerator, "CmdOrCtrl+,");
    EXPECT_EQ(find(m.items, "quit")->accelerator, "CmdOrCtrl+Q");
    // "image" is a plain item and not one of the shortcut actions, so it has no accelerator to
    // show.
    EXPECT_EQ(find(m.items, "image")->accelerator, "");
    EXPECT_EQ(find(m.items, "record")->accelerator, "Alt+W");
}

TEST(TrayMenu, UpdateRowFollowsThePhase) {
    using update::UpdatePhase;
    // A known version alone does not bring the row: while checking, "0.2.0" stays hidden. A
    // version is needed too, as Available without one gives no row. Downloading without a
    // percentage takes the text without a number, and Installing takes it even when 100 is still
    // set.
    const struct {
        UpdatePhase phase;
        std::optional<std::string> latest;
        std::optional<int> percent;
        std::optional<std::string> text; // none: no row and no separator
        bool enabled;
    } table[] = {
        {UpdatePhase::Idle, std::nullopt, std::nullopt, std::nullopt, false},
        {UpdatePhase::Checking, "0.2.0", std::nullopt, std::nullopt, false},
        {UpdatePhase::Latest, std::nullopt, std::nullopt, std::nullopt, false},
        {UpdatePhase::Error, std::nullopt, std::nullopt, std::nullopt, false},
        {UpdatePhase::Available, std::nullopt, std::nullopt, std::nullopt, false},
        {UpdatePhase::Available, "0.2.0", std::nullopt, T("update", "{v}", "0.2.0"), true},
        {UpdatePhase::Downloading, "0.2.0", 37, T("updating", "{n}", "37"), false},
        {UpdatePhase::Downloading, "0.2.0", std::nullopt, T("updatingNoPct"), false},
        {UpdatePhase::Installing, "0.2.0", 100, T("updatingNoPct"), false},
    };
    for (const auto& r : table) {
        TraySnapshot s = idle();
        s.update.phase = r.phase;
        s.update.latest = r.latest;
        s.update.percent = r.percent;
        TrayMenu m = build_tray_menu(s);
        // Names the phase in the failure message, since the assertions below are the same for each
        // row of the table.
        SCOPED_TRACE(std::string(update::phase_name(r.phase)));
        if (!r.text) {
            // The account in first place shows that the separator is gone together with the row.
            EXPECT_EQ(m.items[0].id, "account");
            continue;
        }
        ASSERT_EQ(m.items[0].id, "update");
        EXPECT_EQ(m.items[0].text, *r.text);
        EXPECT_EQ(m.items[0].enabled, r.enabled);
        // An update row brings its own separator, which pushes the account to index 2.
        EXPECT_EQ(m.items[1].kind, MenuNode::Kind::Separator);
        EXPECT_EQ(m.items[2].id, "account");
    }
}

TEST(TrayMenu, RecordingRowsShowTheRunningKindsStopItemAndGreyTheOther) {
    // The status is given as elapsed seconds, kind and paused. 65 seconds become "01:05" in the
    // stop text, and 3725 become "1:02:05".
    const struct {
        RecordingStatus rec;
        std::vector<std::string> rows;
        std::string record_text, audio_text;
        bool record_enabled, audio_enabled;
        std::optional<std::string> rec_item;
    } table[] = {
        {{0, RecordingKind::NoRecording, false},
         {"record", "audio"},
         T("record"),
         T("audio"),
         true,
         true,
         std::nullopt},
        {{65, RecordingKind::Screen, false},
         {"record", "recPause", "audio"},
         T("recordStop", "{t}", "01:05"),
         T("audio"),
         true,
         false,
         "record"},
        {{65, RecordingKind::Screen, true},
         {"record", "recResume", "audio"},
         T("recordStop", "{t}", "01:05") + " " + T("recPaused"),
         T("audio"),
         true,
         false,
         "record"},
        {{3725, RecordingKind::Audio, false},
         {"record", "audio", "recPause"},
         T("record"),
         T("audioStop", "{t}", "1:02:05"),
         false,
         true,
         "audio"},
    };
    for (const auto& r : table) {
        TraySnapshot s = idle();
        s.recording = r.rec;
        TrayMenu m = build_tray_menu(s);
        auto all = ids(m.items);
        auto first = std::find(all.begin(), all.end(), "record");
        ASSERT_NE(first, all.end());
        // Compares as many ids as the case lists, counted from "record". The toggle has to follow
        // the item of the running kind: between the two rows for the screen, behind both for
        // audio.
        EXPECT_EQ(std::vector<std::string>(first, first + r.rows.size()), r.rows);
        EXPECT_EQ(find(m.items, "record")->text, r.record_text);
        EXPECT_EQ(find(m.items, "audio")->text, r.audio_text);
        // The running kind stays enabled because its item is the one that stops the recording; the
        // other kind is disabled even while the recording is paused.
        EXPECT_EQ(find(m.items, "record")->enabled, r.record_enabled);
        EXPECT_EQ(find(m.items, "audio")->enabled, r.audio_enabled);
        EXPECT_EQ(m.recording_item, r.rec_item);
    }
}

TEST(TrayMenu, AccountItemShowsSignInOrTheMembersNameOrMail) {
    // The first row holds a nickname while signed out, which must not show. The next ones step
    // down from the nickname to the mail when the nickname is empty or a number. The last three
    // have nothing usable: a mail of the wrong type, an array in place of an object, and null.
    const struct {
        AccountView account;
        std::string text;
    } table[] = {
        {{false, Json{{"nickname", "Ann"}}, std::nullopt}, T("signIn")},
        {{true, Json{{"nickname", "Ann"}, {"email", "a@x"}}, std::nullopt}, "Ann"},
        {{true, Json{{"nickname", ""}, {"email", "a@x"}}, std::nullopt}, "a@x"},
        {{true, Json{{"nickname", 7}, {"email", "a@x"}}, std::nullopt}, "a@x"},
        {{true, Json{{"email", 3}}, std::nullopt}, ""},
        {{true, Json::array({"Ann"}), std::nullopt}, ""},
        {{true, nullptr, std::nullopt}, ""},
    };
    for (const auto& r : table) {
        TraySnapshot s = idle();
        s.account = r.account;
        TrayMenu m = build_tray_menu(s);
        EXPECT_EQ(find(m.items, "account")->text, r.text) << r.account.member.dump();
        // The row stays clickable in each case, even with an empty text.
        EXPECT_TRUE(find(m.items, "account")->enabled);
        EXPECT_FALSE(find(m.items, "account")->icon.has_value());
    }
}

TEST(TrayMenu, AnAvatarMakesTheAccountAnIconItem) {
    TraySnapshot s = idle();
    // Two by two pixels with four bytes each make the 16 bytes of the picture.
    s.account = {true, Json{{"nickname", "Ann"}}, RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)}};
    TrayMenu m = build_tray_menu(s);
    ASSERT_TRUE(find(m.items, "account")->icon.has_value());
    EXPECT_EQ(find(m.items, "account")->icon->width, 2u);
}

TEST(TrayMenu, EmptyRecentAndColourListsGiveDisabledEmptySubmenus) {
    TrayMenu m = build_tray_menu(idle());
    // Both submenus stay in the menu when their lists are empty, so the rows around them do not
    // move; they are only disabled.
    for (const char* id : {"recent", "colors"}) {
        const MenuNode* sub = find(m.items, id);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->kind, MenuNode::Kind::Submenu);
        EXPECT_FALSE(sub->enabled);
        EXPECT_TRUE(sub->children.empty()) << id;
    }
    // With an empty list there is nothing to clear, so the clear item and its separator are left
    // out as well.
    EXPECT_EQ(find(m.items, "recent:clear"), nullptr);
    EXPECT_EQ(find(m.items, "colors:clear"), nullptr);
}

TEST(TrayMenu, RecentAndColourEntriesAreNumberedOrNamedAndEndWithClear) {
    TraySnapshot s = idle();
    // The second entry has no brief, so its text must be the word alone, without the two spaces
    // that would lead to one.
    s.recent = {{"en", "apple", "a fruit"}, {"ja", "猫", ""}};
    s.colors = {"#aabbcc", "#000000"};
    TrayMenu m = build_tray_menu(s);
    const MenuNode* recent = find(m.items, "recent");
    EXPECT_TRUE(recent->enabled);
    EXPECT_EQ(ids(recent->children), (std::vector<std::string>{"recent:0", "recent:1", "-", "recent:clear"}));
    EXPECT_EQ(recent->children[0].text, "apple  a fruit");
    EXPECT_EQ(recent->children[1].text, "猫");
    // Both submenus use the same text for their clear item; the ids are what tells the two apart.
    EXPECT_EQ(recent->children[3].text, T("recentClear"));
    const MenuNode* colors = find(m.items, "colors");
    EXPECT_TRUE(colors->enabled);
    // The colours keep the order of the snapshot and are not sorted: "#aabbcc" stays in front of
    // "#000000".
    EXPECT_EQ(ids(colors->children),
              (std::vector<std::string>{"color:#aabbcc", "color:#000000", "-", "colors:clear"}));
    EXPECT_EQ(colors->children[0].text, "#aabbcc");
    EXPECT_EQ(colors->children[3].text, T("recentClear"));
}

TEST(TrayMenu, ClipboardPauseItemOnlyWhenTheHistoryIsOnAndNamedForWhatItWillDo) {
    // The second case is paused while the history is off: the pause state alone must not bring the
    // item.
    const struct {
        bool enabled, paused;
        std::optional<std::string> id;
    } table[] = {{false, false, std::nullopt},
                 {false, true, std::nullopt},
                 {true, false, "clipPause"},
                 {true, true, "clipResume"}};
    for (const auto& r : table) {
        TraySnapshot s = idle();
        s.settings.clip.enabled = r.enabled;
        s.clips_paused = r.paused;
        auto all = ids(build_tray_menu(s).items);
        auto clip = std::find(all.begin(), all.end(), "clip");
        ASSERT_NE(clip, all.end());
        if (r.id) {
            // The item has to stand directly behind "clip". Its id is also its text key, which the
            // next check relies on.
            EXPECT_EQ(*(clip + 1), *r.id);
            EXPECT_EQ(find(build_tray_menu(s).items, *r.id)->text, T(*r.id));
        } else {
            // With no menu-bar item in the idle state, "video" as the direct neighbour proves that
            // nothing was put in between.
            EXPECT_EQ(*(clip + 1), "video");
        }
    }
}

TEST(TrayMenu, BarItemOnlyWithTheHiderAndShowReadsOnlyWhenOnAndCollapsed) {
    // The first case has the divider on and collapsed but lacks the capability, which alone
    // decides whether the row exists. The other four go through each combination of the two
    // states, and only the one with both set reads "barShow".
    const struct {
        bool capability, divider, collapsed;
        std::optional<std::string> text;
    } table[] = {
        {false, true, true, std::nullopt}, {true, false, false, T("barHide")},
        {true, false, true, T("barHide")}, {true, true, false, T("barHide")},
        {true, true, true, T("barShow")},
    };
    for (const auto& r : table) {
        TraySnapshot s = idle();
        s.caps.menubar_divider = r.capability;
        s.settings.menubar.divider = r.divider;
        s.bar_collapsed = r.collapsed;
        TrayMenu m = build_tray_menu(s);
        const MenuNode* bar = find(m.items, "bar");
        if (!r.text) {
            EXPECT_EQ(bar, nullptr);
            continue;
        }
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->text, *r.text);
        auto all = ids(m.items);
        // "video" is the next row in the cases that have the item, whichever of the two texts it
        // shows.
        EXPECT_EQ(*(std::find(all.begin(), all.end(), "bar") + 1), "video");
    }
}

TEST(TrayMenu, PinsThroughItemOnlyWhileSomePinLetsClicksThrough) {
    TraySnapshot s = idle();
    EXPECT_EQ(find(build_tray_menu(s).items, "pinsThrough"), nullptr);
    s.any_pin_through = true;
    auto all = ids(build_tray_menu(s).items);
    auto it = std::find(all.begin(), all.end(), "pinsThrough");
    ASSERT_NE(it, all.end());
    // Nothing records here, so "audio" is the last recording row. The item joins that group, and
    // the separator in front of "clip" comes after it.
    EXPECT_EQ(*(it - 1), "audio");
    EXPECT_EQ(*(it + 1), "-");
}

TEST(TrayMenu, TextsComeInTheLanguageOfTheSettings) {
    TraySnapshot s = idle();
    s.settings.ui_lang = "ja";
    TrayMenu m = build_tray_menu(s);
    // Compared with the catalogue's entry for "ja" and not with a literal, so a changed
    // translation does not break the test.
    EXPECT_EQ(find(m.items, "quit")->text, native_text("ja", "tray.quit"));
    EXPECT_EQ(find(m.items, "settings")->text, native_text("ja", "tray.settings"));
}

// The menu's English texts. Skipped while the shared catalogue has no "tray" group yet.
TEST(TrayTexts, EnglishMenuTextsAreTheProductsOwn) {
    // A key that the catalogue lacks comes back as the key itself with "desktop." in front, which
    // is how the absent group is recognised.
    if (native_text("en", "tray.quit") == "desktop.tray.quit")
        GTEST_SKIP() << "catalogue without tray texts";
    // Literal texts, unlike in the tests above, so a change of wording in the catalogue shows up
    // here. The placeholders are still unfilled, as tray_text only looks a text up.
    const std::pair<const char*, const char*> table[] = {
        {"signIn", "Sign in…"},
        {"update", "Update to {v} (restarts)"},
        {"updating", "Downloading update… {n}%"},
        {"updatingNoPct", "Installing update…"},
        {"settings", "Preferences…"},
        {"lookup", "Translate Selection"},
        {"input", "Look Up…"},
        {"capture", "Translate Screenshot"},
        {"image", "Translate Image…"},
        {"recent", "Recently Looked Up"},
        {"recentClear", "Clear"},
        {"snip", "Screenshot"},
        {"more", "More Capture Modes"},
        {"perf", "Screenshot (Fast Mode)"},
        {"preset", "Fixed-Size Screenshot"},
        {"last", "Capture Last Area"},
        {"window", "Capture Window Under Cursor"},
        {"multi", "Multi-window Screenshot"},
        {"pin", "Pin from Clipboard"},
        {"delay", "Delayed Full-Screen Screenshot"},
        {"frame", "Framed Screenshot"},
        {"ocr", "Capture Text"},
        {"pins", "Open Pin Library"},
        {"record", "Start Screen Recording"},
        {"audio", "Start Audio Recording"},
        {"recordStop", "Stop Recording {t}"},
        {"audioStop", "Stop Audio Recording {t}"},
        {"recPaused", "(paused)"},
        {"recPause", "Pause Recording"},
        {"recResume", "Resume Recording"},
        {"pinsThrough", "Make Pins Clickable Again"},
        {"clip", "Clipboard History"},
        {"clipPause", "Pause Clipboard History"},
        {"clipResume", "Resume Clipboard History"},
        {"barHide", "Hide Menu Bar Icons"},
        {"barShow", "Show Menu Bar Icons"},
        {"video", "Video Player…"},
        {"convert", "Convert Video…"},
        {"lastDir", "Open Last Save Folder"},
        {"feedback", "Feedback…"},
        {"moreApps", "More Apps"},
        {"quit", "Quit"},
        {"colors", "Recent Colors"},
        {"color", "Pick Color"},
    };
    for (auto [key, text] : table)
        EXPECT_EQ(tray_text("en", key), text) << key;
    // Puts the parts together: the stop text with its "{t}" filled in, then a space and the paused
    // note.
    EXPECT_EQ(recording_item_text("en", RecordingKind::Screen, 65, true), "Stop Recording 01:05 (paused)");
}
