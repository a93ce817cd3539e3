/*
 * Answers the capture overlays' commands and carries a finished selection on to recognition. The
 * overlays share one session slot, used under its lock, and a session number sent with a call is
 * compared with the open session's before the slot is changed. Overlays report ready one by one
 * and are revealed once the whole set is. A finished selection takes the session out of the slot,
 * closes the windows and gives one display's image to a worker thread, which crops it, encodes it
 * as PNG and hands it over.
 */
#include "snip/commands.h"

#include "base/tasks.h"
#include "lib/application.h"
#include "lib/args.h"
#include "shortcuts/shortcuts.h"
#include "snip/record_region.h"
#include "snip/session.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"
#include "snip/window_shots.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kr {
namespace {

CommandSpec capture_sync(std::string_view name) { return {name, CommandKind::Sync, Owner::Capture}; }

// A float to a pixel count: truncated toward zero, NaN and negatives 0, the top at the 32-bit limit.
std::uint32_t to_pixels(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, ends here
    // too.
    if (!(v > 0))
        return 0;
    // Converting a double outside the target's range is undefined behaviour, so the limit must be
    // applied before the cast.
    if (v >= 4294967295.0)
        return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

// Owns its display, image included, because the session it came from is gone by the time the
// worker runs. The rectangle is in points, relative to that display.
struct RecognitionJob {
    SnipDisplay display;
    double x, y, w, h;
    bool ocr;
};

void recognize_selection(Application& app, RecognitionJob job) {
    const BgraImage& img = job.display.image;
    if (std::size_t(img.width) * img.height * 4 > img.bytes.size())
        return; // live mode without a grab, or a short image
    // The result lies inside the image, which together with the size check above keeps the row
    // copies below within img.bytes.
    auto px = selection_pixels(img.width, img.height, job.display.rect.w, job.x, job.y, job.w, job.h);
    if (!px)
        return;
    // Alpha set to 255: premultiplied and straight colours are then the same.
    BgraImage crop;
    crop.width = px->w;
    crop.height = px->h;
    crop.bytes.resize(std::size_t(px->w) * px->h * 4);
    for (std::uint32_t row = 0; row < px->h; ++row) {
        // Rows are packed without padding, four bytes a pixel. The widening to size_t comes before
        // the multiplication, so a large image can't overflow 32 bits.
        const std::uint8_t* src = img.bytes.data() + (std::size_t(px->y + row) * img.width + px->x) * 4;
        std::uint8_t* dst = crop.bytes.data() + std::size_t(row) * px->w * 4;
        for (std::uint32_t col = 0; col < px->w; ++col) {
            dst[col * 4 + 0] = src[col * 4 + 0];
            dst[col * 4 + 1] = src[col * 4 + 1];
            dst[col * 4 + 2] = src[col * 4 + 2];
            dst[col * 4 + 3] = 255;
        }
    }
    auto png = app.states().snip.shell->encode_png(crop);
    if (!png)
        return;
    // The hand-off carries both measures: the crop's size in pixels, and its place in global
    // points, which is the display's corner plus the selection's.
    const Rect d = job.display.rect;
    app.action_targets().show_ocr_result(
        app, OcrHandOff{std::move(*png), px->w, px->h, d.x + job.x, d.y + job.y, job.w, job.h, job.ocr});
}

void finish_selection(Application& app, std::size_t i, std::uint64_t seq, double x, double y, double w, double h) {
    SnipState& st = app.states().snip;
    // Taking the session out under the lock makes finishing a one-time act: a second call with the
    // same number finds the slot empty and returns. The windows are closed after the lock is
    // released.
    auto session = st.session.with([&](SessionSlot& s) -> std::optional<SnipSession> {
        if (!s.current || s.current->seq != seq)
            return std::nullopt;
        return std::exchange(s.current, std::nullopt);
    });
    if (!session)
        return;
    close_session_windows(app);
    app.action_targets().flags.snip_active = false;
    sync_escape_hotkey(app);
    // Checked after the clean-up, so a bad index or a tiny selection still ends the session and
    // closes its windows; it just starts no recognition. The negated size test below refuses NaN
    // as well.
    if (i >= session->displays.size())
        return;
    if (!(w >= 3 && h >= 3))
        return;
    bool ocr = i < session->payloads.size() && session->payloads[i].purpose == SnipPurpose::Ocr;
    RecognitionJob job{std::move(session->displays[i]), x, y, w, h, ocr};
    // Releases what is left of the session, such as the other displays' images, before the
    // recognition starts.
    session.reset();
    // The pass is requested here, before the thread exists, and stays with the job until the
    // lambda is destroyed. Without one the worker leaves `app` alone, which it holds just by
    // reference.
    kr::tasks::detach_thread([&app, job = std::move(job), pass = app.lifeline().enter()]() mutable {
        if (pass)
            recognize_selection(app, std::move(job));
    });
}

// Sets the overlay's flag and, under the same lock, looks whether any is still unset. With two
// overlays the first call leaves {1, 0} and does nothing more; the second makes {1, 1} and reveals
// them, after the lock is released. An index out of range sets no flag.
void mark_overlay_ready(Application& app, std::size_t i, std::uint64_t seq) {
    bool all = app.states().snip.session.with([&](SessionSlot& s) {
        if (!s.current || s.current->seq != seq)
            return false;
        if (i < s.current->ready.size())
            s.current->ready[i] = 1;
        for (auto r : s.current->ready)
            if (r != 1)
                return false;
        return true;
    });
    if (all)
        reveal_overlays(app, seq);
}

// Takes no session number: the overlay gets the payload of whichever session is open, or null when
// there is none or it has no such index. The text is written under the lock and sent after it.
void snip_current(Application& app, Invoke&& inv) {
    auto i = Args(inv).required<std::uint64_t>("i");
    if (!i)
        return inv.responder.reject_message(i.error());
    auto text = app.states().snip.session.with([&](const SessionSlot& s) -> std::optional<std::string> {
        if (!s.current || *i >= s.current->payloads.size())
            return std::nullopt;
        return write_snip_payload(s.current->payloads[*i]);
    });
    if (!text)
        return inv.responder.resolve_null();
    inv.responder.resolve_text(std::move(*text));
}

} // namespace

// `i` is read first, so when both are missing the error is about `i`.
Result<OverlayRef> read_overlay_ref(const Args& args) {
    auto i = args.required<std::uint64_t>("i");
    if (!i)
        return fail(i.error());
    auto seq = args.required<std::uint64_t>("seq");
    if (!seq)
        return fail(seq.error());
    return OverlayRef{*i, *seq};
}

namespace {

void snip_ready(Application& app, Invoke&& inv) {
    Args args(inv);
    auto ref = read_overlay_ref(args);
    if (!ref)
        return inv.responder.reject_message(ref.error());
    const std::uint64_t i = ref->i, seq = ref->seq;
    // Read for their types only.
    if (auto width = args.optional<std::uint32_t>("width"); !width)
        return inv.responder.reject_message(width.error());
    if (auto note = args.optional<std::string>("note"); !note)
        return inv.responder.reject_message(note.error());
    // Reached only when the arguments were readable; a rejected call leaves the overlay's flag
    // unset.
    mark_overlay_ready(app, i, seq);
    inv.responder.resolve_null();
}

void snip_cancel(Application& app, Invoke&& inv) {
    end_snip_session(app);
    inv.responder.resolve_null();
}

void snip_done(Application& app, Invoke&& inv) {
    Args args(inv);
    auto ref = read_overlay_ref(args);
    if (!ref)
        return inv.responder.reject_message(ref.error());
    const std::uint64_t i = ref->i, seq = ref->seq;
    double box[4];
    const char* keys[4] = {"x", "y", "w", "h"};
    // The four numbers are read before anything is finished, so a bad one rejects the call with
    // the session still open.
    for (int k = 0; k < 4; ++k) {
        auto v = args.required<double>(keys[k]);
        if (!v)
            return inv.responder.reject_message(v.error());
        box[k] = *v;
    }
    // Reports nothing back, so the reply is null whether or not the number matched a session. The
    // recognition's outcome goes through the action targets.
    finish_selection(app, i, seq, box[0], box[1], box[2], box[3]);
    inv.responder.resolve_null();
}

void snip_pick(Application& app, Invoke&& inv) {
    Args args(inv);
    auto seq = args.required<std::uint64_t>("seq");
    if (!seq)
        return inv.responder.reject_message(seq.error());
    auto id = args.required<std::uint32_t>("id");
    if (!id)
        return inv.responder.reject_message(id.error());
    auto picks = app.states().snip.session.with([&](SessionSlot& s) -> std::optional<std::vector<std::uint32_t>> {
        if (!s.current || s.current->seq != *seq)
            return std::nullopt;
        auto& p = s.current->picks;
        // Toggles the window: picks 5, 9, 5 leave [9]. The list keeps the order of picking, and
        // its copy is taken under the lock.
        if (auto it = std::find(p.begin(), p.end(), *id); it != p.end())
            p.erase(it);
        else
            p.push_back(*id);
        return p;
    });
    // A call for another session gets an empty list and sends no event.
    if (!picks)
        return inv.responder.resolve(Json::array());
    Json ids = *picks;
    app.states().snip.shell->emit(std::nullopt, "snip:picked", Json{{"ids", ids}, {"seq", *seq}}.dump());
    inv.responder.resolve(ids);
}

void snip_focus(Application& app, Invoke&& inv) {
    Args args(inv);
    auto ref = read_overlay_ref(args);
    if (!ref)
        return inv.responder.reject_message(ref.error());
    const std::uint64_t i = ref->i, seq = ref->seq;
    SnipState& st = app.states().snip;
    st.session.with([&](SessionSlot& s) {
        if (s.current && s.current->seq == seq) {
            s.current->focused = i;
            s.current->focus_locked = true;
        }
    });
    if (st.shell->overlay_exists(i))
        st.shell->show_overlay(i, true);
    st.shell->emit(std::nullopt, "snip:focus", Json{{"i", i}, {"seq", seq}}.dump());
    inv.responder.resolve_null();
}

} // namespace

std::optional<PixelRect> selection_pixels(std::uint32_t width, std::uint32_t height, double points_wide, double x,
                                          double y, double w, double h) {
    if (width == 0 || height == 0)
        return std::nullopt;
    // Pixels per point, taken from the width and used for both axes. An image 3840 wide on a
    // display of 1920 points gives 2, so x = 10 and w = 300 become 20 and 600.
    const double s = width / points_wide;
    PixelRect r;
    // At most the last column, so `width - r.x` below is at least 1 and can't wrap. With width 100
    // and scale 2, x = 45 and w = 10 give 90 and 20, and the 20 is cut to 10. The zero check above
    // keeps `width - 1` from wrapping.
    r.x = std::min(to_pixels(x * s), width - 1);
    r.y = std::min(to_pixels(y * s), height - 1);
    r.w = to_pixels(w * s);
    r.w = r.w == 0 ? 1 : std::min(r.w, width - r.x);
    r.h = to_pixels(h * s);
    r.h = r.h == 0 ? 1 : std::min(r.h, height - r.y);
    return r;
}

// Installs the snip state before adding commands. The first failure is returned at once, and
// commands added before it are not taken back.
Result<void> register_snip_commands(Application& app) {
    install_snip(app);
    using Fn = void (*)(Application&, Invoke&&);
    const std::pair<std::string_view, Fn> table[] = {
        {"snip_current", snip_current}, {"snip_ready", snip_ready}, {"snip_cancel", snip_cancel},
        {"snip_done", snip_done},       {"snip_pick", snip_pick},   {"snip_focus", snip_focus},
    };
    for (auto [name, fn] : table)
        if (auto r = app.commands().add(capture_sync(name), [&app, fn](Invoke&& inv) { fn(app, std::move(inv)); });
            !r)
            return r;
    if (auto r = register_record_region_commands(app); !r)
        return r;
    return register_window_shot_commands(app);
}

} // namespace kr
