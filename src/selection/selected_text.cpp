// The X11 bodies of the selection operations of Platform (see selected_text.h).
#include "selection/selected_text.h"

#include "clips/key_strokes.h"
#include "clips/x11_clipboard.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/permission_probes.h"
#include "selection/atspi_focus.h"
#include "selection/copy_fallback.h"
#include "selection/desktop_entry.h"
#include "selection/manual_ax_pids.h"
#include "selection/x11_windows.h"

#include <glib.h>

#include <mutex>
#include <thread>
#include <unistd.h>

namespace kr {
namespace {

// Guards g_skip_names, which the settings side replaces while a look-up may be reading it.
std::mutex g_skip_mutex;
std::vector<std::string> g_skip_names;

// Folds ASCII only and ignores the locale; bytes of a UTF-8 sequence stay as they are.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Both halves are needed: XTest to send keys, the accessibility bus to ask for the focus.
bool accessibility_granted() { return probe_display().xtest && accessibility_bus_reachable(); }

std::uint32_t active_pid(const std::optional<ActiveWindow>& active) { return active ? active->pid : 0; }

// PRIMARY when the window in front owns it (another program's leftover selection does not count).
std::optional<std::string> primary_of(const std::optional<ActiveWindow>& active) {
    if (!active || !primary_owned_by_client_of(active->window))
        return std::nullopt;
    X11Clipboard x(X11Clipboard::Counting::Local);
    if (!x.connect())
        return std::nullopt;
    x.read_from("PRIMARY");
    // A huge selection keeps its beginning: the panel shows only its first few thousand characters anyway.
    bool over = false;
    auto text = x.read_target("UTF8_STRING", kTextCap, over, true);
    if (!text) {
        x.clear_hung();
        // STRING is Latin-1 by the X conventions, so it is converted: the byte E9 becomes the
        // UTF-8 pair C3 A9.
        if (auto latin = x.read_target("STRING", kTextCap, over, true))
            text = latin1_to_utf8(*latin);
    }
    if (!text)
        return std::nullopt;
    *text = selection_text(std::move(*text));
    // White space alone counts as no selection, which lets get_selected_text go on to its next
    // source.
    if (is_blank(*text))
        return std::nullopt;
    return text;
}

bool copy_refused_for(const std::optional<ActiveWindow>& active) {
    if (!active)
        return false;
    if (is_terminal_window(active->cls, active->instance))
        return true; // Ctrl+C would interrupt the program running in it
    std::vector<std::string> names;
    {
        // The list is copied so that the desktop entry search below does not run under the lock.
        std::lock_guard lock(g_skip_mutex);
        names = g_skip_names;
    }
    if (skip_name_matches(names, active->cls))
        return true;
    // The class was tried above; this tries the name that frontmost_app_info would report, so an
    // entry in the list may use either.
    auto entry = desktop_entry_for(active->cls, active->instance);
    return entry && skip_name_matches(names, entry->name);
}

void press_right_arrow() {
    if (auto io = connect_key_io(); io && io->has_xtest())
        post_key_stroke(*io, kKeyRight, 0);
}

} // namespace

// The custom data holds its strings as UTF-16 little-endian, so the marker gets a zero byte after
// each ASCII character: the quote and the i become 22 00 69 00. It is searched for in the raw
// bytes without parsing the structure around it.
bool is_empty_selection_copy(std::string_view custom_data) {
    static const std::string marker = [] {
        std::string out;
        for (char c : std::string_view("\"isFromEmptySelection\":true")) {
            out.push_back(c);
            out.push_back('\0');
        }
        return out;
    }();
    return custom_data.find(marker) != std::string_view::npos;
}

// Some of these are requests rather than data: by the X conventions, converting DELETE asks the
// owner to delete what is selected.
bool is_meta_target(std::string_view name) {
    return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

void set_copy_skip_names(std::vector<std::string> names) {
    std::lock_guard lock(g_skip_mutex);
    g_skip_names = std::move(names);
}

bool skip_name_matches(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names) {
        // Equal length is required first, so a prefix does not match: "Selection" has 9 bytes,
        // "Selection-fixture" 17.
        if (n.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i)
            same = fold(n[i]) == fold(name[i]);
        if (same)
            return true;
    }
    return false;
}

ManualAxPids& manual_ax_pids() {
    static auto* pids = new ManualAxPids;
    return *pids;
}

// Control characters go first, then the end is checked for a cut sequence. "a\r\nb" becomes
// "a\nb", because the carriage return is dropped and the line feed stays.
std::string selection_text(std::string raw) {
    std::string out;
    out.reserve(raw.size());
    for (char ch : raw) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as control
        // characters without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n')
            continue;
        out.push_back(ch);
    }
    // A lead byte whose sequence the cap cut off, with whatever continuation bytes made it in.
    std::size_t lead = out.size();
    while (lead > 0 && out.size() - lead < 4 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80)
        --lead;
    // out[lead - 1] is now the last byte that may start a sequence. For "a" followed by E7 8C, the
    // lead byte E7 wants 3 bytes and only 2 are there, so the text is cut back to "a". A complete
    // sequence or an ASCII end is left alone.
    if (lead > 0) {
        const auto c = static_cast<unsigned char>(out[lead - 1]);
        const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c >= 0xC0 && out.size() - (lead - 1) < want)
            out.resize(lead - 1);
    }
    return out;
}

std::atomic<std::uint64_t>& copy_focus_waits() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

std::atomic<bool>& ibeam_at_release() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Tries the sources from the least to the most intrusive: PRIMARY, the accessible focus, then the
// synthetic copy. PRIMARY comes before the permission check, so it works without the accessibility
// bus. An empty optional means nothing was selected; an error means permission is lacking.
PResult<std::optional<std::string>> LinuxPlatform::get_selected_text() {
    const auto active = read_active_window(false);
    if (auto primary = primary_of(active))
        return primary;
    if (!accessibility_granted())
        return fail(PlatformError::no_permission("accessibility"));
    const auto focus = atspi_focus(active_pid(active));
    if (focus && focus->secure)
        return std::optional<std::string>(); // a password field never gets the copy
    if (focus && focus->selection) {
        std::string text = selection_text(*focus->selection);
        if (!is_blank(text))
            return std::optional<std::string>(std::move(text));
    }
    // The keystroke goes to the focus, which may not have reached the active window (read above for the
    // password field) yet: wait for it there. A focus that stays elsewhere, or cannot be told, gets no key.
    auto receiver = read_key_receiver();
    const auto until = std::chrono::steady_clock::now() + kCopyFocusWait;
    bool waited = false;
    // With no active window known, any receiver ends the wait. Otherwise the two windows must be
    // the same, checked every 20 ms for up to a second.
    while (!receiver || (active && receiver->window != active->window)) {
        if (std::chrono::steady_clock::now() >= until)
            return std::optional<std::string>();
        // Counted once for each look-up, however many rounds it waits.
        if (!waited)
            copy_focus_waits().fetch_add(1);
        waited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        receiver = read_key_receiver();
    }
    // The receiver is checked too, since without an active window it alone tells whether a
    // terminal or a skipped program would get the key.
    if (copy_refused_for(receiver) || copy_refused_for(active))
        return std::optional<std::string>();
    auto copied = copy_selection_through_clipboard();
    if (!copied)
        return std::optional<std::string>();
    std::string text = selection_text(std::move(*copied));
    if (is_blank(text))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

// A default result means that the focus could not be asked for; nothing_focused means that the
// question was answered and no element has the focus.
FocusedElement LinuxPlatform::probe_focused_element() {
    if (!accessibility_granted())
        return {};
    const auto active = read_active_window(false);
    const auto focus = atspi_focus(active_pid(active));
    if (!focus)
        return {};
    FocusedElement out;
    // The secure test comes before the selection, so the selected text of a password field is not
    // handed on.
    if (!focus->focused)
        out.nothing_focused = true;
    else if (focus->secure)
        out.secure = true;
    else if (focus->selection && !is_blank(*focus->selection))
        out.selected_text = focus->selection;
    else if (focus->pid > 0)
        manual_ax_pids().add(static_cast<std::int32_t>(focus->pid));
    return out;
}

void LinuxPlatform::collapse_selection() {
    // Read before the queries below, because the next press resets the flag from the monitor's
    // thread.
    const bool ibeam = ibeam_at_release().load();
    if (!accessibility_granted())
        return;
    const auto active = read_active_window(false);
    switch (atspi_collapse(active_pid(active))) {
    // With no focus to ask, the I-beam at the last release is the only sign of a text selection;
    // without it no arrow key is sent.
    case CollapseOutcome::NoFocus:
        if (ibeam)
            press_right_arrow();
        return;
    case CollapseOutcome::NeedKey:
        press_right_arrow();
        return;
    // No key here: with 0 to 5 selected and the caret already set to 5, a Right arrow would move
    // it to 6.
    case CollapseOutcome::Ignored:
    case CollapseOutcome::Collapsed:
        return;
    }
}

PResult<FrontmostApp> LinuxPlatform::frontmost_app_info(bool with_title) {
    const auto active = read_active_window(with_title);
    if (!active)
        return fail(PlatformError::failed("no frontmost app"));
    FrontmostApp app;
    if (active->pid == static_cast<std::uint32_t>(::getpid()))
        return app; // this program: no name
    auto entry = desktop_entry_for(active->cls, active->instance);
    app.name = entry ? entry->name : active->cls;
    if (with_title && accessibility_bus_reachable()) {
        // g_strstrip trims in place and returns the start of the copy, so the same pointer can be
        // freed. A title of spaces only leaves app.title unset.
        gchar* trimmed = g_strstrip(g_strdup(active->title.c_str()));
        if (trimmed[0])
            app.title = trimmed;
        g_free(trimmed);
    }
    return app;
}

} // namespace kr
