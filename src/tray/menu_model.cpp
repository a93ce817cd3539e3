/*
 * Builds the status-bar menu as a tree of plain nodes from one copied snapshot, without reading
 * any live state. build_tray_menu lays out the rows from top to bottom, and the helpers above it
 * make single items, the submenus and the recording rows, with texts looked up by key in the
 * language of the settings. The ids given here are what a click or a later relabel has to go by,
 * so they stay the same in each language. The text functions outside the unnamed namespace can
 * also be called alone, for instance to renew the label of a running recording.
 */
#include "tray/menu_model.h"

#include "texts/texts.h"

#include <cstdio>

namespace kr {
namespace {

using Kind = MenuNode::Kind;

// Every occurrence, as the placeholders are plain text.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty pattern is found at any position, so the loop below would never reach npos.
    if (from.empty())
        return text;
    // The search goes on behind the inserted text, so a value that itself contains the placeholder
    // is not expanded again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The action's numeric value is the index, so the enum and the by_action table have to keep the
// same order. An empty string means that no shortcut is set.
std::string shortcut_of(const Settings& s, ShortcutAction a) {
    return s.shortcuts.by_action[static_cast<std::size_t>(a)];
}

// The node is filled by position, so a change in the order of MenuNode's fields must be followed
// here, in the submenus and in separator().
MenuNode item(std::string id, std::string text, bool enabled = true, std::string accelerator = {}) {
    return {Kind::Item, std::move(id), std::move(text), enabled, std::move(accelerator), {}, {}};
}

// An action item: id = the action's name, text = its tray key (the same word), the user's shortcut.
MenuNode action_item(std::string_view lang, const Settings& s, ShortcutAction a, bool enabled = true) {
    // Kept as a named string and copied into the call: the order in which arguments are evaluated
    // is not fixed, so moving it into the id could empty it before tray_text reads it.
    std::string name(action_name(a));
    return item(name, tray_text(lang, name), enabled, shortcut_of(s, a));
}

// Being signed out wins over a member record that is still held. A signed-in account without a
// usable name or mail gives an empty text, and its row is still shown.
std::string account_text(std::string_view lang, const AccountView& account) {
    if (!account.signed_in)
        return tray_text(lang, "signIn");
    const Json& m = account.member;
    if (!m.is_object())
        return {};
    // The type is tested before get_ref, which throws on another type. A nickname that is absent,
    // empty or not a string falls through to the mail.
    if (auto n = m.find("nickname");
        n != m.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
        return n->get<std::string>();
    if (auto e = m.find("email"); e != m.end() && e->is_string())
        return e->get<std::string>();
    return {};
}

// An id holds the position in this snapshot's list and not the word, so "recent:1" has a meaning
// only against the same list in the same order. Repeated words still get different ids.
MenuNode recent_submenu(std::string_view lang, const std::vector<RecentLookup>& list) {
    MenuNode sub{Kind::Submenu, "recent", tray_text(lang, "recent"), !list.empty(), {}, {}, {}};
    if (list.empty())
        return sub;
    for (std::size_t i = 0; i < list.size(); ++i)
        sub.children.push_back(item("recent:" + std::to_string(i), recent_item_text(list[i])));
    sub.children.push_back(MenuNode::separator());
    // Shares the prefix "recent:" with the numbered entries, so code that reads a number after the
    // prefix has to tell this id apart first.
    sub.children.push_back(item("recent:clear", tray_text(lang, "recentClear")));
    return sub;
}

MenuNode more_submenu(std::string_view lang, const Settings& s) {
    MenuNode sub{Kind::Submenu, "more", tray_text(lang, "more"), true, {}, {}, {}};
    for (auto a : {ShortcutAction::Perf, ShortcutAction::Preset, ShortcutAction::Last, ShortcutAction::Window,
                   ShortcutAction::Multi})
        sub.children.push_back(action_item(lang, s, a));
    return sub;
}

// Unlike the recent look-ups, an entry's id carries the colour itself and needs no list to be
// resolved. Equal colours in the list would give equal ids.
MenuNode colors_submenu(std::string_view lang, const std::vector<std::string>& colors) {
    MenuNode sub{Kind::Submenu, "colors", tray_text(lang, "colors"), !colors.empty(), {}, {}, {}};
    if (colors.empty())
        return sub;
    for (const auto& c : colors)
        sub.children.push_back(item("color:" + c, c));
    sub.children.push_back(MenuNode::separator());
    sub.children.push_back(item("colors:clear", tray_text(lang, "recentClear")));
    return sub;
}

// Screen then audio, from one status: the running kind shows its stop item and the pause toggle; the
// other kind is greyed while anything records.
void recording_rows(std::string_view lang, const TraySnapshot& snap, TrayMenu& menu) {
    const RecordingStatus& rec = snap.recording;
    const std::pair<ShortcutAction, RecordingKind> kinds[] = {{ShortcutAction::Record, RecordingKind::Screen},
                                                              {ShortcutAction::Audio, RecordingKind::Audio}};
    // With nothing recording neither kind matches, so both rows take the else branch and are
    // enabled.
    for (auto [action, kind] : kinds) {
        std::string id(action_name(action));
        if (rec.kind == kind) {
            // The stop item keeps the id of the start action, so the same id means start or stop
            // depending on the state.
            menu.items.push_back(item(id, recording_item_text(lang, kind, rec.elapsed, rec.paused), true,
                                      shortcut_of(snap.settings, action)));
            menu.recording_item = id;
            // One word serves as both the id and the text key, and it names what the click will
            // do.
            const char* toggle = rec.paused ? "recResume" : "recPause";
            menu.items.push_back(item(toggle, tray_text(lang, toggle)));
        } else {
            menu.items.push_back(action_item(lang, snap.settings, action, rec.kind == RecordingKind::NoRecording));
        }
    }
}

} // namespace

std::string tray_text(std::string_view lang, std::string_view key) {
    return native_text(lang, "tray." + std::string(key));
}

std::string format_elapsed(std::uint64_t seconds) {
    char buf[48];
    // The minutes within the hour, used by the long form alone: 3725 / 60 is 62, and 62 % 60
    // leaves 2, with 5 seconds over.
    const std::uint64_t m = seconds / 60 % 60, s = seconds % 60;
    if (seconds < 3600)
        std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(s));
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
    return buf;
}

std::string recording_item_text(std::string_view lang, RecordingKind kind, std::uint64_t elapsed,
                                bool paused) {
    std::string text = replace_all(tray_text(lang, kind == RecordingKind::Audio ? "audioStop" : "recordStop"),
                                   "{t}", format_elapsed(elapsed));
    if (paused)
        text += " " + tray_text(lang, "recPaused");
    return text;
}

std::string recent_item_text(const RecentLookup& entry) {
    if (entry.brief.empty())
        return entry.word;
    // Cut after 24 Unicode scalar values: find where the 25th begins (a byte that is not a continuation).
    constexpr std::size_t kKeep = 24;
    // Starts at the full length, so a brief with no 25th character is kept whole and gets no
    // ellipsis.
    std::size_t scalars = 0, cut = entry.brief.size();
    for (std::size_t i = 0; i < entry.brief.size(); ++i) {
        // In UTF-8 the continuation bytes have the form 10xxxxxx; skipping them counts characters
        // and not bytes.
        if ((static_cast<unsigned char>(entry.brief[i]) & 0xC0) == 0x80)
            continue;
        // Reached at the first byte of the 25th character, so the cut never splits a sequence.
        // With three-byte characters that is byte 72.
        if (scalars == kKeep) {
            cut = i;
            break;
        }
        ++scalars;
    }
    std::string text = entry.word + "  " + entry.brief.substr(0, cut);
    if (cut < entry.brief.size())
        text += "…";
    return text;
}

bool update_pending(const update::UpdateStatus& status) {
    return update::pending_update_version(status).has_value();
}

TrayMenu build_tray_menu(const TraySnapshot& snap) {
    const Settings& s = snap.settings;
    // Held as a string for the whole build, since the helpers take only views of it.
    const std::string lang = ui_language(s.ui_lang);
    TrayMenu menu;
    auto& items = menu.items;
    auto sep = [&] { items.push_back(MenuNode::separator()); };

    // The separator belongs to the row: without an update row the menu begins with the account.
    if (auto row = update::update_menu_row(snap.update)) {
        items.push_back(item("update",
                             replace_all(tray_text(lang, row->text_key), row->placeholder, row->value),
                             row->enabled));
        sep();
    }
    MenuNode account = item("account", account_text(lang, snap.account));
    account.icon = snap.account.avatar;
    items.push_back(std::move(account));
    items.push_back(item("settings", tray_text(lang, "settings"), true, "CmdOrCtrl+,"));
    sep();
    items.push_back(action_item(lang, s, ShortcutAction::Lookup));
    items.push_back(action_item(lang, s, ShortcutAction::Input));
    items.push_back(action_item(lang, s, ShortcutAction::Capture));
    items.push_back(item("image", tray_text(lang, "image")));
    items.push_back(recent_submenu(lang, snap.recent));
    sep();
    items.push_back(action_item(lang, s, ShortcutAction::Snip));
    items.push_back(more_submenu(lang, s));
    for (auto a : {ShortcutAction::Pin, ShortcutAction::Delay, ShortcutAction::Frame, ShortcutAction::Ocr,
                   ShortcutAction::Color})
        items.push_back(action_item(lang, s, a));
    items.push_back(colors_submenu(lang, snap.colors));
    items.push_back(action_item(lang, s, ShortcutAction::Pins));
    // The separator is added inside the condition, as otherwise two would stand side by side when
    // recording is not available.
    if (snap.caps.record) {
        sep();
        recording_rows(lang, snap, menu);
    }
    // Has no separator of its own: it closes the recording group, or follows the pins row when
    // there is none.
    if (snap.any_pin_through)
        items.push_back(item("pinsThrough", tray_text(lang, "pinsThrough")));
    sep();
    items.push_back(action_item(lang, s, ShortcutAction::Clip));
    if (s.clip.enabled) {
        const char* key = snap.clips_paused ? "clipResume" : "clipPause";
        items.push_back(item(key, tray_text(lang, key)));
    }
    // A collapsed state left over while the divider is switched off still reads "barHide"; both
    // must hold for "barShow".
    if (snap.caps.menubar_divider)
        items.push_back(
            item("bar", tray_text(lang, s.menubar.divider && snap.bar_collapsed ? "barShow" : "barHide")));
    items.push_back(item("video", tray_text(lang, "video")));
    if (snap.caps.video_convert)
        items.push_back(item("convert", tray_text(lang, "convert")));
    sep();
    items.push_back(item("lastDir", tray_text(lang, "lastDir")));
    items.push_back(item("feedback", tray_text(lang, "feedback")));
    items.push_back(item("moreApps", tray_text(lang, "moreApps")));
    items.push_back(item("quit", tray_text(lang, "quit"), true, "CmdOrCtrl+Q"));
    return menu;
}

} // namespace kr
