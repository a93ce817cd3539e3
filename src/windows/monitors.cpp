#include "windows/monitors.h"

#include "base/main_thread.h"
#include "lib/application.h"

#include <gtk/gtk.h>

namespace kr {
namespace {

constexpr auto kMainWait = std::chrono::seconds(2);

MonitorInfo describe(GdkMonitor* monitor) {
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &wa);
    // GDK answers in application pixels (logical); the X screen and MonitorInfo count physical pixels.
    int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    MonitorInfo m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    m.x = g.x * s;
    m.y = g.y * s;
    m.width = std::uint32_t(std::max(0, g.width * s));
    m.height = std::uint32_t(std::max(0, g.height * s));
    m.work_area.x = wa.x * s;
    m.work_area.y = wa.y * s;
    m.work_area.width = std::uint32_t(std::max(0, wa.width * s));
    m.work_area.height = std::uint32_t(std::max(0, wa.height * s));
    m.scale = s;
    return m;
}

} // namespace

bool monitor_contains(const MonitorInfo& m, double x, double y) {
    double left = m.x / m.scale, top = m.y / m.scale;
    double right = left + m.width / m.scale, bottom = top + m.height / m.scale;
    return left <= x && x < right && top <= y && y < bottom;
}

std::optional<MonitorInfo> find_monitor(const std::vector<MonitorInfo>& monitors, double x, double y) {
    for (const auto& m : monitors)
        if (monitor_contains(m, x, y)) return m;
    return std::nullopt;
}

std::vector<MonitorInfo> list_monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe(m));
    return out;
}

std::optional<MonitorInfo> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return describe(m);
}

std::optional<MonitorInfo> window_monitor(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    GdkDisplay* display = gdk_display_get_default();
    if (!gdk || !display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) return std::nullopt;
    return describe(monitor);
}

std::optional<MonitorInfo> monitor_at_point(Application&, double x, double y) {
    auto monitors = post_to_main_and_wait([] { return list_monitors(); }, kMainWait);
    if (!monitors) return std::nullopt;
    return find_monitor(*monitors, x, y);
}

Point cursor_location(Application& app) { return app.platform().cursor_location(); }

CursorAndMonitor cursor_and_monitor(Application& app) {
    Point p = cursor_location(app);
    if (auto m = monitor_at_point(app, p.x, p.y)) return {p.x, p.y, std::move(m)};
    auto main = post_to_main_and_wait([] { return primary_monitor(); }, kMainWait);
    if (main && *main) return {p.x, p.y, std::move(*main)};
    return {p.x, p.y, std::nullopt};
}

} // namespace kr
