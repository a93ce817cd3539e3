// The overlay windows: one override-redirect window per display, made on first use and kept until the web
// engine ends at idle, revealed once every page has its image (native stand-ins show the frozen displays while
// the pages load), and the keyboard following the pointer across displays. On X11 the
// "key" overlay is the one holding the keyboard and pointer grab; other overlays still get the pointer
// (owner events), so a page on any display sees its own mouse.
#include "base/main_thread.h"
#include "base/tasks.h"
#include "image/encode.h"
#include "image/png_writer.h"
#include "lib/application.h"
#include "snip/frozen_views.h"
#include "snip/session.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"
#include "windows/panels.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <thread>

namespace kr {
namespace {

using namespace std::chrono_literals;

// The label ties a window to its display index: lookups, the hide by prefix and the walk in
// hand_over all depend on this form.
std::string overlay_label(std::size_t i) { return "snip-" + std::to_string(i); }

// Main thread. The grab moves to this overlay.
void take_keyboard(HostWindow& w) {
    // There is no GdkWindow until the widget is realized, and then there is nothing to grab with.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    if (!gdk)
        return;
    // The grab only brings keys to the window; the focus inside it decides that the web view
    // receives them.
    gtk_widget_grab_focus(GTK_WIDGET(w.web_view()));
    grab_seat(gdk);
}

// Lets go of pointer and keyboard together, whichever of this program's windows took them.
void release_keyboard() {
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_seat_ungrab(gdk_display_get_default_seat(display));
}

// Blocks the caller until the main thread has made the window or 3 seconds have passed. Asking for
// an overlay that exists succeeds and changes nothing, so it can be called at every capture.
Result<void> build_overlay_window(Application& app, std::size_t i) {
    auto made = post_to_main_and_wait(
        [&app, i]() -> Result<void> {
            const std::string label = overlay_label(i);
            // Looked up and created within one main-thread step, so two callers cannot both make a
            // window with this label.
            if (app.host().find(label))
                return {};
            WindowOptions o;
            o.label = label;
            o.url = "index.html?view=snip&i=" + std::to_string(i);
            o.title = "Corvane Capture";
            // Sized by the placement; a popup without a window manager cannot be resized by the user anyway.
            o.width = 1;
            o.height = 1;
            o.resizable = true;
            o.visible = false;
            o.focused = false;
            o.decorations = false;
            o.transparent = true;
            o.centered = false;
            o.file_drop = false;
            // The window manager neither places nor focuses such a window, which is why the
            // keyboard has to come by a grab.
            o.override_redirect = true;
            o.release_when_idle = true; // every capture makes the overlays it lacks
            HostWindow* w = app.host().create_window(o);
            if (!w)
                return fail(std::string("the overlay window could not be created"));
            app.platform().convert_to_panel(*w, PanelKind::Overlay);
            // Made ready ahead so that a reveal only maps it.
            gtk_widget_realize(GTK_WIDGET(w->gtk_window()));
            return {};
        },
        3s);
    // Two results are nested: the outer one fails when the main thread did not run the step in
    // time, the inner one when the window could not be made.
    if (!made)
        return fail(made.error());
    return *made;
}

} // namespace

// The functions keep references to the application and its platform, so both must outlive the
// shell. Those that need an answer from GTK wait for the main thread with a limit, and a timeout
// becomes an error or a plain no. Showing, hiding and handing over are only posted, so they take
// effect after the caller has gone on.
SnipShell real_snip_shell(Application& app) {
    SnipShell s;
    Platform& p = app.platform();
    s.monitors = []() -> Result<std::vector<MonitorInfo>> {
        auto list = post_to_main_and_wait([] { return list_monitors(); }, 5s);
        if (!list)
            return fail(list.error());
        return *list;
    };
    s.permission_status = [&p] { return p.permission_status(); };
    s.request_screen_access = [&p](const std::string& id) { p.request_screen_access(id); };
    s.capture_rect = [&p](Rect r) { return p.capture_rect(r); };
    // PNG: a screen is a tenth of its BMP or less, which the page receives and decodes several times faster.
    // Screen grabs are opaque, so it goes without alpha.
    s.encode_frozen = [](const BgraImage& image) {
        std::optional<std::vector<std::uint8_t>> png;
        // The encoder gets a bare pointer, so a buffer shorter than four bytes a pixel must not
        // reach it: 1920 x 1080 needs 8,294,400 bytes. The cast comes first so that the product is
        // computed as size_t.
        if (image.bytes.size() >= std::size_t(image.width) * image.height * 4)
            png = png_writer::encode(image.bytes.data(), image.width, image.height, 0, png_writer::Alpha::Drop);
        // A short buffer or a failed PNG still gives the page an image, as BMP.
        return png ? std::move(*png) : encode_bmp(image);
    };
    s.encode_png = [](const BgraImage& image) {
        return encode_png_rgba(std::span<const std::uint8_t>(image.bytes), image.width, image.height);
    };
    s.list_windows = [&p] { return p.list_on_screen_windows(); };
    s.capture_window = [&p](std::uint32_t id, bool shadow) { return p.capture_window(id, shadow); };
    s.cursor = [&app] { return cursor_location(app); };
    s.composited = [] {
        auto on = post_to_main_and_wait([] {
            GdkScreen* screen = gdk_screen_get_default();
            return screen && gdk_screen_is_composited(screen); // an owner of _NET_WM_CM_S<n>
        }, 2s);
        // No answer in time counts as not composited.
        return on && *on;
    };
    s.capabilities = [&p] { return p.platform_capabilities(); };
    s.build_overlay = [&app](std::size_t i) { return build_overlay_window(app, i); };
    s.place_overlay = [&app](std::size_t i, Rect rect, const MonitorInfo& m) {
        auto w = post_to_main_and_wait([&app, i] { return app.host().find(overlay_label(i)); }, 2s);
        if (!w || !*w)
            return;
        if (app.platform().set_window_frame(**w, rect))
            return;
        // Fallback when the platform could not set the frame: GTK moves the window to the
        // monitor's own origin and size. The window is looked up again because it may be gone by
        // the time this runs.
        post_to_main([&app, i, m] {
            if (HostWindow* win = app.host().find(overlay_label(i))) {
                gtk_window_move(win->gtk_window(), m.x, m.y);
                gtk_window_resize(win->gtk_window(), int(m.width), int(m.height));
            }
        });
    };
    s.overlay_exists = [&app](std::size_t i) {
        auto w = post_to_main_and_wait([&app, i] { return app.host().find(overlay_label(i)) != nullptr; }, 2s);
        return w && *w;
    };
    s.show_overlay = [&app](std::size_t i, bool make_key) {
        post_to_main([&app, i, make_key] {
            // A step queued before the session ended (the pointer follower) must not bring an overlay back
            // and take the keyboard with no session behind it.
            if (!app.states().snip.session.with([](const SessionSlot& s) { return s.current && s.current->shown; }))
                return;
            HostWindow* w = app.host().find(overlay_label(i));
            if (!w)
                return;
            // Showing a window that is already visible does nothing, so the raise below is what
            // matters when the follower calls this for a revealed overlay.
            gtk_widget_show(GTK_WIDGET(w->gtk_window()));
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window())))
                gdk_window_raise(gdk);
            // Revealed under the stand-ins, which go once the page has drawn (hand_over).
            raise_frozen_views();
            // Comes after the show because X refuses a grab on a window that is not viewable.
            if (make_key)
                take_keyboard(*w);
        });
    };
    s.hide_overlays = [&app] {
        post_to_main([&app] {
            release_keyboard();
            drop_frozen_views();
            // Goes by label and not by the current displays, so overlays left from a session with
            // more monitors are hidden too. They are kept for the next capture.
            for (const auto& label : app.host().labels())
                if (label.size() >= 5 && label.starts_with("snip-"))
                    if (HostWindow* w = app.host().find(label))
                        gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
        });
    };
    s.overlay_loaded = [&app](std::size_t i) {
        auto loaded = post_to_main_and_wait(
            [&app, i] {
                HostWindow* w = app.host().find(overlay_label(i));
                return w && app.host().page_loaded(*w);
            },
            2s);
        return loaded && *loaded;
    };
    // The weak pointer tells both the posted step and the later Escape callback whether the snip
    // state still exists, since either can run after the caller has stopped waiting.
    s.show_frozen = [&app, alive = std::weak_ptr<int>(app.states().snip.alive)](
                        std::uint64_t generation, std::shared_ptr<const std::vector<SnipDisplay>> displays,
                        std::vector<std::optional<Rect>> initials, Point cursor) {
        auto shown = post_to_main_and_wait(
            [&app, alive, generation, displays, initials = std::move(initials), cursor] {
                // Tested before the application is touched, because the reference may no longer be
                // valid once this has expired.
                if (alive.expired())
                    return;
                // Ended before this step ran: its end has already hidden everything.
                if (app.states().snip.session.with([](const SessionSlot& s) { return s.generation; }) != generation)
                    return;
                std::vector<FrozenDisplay> looks;
                // The image pointers lead into displays, which the step holds by shared pointer,
                // so they stay valid even if the caller's wait times out. A display without an
                // entry in initials gets no first selection.
                for (std::size_t i = 0; i < displays->size(); ++i)
                    looks.push_back({(*displays)[i].rect, &(*displays)[i].image,
                                     i < initials.size() ? initials[i] : std::nullopt});
                show_frozen_views(looks, cursor, [&app, alive] {
                    if (!alive.expired())
                        end_snip_session(app);
                });
            },
            5s);
        return shown.has_value();
    };
    s.hand_over = [&app] {
        post_to_main([&app] {
            if (!frozen_views_shown())
                return;
            std::vector<std::pair<std::size_t, HostWindow*>> pages;
            // Overlay indexes run from 0 without gaps, so the first missing label ends the walk.
            for (std::size_t i = 0;; ++i) {
                HostWindow* w = app.host().find(overlay_label(i));
                if (!w)
                    break;
                if (gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())))
                    pages.emplace_back(i, w);
            }
            drop_frozen_views_after(app.host(), pages);
        });
    };
    s.emit = [&app](std::optional<std::string> label, std::string name, std::string payload) {
        if (label)
            app.events().emit_to(*label, name, std::move(payload));
        else
            app.events().emit_all(name, std::move(payload));
    };
    return s;
}

// Runs once for each session: later calls, and calls with the seq of an earlier session, return
// without effect.
void reveal_overlays(Application& app, std::uint64_t seq) {
    SnipState& st = app.states().snip;
    struct Shown {
        Rect rect;
        bool ready;
    };
    std::vector<Shown> displays;
    bool go = st.session.with([&](SessionSlot& s) {
        // Tested and set within one access to the slot, so when the last ready page and the load
        // check arrive together only one of them goes on.
        if (!s.current || s.current->seq != seq || s.current->shown)
            return false;
        // Must be set before an overlay is shown, because show_overlay drops its step while this
        // is false.
        s.current->shown = true;
        // Copied out so that the shell is called outside the slot: those calls can wait for the
        // main thread, whose own steps enter the same slot. The shorter of the two lists bounds
        // the loop.
        for (std::size_t i = 0; i < std::min(s.current->displays.size(), s.current->ready.size()); ++i)
            displays.push_back({s.current->displays[i].rect, s.current->ready[i] == 1});
        return true;
    });
    if (!go)
        return;
    SnipShell& shell = *st.shell;
    Point cursor = shell.cursor();
    std::optional<std::size_t> key;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (!displays[i].ready || !shell.overlay_exists(i))
            continue;
        // The first ready display under the pointer is held back. With displays starting at x = 0
        // and 960 and the pointer at x = 1500, overlay 0 is shown at once and overlay 1 becomes
        // the key. If no ready display is under it, no overlay takes the grab here.
        if (!key && rect_contains(displays[i].rect, cursor.x, cursor.y)) {
            key = i;
            continue;
        }
        shell.show_overlay(i, false);
    }
    // The key overlay last, so the grab ends up with it.
    if (key) {
        // Recorded before the show, so the follower finds this display already focused and does
        // not grab again. The seq is compared once more because the session may have ended
        // meanwhile.
        st.session.with([&](SessionSlot& s) {
            if (s.current && s.current->seq == seq)
                s.current->focused = *key;
        });
        shell.show_overlay(*key, true);
    }
    // Optional in a shell. It comes after the shows, since it collects the overlays that are
    // mapped by then.
    if (shell.hand_over)
        shell.hand_over();
    auto monitors = shell.monitors();
    // With a single display the keyboard has nowhere to go, so no thread is started. The pass is
    // entered before the thread exists and moves into it; an empty pass means no following.
    if (monitors && monitors->size() >= 2)
        kr::tasks::detach_thread([&app, seq, pass = app.lifeline().enter()] {
            if (pass)
                follow_cursor_focus(app, seq, pass);
        });
}

// The deadline for pages that never report ready. It blocks its thread for the limit, and returns
// early when the application ends.
void overlay_load_check(Application& app, std::uint64_t seq, const Lifeline::Pass& pass,
                        std::chrono::milliseconds limit) {
    SnipState& st = app.states().snip;
    if (pass.wait_for_end(limit))
        return;
    enum class Next { Stop, Reveal, Fail };
    Next next = st.session.with([&](SessionSlot& s) {
        if (!s.current || s.current->seq != seq || s.current->shown)
            return Next::Stop;
        // One ready page is enough: flags 1, 0 reveal the first display and leave the second out,
        // while 0, 0 fails the capture.
        for (auto r : s.current->ready)
            if (r == 1)
                return Next::Reveal;
        return Next::Fail;
    });
    if (next == Next::Reveal)
        return reveal_overlays(app, seq);
    if (next == Next::Fail) {
        // Ended before the message is shown, so the panel does not come up while the session still
        // holds the screen and keyboard.
        end_snip_session(app);
        app.action_targets().show_lookup_panel(app, LookupFailure{1, "", "captureFailed", "capture"});
    }
}

// Polls until the application ends or the slot no longer holds this seq, so a follower never acts
// on a later session.
void follow_cursor_focus(Application& app, std::uint64_t seq, const Lifeline::Pass& pass) {
    SnipState& st = app.states().snip;
    for (;;) {
        // Both the pause between looks, about 25 a second, and the way out at shutdown.
        if (pass.wait_for_end(40ms))
            return;
        struct Copy {
            std::vector<Rect> rects;
            std::vector<std::uint8_t> ready;
            std::optional<std::size_t> focused;
            bool locked = false;
        };
        // An empty result means the session is over and ends the thread. A locked copy carries no
        // rectangles, so the lock has to be tested before the rest is used.
        auto copy = st.session.with([&](SessionSlot& s) -> std::optional<Copy> {
            if (!s.current || s.current->seq != seq)
                return std::nullopt;
            Copy c;
            c.locked = s.current->focus_locked;
            if (c.locked)
                return c;
            for (const auto& d : s.current->displays)
                c.rects.push_back(d.rect);
            c.ready = s.current->ready;
            c.focused = s.current->focused;
            return c;
        });
        if (!copy)
            return;
        // Goes on polling and does not return, so following resumes if the lock is lifted.
        if (copy->locked)
            continue;
        Point cursor = st.shell->cursor();
        std::optional<std::size_t> under;
        for (std::size_t i = 0; i < copy->rects.size(); ++i)
            if (rect_contains(copy->rects[i], cursor.x, cursor.y)) {
                under = i;
                break;
            }
        // The keyboard stays where it is between displays, over a page that is not ready, or on
        // the display that already has it. With ready flags 1, 0 a pointer on the second display
        // changes nothing until its page reports.
        if (!under || *under >= copy->ready.size() || copy->ready[*under] != 1 || copy->focused == under)
            continue;
        // Stored before the show, so the next look 40 ms later does not ask for the same grab
        // again. If the session ended since the copy, nothing is written, and show_overlay makes
        // its own check when its step runs.
        st.session.with([&](SessionSlot& s) {
            if (s.current && s.current->seq == seq)
                s.current->focused = *under;
        });
        if (st.shell->overlay_exists(*under))
            st.shell->show_overlay(*under, true);
    }
}

} // namespace kr
