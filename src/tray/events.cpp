/*
 * Turns tray menu ids and icon events into calls on the functions held in TrayLinks. A menu id is
 * tried as a shortcut action, then as a fixed id, then by its "color:" or "recent:" prefix, and
 * the first stage that knows it ends the dispatch. The links are fetched anew for each event, so
 * nothing is remembered here between two of them. The menu bar, quitting and the tray's rebuild go
 * straight to the application instead of through a link.
 */
#include "tray/events.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "base/trace.h"
#include "clipboard/clipboard_writer.h"
#include "lib/application.h"
#include "menubar/menubar.h"
#include "tray/links.h"
#include "tray/tray.h"
#include "windows/settings_page.h"

#include <gtk/gtk.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace kr {
namespace {

constexpr std::string_view kColorPrefix = "color:";
constexpr std::string_view kRecentPrefix = "recent:";

// The digits after "recent:": decimal, at most one leading "+", nothing else, and within 64 bits.
std::optional<std::uint64_t> recent_index(std::string_view rest) {
    // std::from_chars accepts no plus sign, so one is dropped here. A second one stays and makes
    // the parse fail, as in "++2".
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The end check refuses trailing characters: "2x" reads 2 but stops before the x. A value of
    // 2^64 or more sets ec, and so does a minus sign, since the target is unsigned.
    if (ec != std::errc() || end != rest.data() + rest.size())
        return std::nullopt;
    return n;
}

// Calling an empty std::function throws, so a link that is not set becomes a silent no-op here.
template <class F, class... A> void call(const F& f, A&&... args) {
    if (f)
        f(std::forward<A>(args)...);
}

// True means the id was recognised, even when its link is empty, so the caller stops looking. The
// comparison is exact: "Quit" and "settings " do not match.
bool on_fixed_id(Application& app, const TrayLinks& links, std::string_view id) {
    const TrayActions& a = links.actions;
    static constexpr std::pair<std::string_view, WindowKind> kWindows[] = {
        {"settings", WindowKind::Settings}, {"account", WindowKind::Account}, {"image", WindowKind::Image},
        {"feedback", WindowKind::Feedback}, {"convert", WindowKind::Convert},
    };
    for (auto [name, kind] : kWindows)
        if (id == name) {
            call(a.open_window, kind);
            return true;
        }
    if (id == "video") {
        call(a.open_video_player);
    } else if (id == "update") {
        // Not awaited: the install reports through the update status, and restarts the program on success.
        if (a.install_update)
            tasks::spawn([install = a.install_update] { install(); });
    } else if (id == "moreApps") {
        call(a.open_web, std::string("install"));
    } else if (id == "recPause" || id == "recResume") {
        // Both toggle: the id only says what the menu showed when it was built.
        call(a.toggle_recording_pause);
    } else if (id == "clipPause") {
        call(a.set_clips_paused, true);
    } else if (id == "clipResume") {
        call(a.set_clips_paused, false);
    } else if (id == "pinsThrough") {
        call(a.clear_pins_through);
    } else if (id == "bar") {
        toggle_menubar(app);
    } else if (id == "lastDir") {
        call(a.open_last_save_dir);
    } else if (id == "colors:clear") {
        call(a.clear_color_history);
        // Rebuilt only after the clearing call, so the new menu does not start from the old
        // entries.
        rebuild_tray(app);
    } else if (id == "recent:clear") {
        call(a.clear_recent_lookups);
        rebuild_tray(app);
    } else if (id == "quit") {
        app.request_exit(0);
    } else {
        return false;
    }
    return true;
}

} // namespace

void on_tray_menu_opening(Application& app) {
    trace_stamp("tray menu opening");
    prepare_settings_window(app);
}

// The order of the stages decides overlapping ids: "color" is an action name and runs that action,
// while "color:#aabbcc" copies text. "recent:clear" must be taken as a fixed id before the
// "recent:" prefix would try to read "clear" as a number.
void on_tray_menu(Application& app, std::string_view id) {
    if (trace_on()) trace_stamp(("tray item " + std::string(id)).c_str());
    const TrayLinks links = tray_links(app);
    // The eighteen action items; "pinToggle" has no item and is ignored like any unknown id.
    if (auto action = action_from_name(id)) {
        if (*action != ShortcutAction::PinToggle)
            call(links.actions.run_action, *action);
        return;
    }
    if (on_fixed_id(app, links, id))
        return;
    if (id.starts_with(kColorPrefix)) {
        // "color:color:#aabbcc" copies "#aabbcc", and a bare "color:" copies an empty text.
        while (id.starts_with(kColorPrefix))
            id.remove_prefix(kColorPrefix.size());
        call(links.actions.copy_text, std::string(id));
        return;
    }
    if (id.starts_with(kRecentPrefix)) {
        auto n = recent_index(id.substr(kRecentPrefix.size()));
        if (!n || !links.inputs.recent_lookups)
            return;
        // The list is read again at the click and may differ from the one the menu was built from,
        // so the index is checked against its present size. With five entries, index 4 is the last
        // that opens anything.
        const auto recent = links.inputs.recent_lookups();
        if (*n < recent.size())
            call(links.actions.show_recent_lookup, recent[*n].word);
    }
}

void on_tray_icon(Application& app, const TrayIconEvent& event) {
    if (event.kind != TrayIconEventKind::Click || event.button != TrayMouseButton::Left ||
        event.state != TrayButtonState::Up)
        return;
    // Idle, the click is the panel's: it opens the menu by itself.
    const TrayLinks links = tray_links(app);
    if (tray_recording(links.inputs).kind == RecordingKind::NoRecording)
        return;
    call(links.actions.stop_recording);
}

// The text is moved into the posted task, so the caller's string need not live until the write. A
// failed write is not reported.
void copy_text_to_clipboard(std::string text) {
    post_to_main([text = std::move(text)] { (void)write_clipboard_text(text); });
}

} // namespace kr
