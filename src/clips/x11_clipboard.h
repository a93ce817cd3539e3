#pragma once
// The program's one clipboard reader: a private xcb connection that counts CLIPBOARD owner changes (XFixes)
// and reads the targets the history keeps. Used from one thread only (the watcher's); X errors are values.
#include "platform/platform.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr {

inline constexpr std::size_t kTextCap = 2'097'152;
inline constexpr std::size_t kPngCap = 31'457'280;
inline constexpr const char* kClipMarkerType = "net.velmor.corvanetools.clip";

// Target names that keep a clipboard out of the history: the marker of our own writes, the concealed and
// transient types, and the mark that password managers put on a secret.
bool is_skip_target(const std::string& name);

// file: URIs of a text/uri-list (or x-special/gnome-copied-files) body as local paths; other schemes and
// comment lines are left out.
std::vector<std::string> paths_of_uri_list(const std::string& body);
// text/html as read: UTF-16 with a byte-order mark is turned into UTF-8; anything else is kept.
std::string decode_html(const std::string& bytes);
std::string latin1_to_utf8(const std::string& bytes);
// An image/* body other than PNG as PNG bytes; none when gdk-pixbuf cannot read it.
std::optional<std::string> clipboard_image_to_png(const std::string& bytes);

class X11Clipboard {
public:
    // Global: owner changes move the program-wide change count (the watcher's reader). Local: they only move
    // local_changes() (a second reader must not count the same change twice). None: one-off reads (the pin
    // action) do not watch the owner at all.
    enum class Counting : std::uint8_t { Global, Local, None };
    X11Clipboard() = default;
    explicit X11Clipboard(Counting counting) : m_counting(counting) {}
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;

    // Connects to $DISPLAY and starts counting owner changes. False without a display or XFixes.
    bool connect();
    [[nodiscard]] bool connected() const { return m_conn != nullptr; }
    [[nodiscard]] int fd() const;
    // Handles queued events (counts owner changes). False when the connection broke.
    bool pump();

    // CLIPBOARD owner changes this reader has handled (Local counting).
    [[nodiscard]] std::int64_t local_changes() const { return m_local_changes; }
    // The selection that read_targets and read_target ask (after connect; CLIPBOARD until changed).
    void read_from(const std::string& selection);
    [[nodiscard]] xcb_connection_t* connection() const { return m_conn; }
    // Forgets a missed deadline, so the next request is tried again.
    void clear_hung() { m_hung = false; }

    // What snapshot_clipboard answers, given the last change count the caller has seen.
    ClipPoll snapshot(std::int64_t last_change_count);

    // Names of the current targets; none when there is no owner or it does not answer in time.
    std::optional<std::vector<std::string>> read_targets();
    // One target's bytes, INCR included, stopping at cap (over = true then; the rest of a transfer in chunks is
    // taken and dropped, so that its owner can finish). None when the owner refuses or does not answer within a
    // second. With keep_head, a body over the cap gives its first cap bytes (still
    // with over = true) instead of none.
    std::optional<std::string> read_target(const std::string& target, std::size_t cap, bool& over,
                                           bool keep_head = false);
    // The clipboard's text as UTF-8, from the first text target among `targets` (the offered names), in the order
    // the history prefers; Latin-1, TEXT and compound text are decoded. None when no text target is offered or
    // its owner does not answer; cap, over and keep_head as in read_target.
    std::optional<std::string> read_text(const std::vector<std::string>& targets, std::size_t cap, bool& over,
                                         bool keep_head = false);
    // The type the owner gave the last body read_target answered (TEXT is answered as STRING, UTF8_STRING...).
    [[nodiscard]] std::string last_type() { return m_last_type == XCB_ATOM_NONE ? std::string() : atom_name(m_last_type); }

private:
    xcb_atom_t atom(const std::string& name);
    std::string atom_name(xcb_atom_t atom);
    void handle(xcb_generic_event_t* ev);
    // Waits for an event the predicate accepts, handling the rest, until the deadline.
    xcb_generic_event_t* wait_for(const std::function<bool(xcb_generic_event_t*)>& accept,
                                  std::chrono::steady_clock::time_point deadline);

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_window = 0;
    std::uint8_t m_xfixes_event = 0;
    Counting m_counting = Counting::Global;
    std::int64_t m_local_changes = 0;
    xcb_atom_t m_read = 0; // the selection read
    xcb_atom_t m_clipboard = 0, m_property = 0, m_incr = 0, m_targets = 0;
    std::vector<xcb_atom_t> m_properties;
    std::size_t m_next_property = 0;
    xcb_atom_t m_last_type = XCB_ATOM_NONE;
    bool m_hung = false; // the owner missed a deadline during this snapshot
    std::map<std::string, xcb_atom_t> m_atoms;
    std::map<xcb_atom_t, std::string> m_names;
};

} // namespace kr
