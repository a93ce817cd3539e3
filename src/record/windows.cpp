#include "record/flows.h"

#include "base/main_thread.h"
#include "lib/application.h"
#include "windows/monitors.h"
#include "windows/panels.h"

#include <gtk/gtk.h>

#include <cmath>
#include <thread>

namespace kr {
namespace {
using namespace std::chrono_literals;

constexpr auto kMainWait = std::chrono::seconds(3);

bool contains(Rect r, Point p) {
    return p.x >= r.x && p.y >= r.y && p.x < r.x + r.w && p.y < r.y + r.h;
}

bool overlaps(Rect a, Rect b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The outline is drawn by the page on a transparent window; without a compositing manager the transparent
// middle would paint black over the region being recorded, so the window is cut to its band (bounding
// shape), and it never takes a click (empty input shape). Main thread.
void shape_frame(GtkWindow* window, int width, int height) {
    const int band = int(kFrameBand);
    cairo_rectangle_int_t outer{0, 0, width, height};
    cairo_region_t* shape = cairo_region_create_rectangle(&outer);
    if (width > 2 * band && height > 2 * band) {
        cairo_rectangle_int_t inner{band, band, width - 2 * band, height - 2 * band};
        cairo_region_subtract_rectangle(shape, &inner);
    }
    gtk_widget_shape_combine_region(GTK_WIDGET(window), shape);
    cairo_region_destroy(shape);
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window), none);
    cairo_region_destroy(none);
}

} // namespace

HostWindow* build_recording_window(Application& app, const std::string& label, int width, int height) {
    auto built = post_to_main_and_wait(
        [&app, label, width, height]() -> std::pair<HostWindow*, bool> {
            if (HostWindow* existing = app.host().find(label))
                return {existing, false};
            WindowOptions o = floating_window(label, app.context().product_name, width, height);
            o.file_drop = false;
            HostWindow* w = app.host().create_window(o);
            if (!w)
                return {nullptr, false};
            gtk_window_set_keep_above(w->gtk_window(), TRUE);
            gtk_window_set_accept_focus(w->gtk_window(), FALSE);
            gtk_window_set_focus_on_map(w->gtk_window(), FALSE);
            return {w, true};
        },
        kMainWait);
    if (!built || !built->first)
        return nullptr;
    if (!built->second)
        return built->first;
    HostWindow* w = built->first;
    // The panel step is waited for at most 3 s; the window is used anyway after that.
    (void)post_to_main_and_wait(
        [&app, label, width, height] {
            HostWindow* win = app.host().find(label);
            if (!win)
                return;
            app.platform().convert_to_panel(*win, PanelKind::FloatPanel);
            if (label == "recframe") {
                gtk_widget_realize(GTK_WIDGET(win->gtk_window()));
                shape_frame(win->gtk_window(), width, height);
            }
        },
        kMainWait);
    std::this_thread::sleep_for(400ms);
    return w;
}

void hide_window_if_open(Application& app, const std::string& label) {
    app.action_targets().hide_window_if_open(app, label);
}

Rect monitor_rect_for(const std::vector<Rect>& monitors, Point p) {
    for (const Rect& m : monitors)
        if (contains(m, p))
            return m;
    if (!monitors.empty())
        return monitors.front();
    return Rect{0, 0, 1440, 900};
}

Rect monitor_for(Application& app) {
    const Point cursor = cursor_location(app);
    auto listed = post_to_main_and_wait([] { return list_monitors(); }, kMainWait);
    std::vector<Rect> rects;
    if (listed)
        for (const MonitorInfo& m : *listed)
            rects.push_back(Rect{m.x / m.scale, m.y / m.scale, m.width / m.scale, m.height / m.scale});
    return monitor_rect_for(rects, cursor);
}

Point recbar_position(Rect monitor) {
    return {monitor.x + (monitor.w - kRecBarWidth) / 2, monitor.y + 36};
}

Point recbar_position_beside(Rect monitor, std::optional<Rect> region) {
    const Point usual = recbar_position(monitor);
    if (!region)
        return usual;
    // The recorder reads the screen, so the bar keeps clear of the region and its outline.
    const Rect outlined{region->x - kFrameBand, region->y - kFrameBand, region->w + 2 * kFrameBand,
                        region->h + 2 * kFrameBand};
    const Rect bar{usual.x, usual.y, double(kRecBarWidth), double(kRecBarHeight)};
    if (!overlaps(bar, outlined))
        return usual;
    constexpr double gap = 4;
    const double above = outlined.y - gap - kRecBarHeight;
    if (above >= monitor.y)
        return {usual.x, above};
    const double below = outlined.y + outlined.h + gap;
    if (below + kRecBarHeight <= monitor.y + monitor.h)
        return {usual.x, below};
    return usual;
}

Point reccard_position(Rect monitor) {
    return {monitor.x + monitor.w - kRecCardWidth - 16, monitor.y + monitor.h - kRecCardHeight - 16};
}

void show_region_outline(Application& app, Rect region) {
    HostWindow* frame = build_recording_window(app, "recframe", 100, 100);
    if (!frame)
        return;
    const int w = int(std::lround(region.w + 2 * kFrameBand));
    const int h = int(std::lround(region.h + 2 * kFrameBand));
    const Rect at{region.x - kFrameBand, region.y - kFrameBand, double(w), double(h)};
    (void)app.platform().set_window_frame(*frame, at);
    (void)post_to_main_and_wait(
        [&app, w, h] {
            if (HostWindow* win = app.host().find("recframe")) {
                // A window that is not resizable takes its size from its request.
                gtk_widget_set_size_request(GTK_WIDGET(win->gtk_window()), w, h);
                gtk_window_resize(win->gtk_window(), w, h);
                shape_frame(win->gtk_window(), w, h);
            }
        },
        kMainWait);
    (void)app.platform().show_window_at(*frame, Point{at.x, at.y});
}

} // namespace kr
