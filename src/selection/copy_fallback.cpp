#include "selection/copy_fallback.h"

#include "clipboard/clipboard_writer.h"
#include "clips/clipboard_shared.h"
#include "clips/key_strokes.h"
#include "clips/x11_clipboard.h"
#include "selection/selected_text.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <thread>

namespace kr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCopyWait = std::chrono::milliseconds(450);
constexpr auto kCopyPoll = std::chrono::milliseconds(20);
constexpr auto kRestoreSeen = std::chrono::milliseconds(300);
constexpr std::size_t kSavedCap = 31'457'280;

struct Saved {
    std::string target;
    std::string bytes;
};

// Waits up to `limit` for the reader to see an owner change after `from`; polls every 20 ms.
bool wait_local_change(X11Clipboard& x, std::int64_t from, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (!x.pump())
            return false;
        if (x.local_changes() != from)
            return true;
        if (Clock::now() >= end)
            return false;
        pollfd p{x.fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kCopyPoll.count()));
    }
}

std::vector<Saved> save_clipboard(X11Clipboard& x) {
    std::vector<Saved> saved;
    auto targets = x.read_targets();
    if (!targets)
        return saved;
    for (const auto& t : *targets) {
        if (is_meta_target(t))
            continue;
        bool over = false;
        if (auto bytes = x.read_target(t, kSavedCap, over))
            saved.push_back({t, std::move(*bytes)});
        x.clear_hung(); // one target refused or slow does not lose the others
    }
    return saved;
}

void restore_clipboard(X11Clipboard& x, std::vector<Saved> saved) {
    if (!saved.empty()) {
        ClipboardOffer offer;
        for (auto& s : saved)
            offer.targets.push_back({std::move(s.target), std::move(s.bytes), ClipboardOffer::Form::Bytes});
        if (write_clipboard_offer(std::move(offer)))
            return;
    }
    // Nothing was saved (or the write failed): the clipboard is left without an owner, as it was.
    xcb_connection_t* c = x.connection();
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    if (r) {
        xcb_set_selection_owner(c, XCB_NONE, r->atom, XCB_CURRENT_TIME);
        xcb_flush(c);
        std::free(r);
    }
}

} // namespace

std::optional<std::string> copy_selection_through_clipboard() {
    X11Clipboard x(X11Clipboard::Counting::Local);
    if (!x.connect())
        return std::nullopt;
    auto io = connect_key_io();
    if (!io || !io->has_xtest())
        return std::nullopt;
    x.pump();
    const std::int64_t local_start = x.local_changes();
    const std::int64_t global_start = clipboard_change_count();
    std::vector<Saved> saved = save_clipboard(x);

    selection_copy_active().store(true);
    post_key_stroke(*io, kKeyC, kControlMask); // waits (at most 400 ms) for the user's modifiers first
    if (!wait_local_change(x, local_start, kCopyWait)) {
        selection_copy_active().store(false);
        return std::nullopt; // nothing was copied: the clipboard was not touched
    }
    const std::int64_t after_copy = x.local_changes();
    x.clear_hung();
    bool over = false;
    // A huge copy keeps its beginning, as a huge PRIMARY does: the panel shows only its first characters.
    std::optional<std::string> text = x.read_target("UTF8_STRING", kTextCap, over, true);
    x.clear_hung();
    bool empty_copy = false;
    if (auto targets = x.read_targets()) {
        for (const auto& t : *targets)
            if (t == kChromiumCustomData) {
                auto data = x.read_target(t, kTextCap, over);
                empty_copy = data && is_empty_selection_copy(*data);
            }
    }

    restore_clipboard(x, std::move(saved));
    wait_local_change(x, after_copy, kRestoreSeen);
    // The program-wide count moves once for each owner change this reader saw (the watcher counts them too).
    const std::int64_t restored = global_start + (x.local_changes() - local_start);
    restored_change_count().store(restored);
    // When the watcher counts, let it catch up before it looks again, so the restore is never recorded.
    const auto end = Clock::now() + kRestoreSeen;
    if (clipboard_change_count() != global_start || wait_clipboard_change(global_start, std::chrono::milliseconds(50)) != global_start)
        while (clipboard_change_count() < restored && Clock::now() < end)
            wait_clipboard_change(clipboard_change_count(), std::chrono::milliseconds(20));
    selection_copy_active().store(false);

    if (!text || empty_copy || is_blank(*text))
        return std::nullopt;
    return text;
}

} // namespace kr
