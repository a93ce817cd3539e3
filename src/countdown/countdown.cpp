#include "countdown/countdown.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "lib/application.h"
#include "shortcuts/shortcuts.h"
#include "windows/panels.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace kr {
namespace {

constexpr const char* kLabel = "countdown";
constexpr auto kMainWait = std::chrono::seconds(3);
// The page's disc: inset 6 points from the window's edges.
constexpr double kDiscRadius = kCountdownSize / 2.0 - 6;

// Main thread. Without a compositing manager a transparent window shows black around the disc: the window is
// then cut to the disc, so its corners show what lies under it. With one, the page's soft edge stays.
void shape_to_disc(HostWindow& w) {
    GtkWidget* widget = GTK_WIDGET(w.gtk_window());
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (screen && gdk_screen_is_composited(screen)) {
        gtk_widget_shape_combine_region(widget, nullptr);
        return;
    }
    cairo_region_t* disc = cairo_region_create();
    const double c = kCountdownSize / 2.0;
    for (int y = 0; y < kCountdownSize; ++y) {
        const double dy = y + 0.5 - c;
        if (std::abs(dy) >= kDiscRadius)
            continue;
        const double half = std::sqrt(kDiscRadius * kDiscRadius - dy * dy);
        const int left = int(std::floor(c - half)), right = int(std::ceil(c + half));
        const cairo_rectangle_int_t row{left, y, right - left, 1};
        cairo_region_union_rectangle(disc, &row);
    }
    gtk_widget_shape_combine_region(widget, disc);
    cairo_region_destroy(disc);
}

} // namespace

Point countdown_position(const std::vector<MonitorInfo>& monitors, Point cursor) {
    if (auto m = find_monitor(monitors, cursor.x, cursor.y)) {
        const double right = (m->x + double(m->width)) / m->scale;
        const double top = m->y / m->scale;
        return {right - kCountdownSize - 24, top + 40};
    }
    return {40, 40};
}

Result<HostWindow*> build_countdown_window(Application& app) {
    auto built = post_to_main_and_wait(
        [&app]() -> Result<std::pair<HostWindow*, bool>> {
            if (HostWindow* existing = app.host().find(kLabel)) {
                shape_to_disc(*existing); // a compositing manager may have come or gone since
                return std::pair{existing, false};
            }
            WindowOptions o = floating_window(kLabel, app.context().product_name, kCountdownSize, kCountdownSize);
            o.release_when_idle = true;
            HostWindow* w = app.host().create_window(o);
            if (!w)
                return fail(std::string("cannot create the countdown window"));
            app.platform().convert_to_panel(*w, PanelKind::FloatPanel);
            shape_to_disc(*w);
            return std::pair{w, true};
        },
        kMainWait);
    if (!built)
        return fail(built.error());
    if (!*built)
        return fail(built->error());
    // A new page drops events until it listens; a cold machine can take longer than a fixed pause, so wait
    // for the listener itself (at most 3 s; the countdown then runs on, unseen at first).
    if ((*built)->second) {
        const auto until = std::chrono::steady_clock::now() + kMainWait;
        while (std::chrono::steady_clock::now() < until) {
            auto listening = post_to_main_and_wait(
                [&app] {
                    HostWindow* w = app.host().find(kLabel);
                    return w && w->listens("countdown");
                },
                kMainWait);
            if (listening && *listening)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return (*built)->first;
}

void cancel_countdown(Application& app) {
    app.action_targets().flags.countdown.store(false);
    post_to_main([&app] {
        if (HostWindow* w = app.host().find(kLabel))
            app.platform().hide_window_or_panel(*w);
    });
    sync_escape_hotkey(app);
}

void run_countdown(Application& app, std::uint32_t seconds) {
    ActionTargets& t = app.action_targets();
    const bool has_window = build_countdown_window(app).has_value();
    const Point cursor = cursor_location(app);
    auto monitors = post_to_main_and_wait([] { return list_monitors(); }, kMainWait);
    const Point at = countdown_position(monitors ? *monitors : std::vector<MonitorInfo>{}, cursor);

    for (std::uint32_t n = seconds; n >= 1; --n) {
        if (!t.flags.countdown.load())
            return; // cancelled; the canceller has hidden the window
        app.events().emit_to(kLabel, "countdown", Json(n));
        if (has_window)
            post_to_main([&app, at] {
                if (HostWindow* w = app.host().find(kLabel))
                    (void)app.platform().show_window_at(*w, at);
            });
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!t.flags.countdown.load())
        return;
    cancel_countdown(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    t.start_capture_session(app, SnipPurpose::Shot, SnipStart::Full);
}

void wire_countdown(Application& app) {
    ActionTargets& t = app.action_targets();
    t.run_countdown = [](Application& a, std::uint32_t seconds) { run_countdown(a, seconds); };
    t.cancel_countdown = [](Application& a) { cancel_countdown(a); };
}

} // namespace kr
