/*
 * Fills a record of callbacks through which a capture session on its own thread reaches the
 * screen, the pointer and its side window. Most of them hold a reference to the application, so
 * the record must not be called once that is gone. Showing the window and checking the overlays
 * wait for the main thread for a limited time, while hiding is posted without waiting.
 */
#include "long/long_shell.h"

#include "base/main_thread.h"
#include "lib/application.h"
#include "long/session.h"
#include "windows/panels.h"
#include "windows/pointer.h"

#include <gtk/gtk.h>

#include <thread>

namespace kr {
namespace {

// Bounds each wait, so a stuck main loop delays the session thread but can't hold it for good.
constexpr auto kMainWait = std::chrono::seconds(3);

// The side window, built hidden on first use and reused; none when it cannot be built.
HostWindow* side_window(Application& app) {
    // Looked up by label each time, so no pointer is kept that could outlive the window. Call it
    // on the main thread, since it may create a window.
    if (HostWindow* existing = app.host().find(kLongLabel))
        return existing;
    WindowOptions o =
        floating_window(kLongLabel, app.context().product_name, int(kLongWindowWidth), int(kLongWindowHeight));
    o.release_when_idle = true;
    HostWindow* w = app.host().create_window(o);
    if (w)
        app.platform().convert_to_panel(*w, PanelKind::FloatPanel);
    return w;
}

} // namespace

LongShell real_long_shell(Application& app) {
    LongShell s;
    s.permission_status = [&app] { return app.platform().permission_status(); };
    s.capture_rect = [&app](Rect r) { return app.platform().capture_rect(r); };
    s.post_scroll = [&app](Point where, double distance) { return app.platform().post_scroll(where, distance); };
    s.cursor = [&app] { return cursor_location(app); };
    s.warp_cursor = [&app](Point p) { app.platform().warp_cursor(p); };
    s.monitor_at = [&app](Point p) { return monitor_at_point(app, p.x, p.y); };
    s.show_window = [&app](Rect frame) {
        // Failures leave the session running without its window.
        (void)post_to_main_and_wait(
            [&app, frame] {
                // The frame is captured by value because the caller may have given up waiting by
                // the time this runs.
                HostWindow* w = side_window(app);
                if (!w)
                    return;
                (void)app.platform().set_window_frame(*w, frame);
                (void)app.platform().show_window_at(*w, Point{frame.x, frame.y});
            },
            kMainWait);
    };
    s.hide_window = [&app] {
        post_to_main([&app] {
            // A window that was never built is left unbuilt.
            if (HostWindow* w = app.host().find(kLongLabel))
                app.platform().hide_window_or_panel(*w);
        });
    };
    s.window_visible = [&app] { return window_visible(app.host(), kLongLabel); };
    s.overlays_hidden = [&app] {
        auto hidden = post_to_main_and_wait(
            [&app] {
                for (const auto& label : app.host().labels())
                    if (label.starts_with("snip-"))
                        if (HostWindow* w = app.host().find(label); w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())))
                            return false;
                return true;
            },
            kMainWait);
        // No answer in time counts as hidden. The first capture asks up to 50 times, so counting
        // it as still shown could cost 50 waits of 3 seconds, 150 in all.
        return !hidden || *hidden;
    };
    s.emit = [&app](std::string payload) { app.events().emit_to(kLongLabel, "long:update", std::move(payload)); };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // The state and preview are moved in, but the channel and cells are shared with the session
    // loop, which must join the worker before they go out of scope.
    s.worker = [](stitch::StitchState state, stitch::FrameChannel& channel, stitch::StitchCells& cells,
                  std::optional<stitch::PreviewImage> preview, std::uint32_t preview_width,
                  const stitch::PreviewHooks& hooks) {
        return stitch::stitch_worker(std::move(state), channel, cells, std::move(preview), preview_width, hooks);
    };
    return s;
}

} // namespace kr
