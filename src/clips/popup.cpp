/*
 * Shows, places and hides the clip window and registers the commands its page calls. Showing and
 * hiding go through the main thread, while the mode flags are atomics that the commands and worker
 * threads change directly. A show that has to wait for the page is marked as pending, and either
 * clips_ready or the timed fallback takes that mark and opens the window. Commands that act on a
 * clip load it by id first, answer "gone" when it is missing, and hide the window only once they
 * know they can go on.
 */
#include "clips/popup.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "clips/clips.h"
#include "image/decode.h"
#include "lib/application.h"
#include "lib/args.h"
#include "settings/state.h"

#include <algorithm>
#include <thread>

namespace kr {
namespace {

// Wall clock time, which can be set back while the program runs; blur_hide_ignored allows for
// that.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True for an empty string too. The range from \t to \r takes in \n, \v and \f; bytes of non-ASCII
// characters count as content, so a no-break space is not blank.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A clip id argument: "gone" is answered by the caller when the clip is missing.
Result<std::int64_t> clip_id(Invoke& inv) { return Args(inv).required<std::int64_t>("id"); }

} // namespace

// Works in logical units: the monitor's rectangle is divided by its scale, while the cursor and
// the window size are used as they come. A monitor at x 3840, 3840 wide, with scale 2 spans 1920
// to 3840 here. Without a monitor there is nothing to clamp to, so a fixed point is given.
Point place_near_cursor(const CursorAndMonitor& at, double w, double h, double dx, double dy) {
    if (!at.monitor)
        return {200, 200};
    const MonitorInfo& m = *at.monitor;
    const double scale = m.scale > 0 ? m.scale : 1;
    const double left = m.x / scale;
    const double right = left + m.width / scale;
    const double bottom = m.y / scale + m.height / scale;
    // The left limit is applied first, then the right one. With right at 1920, w 400 and the
    // cursor plus dx at 1800, x becomes 1520 less the margin.
    double x = std::max(at.x + dx, left + kPopupMargin);
    x = std::min(x, right - w - kPopupMargin);
    if (right - w - kPopupMargin < left + kPopupMargin)
        x = left + kPopupMargin; // narrower than the window: keep its left edge on the monitor
    double y = at.y + dy;
    // No room below: the window goes above the cursor. With bottom 1080, at.y 1000, h 400 and dy
    // 10, the lower edge would be at 1410, so y becomes 594 and the window ends at 994. A window
    // that exactly touches the bottom stays below.
    if (bottom < at.y + dy + h)
        y = at.y - h - dy + 4;
    return {x, y};
}

Point popup_near_cursor(Application& app, double w, double h, double dx, double dy) {
    return place_near_cursor(cursor_and_monitor(app), w, h, dx, dy);
}

// A negative age, after the clock was set back, counts as 0 and so as just shown.
bool blur_hide_ignored(std::int64_t now, std::int64_t shown_at) {
    return std::max<std::int64_t>(0, now - shown_at) < kBlurGraceMs;
}

// Returns before the window is up: the work is posted, and does nothing if the window doesn't
// exist.
void show_clips_window(Application& app) {
    post_to_main([&app] {
        HostWindow* w = app.host().find("clips");
        if (!w)
            return;
        ModeFlags& f = app.action_targets().flags;
        f.clip_visible.store(true);
        // Stamped before the window is shown, so a blur caused by the showing itself falls within
        // the grace time.
        f.clip_shown_at.store(now_ms());
        app.events().emit_to("clips", "clips:show", std::string("null"));
        // The cursor is read now, when the window is about to open, not when the show was asked
        // for. The exchange below takes the press value and leaves 0, so one press serves one
        // show.
        const Point at = popup_near_cursor(app, kPopupWidth, kPopupHeight, kPopupDx, kPopupDy);
        // A failure leaves visible on: the next press hides.
        (void)app.platform().show_focused_window_at(*w, at, f.clip_show_press.exchange(0));
    });
}

void hide_clips_window(Application& app) {
    // Cleared at once on the calling thread, ahead of the posted hide, so a reader of the flag
    // doesn't see a window that is already on its way out.
    app.action_targets().flags.clip_visible.store(false);
    post_to_main([&app] {
        if (HostWindow* w = app.host().find("clips"))
            app.platform().hide_window_or_panel(*w);
        app.events().emit_to("clips", "clips:hidden", std::string("null"));
    });
}

void set_clips_paused(Application& app, bool on) {
    // The flag changes first, so the tray rebuild and a page that reloads on the event find the
    // new state.
    set_clips_paused_flag(app, on);
    app.rebuild_tray();
    app.events().emit_to("clips", "clips:changed", std::string("null"));
}

// Blocks its thread for the whole wait, then shows the window if the page has not reported ready
// by then.
void clips_show_fallback(Application& app) {
    std::this_thread::sleep_for(kShowFallback);
    ActionTargets& t = app.action_targets();
    // The exchange lets one side win: if clips_ready took the pending mark during the sleep, this
    // finds false and the window is not shown twice.
    if (t.flags.clip_show_pending.exchange(false))
        t.show_clips_window(app);
}

// Expects the clip to be on the clipboard and the hide to be requested already. Answers "pasted"
// only when the platform reports success; otherwise the user still has the clip and can paste by
// hand.
std::string paste_after_delay(Application& app) {
    if (!read_clip_cfg(app).paste_back)
        return "copied";
    // The hide is only posted, so the pause gives the window time to go and the focus time to
    // return before a key is sent.
    std::this_thread::sleep_for(kPasteDelay);
    return app.platform().simulate_paste() ? "pasted" : "copied";
}

// Fills the action table first, then adds the commands one by one. The first refused command ends
// the registration with its error, and those added before it stay. The handlers hold app by
// reference, so it has to outlive the registry.
Result<void> register_popup_commands(Application& app) {
    ActionTargets& t = app.action_targets();
    t.show_clips_window = [](Application& a) { show_clips_window(a); };
    t.hide_clips_window = [](Application& a) { hide_clips_window(a); };
    t.clips_show_fallback = [](Application& a) { clips_show_fallback(a); };

    CommandRegistry& reg = app.commands();
    if (auto r = reg.add({"clips_enable", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             auto on = Args(inv).required<bool>("on");
                             if (!on) return inv.responder.reject_message(on.error());
                             // Copy, change, persist and swap under the settings writer lock.
                             if (!app.settings() ||
                                 !app.settings()->update([on = *on](Settings& s) { s.clip.enabled = on; }))
                                 return inv.responder.reject_message("save");
                             // Reached only after the settings were saved; a failed save leaves
                             // the tray and the watcher as they were.
                             app.rebuild_tray();
                             wake_clip_watcher();
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_pause", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             auto on = Args(inv).required<bool>("on");
                             if (!on) return inv.responder.reject_message(on.error());
                             set_clips_paused(app, *on);
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_hide", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             // An absent argument counts as false, an explicit hide, which the
                             // grace time doesn't hold back.
                             auto blur = Args(inv).optional<bool>("blur");
                             if (!blur) return inv.responder.reject_message(blur.error());
                             const bool by_blur = blur->value_or(false);
                             // A blur inside the grace time is dropped but still resolved, so the
                             // page sees no error.
                             if (!by_blur || !blur_hide_ignored(now_ms(), app.action_targets().flags.clip_shown_at))
                                 hide_clips_window(app);
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_ready", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             ModeFlags& f = app.action_targets().flags;
                             // Ready is set before the pending mark is taken, so a show requested
                             // after this point can see that the page is there.
                             f.clip_ready.store(true);
                             if (f.clip_show_pending.exchange(false))
                                 app.action_targets().show_clips_window(app);
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    // An image clip can be tens of megabytes: it is read (and for recognition, decoded) on a thread of its own,
    // which answers the page.
    if (auto r = reg.add({"clips_to_screen", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             auto id = clip_id(inv);
                             if (!id) return inv.responder.reject_message(id.error());
                             // Shared because either the thread or the "busy" branch below may
                             // have to answer. The thread answers if it starts, the branch if it
                             // doesn't; inv.responder is moved from and must not be used after
                             // this.
                             auto responder = std::make_shared<Responder>(std::move(inv.responder));
                             bool started = kr::tasks::detach_thread([&app, id = *id, responder] {
                                 auto clip = get_clip(app, id);
                                 if (!clip) return responder->reject_message("gone");
                                 // The page gets its answer before the pin is made, so the result
                                 // of pinning does not reach it.
                                 hide_clips_window(app);
                                 responder->resolve_null();
                                 ActionTargets& targets = app.action_targets();
                                 // An image clip without its bytes falls through to a text card.
                                 if (clip->kind == "image" && clip->png) {
                                     (void)targets.pin_image(
                                         app, std::vector<std::uint8_t>(clip->png->begin(), clip->png->end()),
                                         std::nullopt);
                                     return;
                                 }
                                 // HTML goes along only for clips of kind "text"; others give
                                 // their plain text, or an empty card when they have none.
                                 targets.pin_text_card(app, clip->text.value_or(""),
                                                       clip->kind == "text" ? clip->html : std::nullopt);
                             });
                             if (!started) responder->reject_message("busy");
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_ocr", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             auto id = clip_id(inv);
                             if (!id) return inv.responder.reject_message(id.error());
                             auto translate = Args(inv).required<bool>("translate");
                             if (!translate) return inv.responder.reject_message(translate.error());
                             // Taken before the thread starts, since reading a large clip takes
                             // time and the cursor may have moved by then. Size 1 by 1 with no
                             // offset keeps the point at the cursor, apart from the clamping at
                             // the edges.
                             const Point anchor = popup_near_cursor(app, 1, 1, 0, 0);
                             auto responder = std::make_shared<Responder>(std::move(inv.responder));
                             // The flag is turned round: translate false means ocr true. The id
                             // and the anchor are copied, as the invocation is gone while the
                             // thread runs.
                             bool started = kr::tasks::detach_thread([&app, id = *id, ocr = !*translate, anchor, responder] {
                                 auto clip = get_clip(app, id);
                                 if (!clip) return responder->reject_message("gone");
                                 if (clip->kind != "image" || !clip->png) return responder->reject_message("text");
                                 OcrHandOff hand;
                                 hand.png.assign(clip->png->begin(), clip->png->end());
                                 // Frees the clip's own image bytes now that hand has a copy, so
                                 // two copies are not held during what follows.
                                 clip.reset();
                                 // An unreadable size doesn't stop the hand-off; width and height
                                 // then keep their initial values.
                                 if (auto size = decode_image_size(hand.png)) {
                                     hand.width = size->width;
                                     hand.height = size->height;
                                 }
                                 hand.x = anchor.x;
                                 hand.y = anchor.y;
                                 hand.w = 1;
                                 hand.h = 1;
                                 hand.ocr = ocr;
                                 hide_clips_window(app);
                                 responder->resolve_null();
                                 app.action_targets().show_ocr_result(app, std::move(hand));
                             });
                             if (!started) responder->reject_message("busy");
                         });
        !r)
        return r;
    if (auto r = reg.add({"clips_lookup", CommandKind::Sync, Owner::Pins},
                         [&app](Invoke&& inv) {
                             auto id = clip_id(inv);
                             if (!id) return inv.responder.reject_message(id.error());
                             auto clip = get_clip(app, *id);
                             if (!clip) return inv.responder.reject_message("gone");
                             // Checked before the hide, so the window stays open when there is
                             // nothing to look up.
                             if (!clip->text || blank(*clip->text)) return inv.responder.reject_message("empty");
                             hide_clips_window(app);
                             app.action_targets().show_lookup_panel(
                                 app, LookupFailure{.action = 0, .text = *clip->text, .error = "", .source = "clip"});
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    // The only command here registered as Async, as paste_after_delay sleeps before it answers.
    if (auto r = reg.add({"clips_paste", CommandKind::Async, Owner::Pins},
                         [&app](Invoke&& inv) {
                             auto id = clip_id(inv);
                             if (!id) return inv.responder.reject_message(id.error());
                             auto plain = Args(inv).required<bool>("plain");
                             if (!plain) return inv.responder.reject_message(plain.error());
                             auto clip = get_clip(app, *id);
                             if (!clip) return inv.responder.reject_message("gone");
                             // The write comes before the touch and the hide: if it fails, the
                             // clip is not touched and the window stays open to show the error.
                             if (auto w = app.platform().write_clip_to_pasteboard(*clip, *plain); !w)
                                 return inv.responder.reject_message(w.error().debug_text());
                             touch_clip(app, *id);
                             // Must come before the paste, or the key could go to the clip window
                             // instead of the one the user came from.
                             hide_clips_window(app);
                             inv.responder.resolve(Json(paste_after_delay(app)));
                         });
        !r)
        return r;
    return reg.add({"clips_copy", CommandKind::Sync, Owner::Pins}, [&app](Invoke&& inv) {
        auto id = clip_id(inv);
        if (!id) return inv.responder.reject_message(id.error());
        auto clip = get_clip(app, *id);
        if (!clip) return inv.responder.reject_message("gone");
        // Passing false for plain offers the clip in its recorded forms, with no choice for the
        // page. No key is sent afterwards, so this answers without a delay.
        if (auto w = app.platform().write_clip_to_pasteboard(*clip, false); !w)
            return inv.responder.reject_message(w.error().debug_text());
        touch_clip(app, *id);
        hide_clips_window(app);
        inv.responder.resolve_null();
    });
}

} // namespace kr
