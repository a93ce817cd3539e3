/*
 * Lists the displays of the X screen and tells which one holds a point, a window or the cursor.
 * The list comes from RandR when it can name monitors, else from GDK. MonitorInfo counts physical
 * pixels while points and window frames are logical, so each comparison divides the display's
 * rectangle by its scale first. The listing and window functions call GDK directly and belong on
 * the main thread; the point and cursor lookups post their listing there and wait for a limited
 * time.
 */
#include "windows/monitors.h"

#include "base/main_thread.h"
#include "lib/application.h"

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace kr {
namespace {

// The limit for one post; cursor_and_monitor can post twice and so wait about twice as long.
constexpr auto kMainWait = std::chrono::seconds(2);

// X11 has one window scale for the whole screen (GDK_SCALE or the desktop's setting).
int window_scale() {
    GdkWindow* root = gdk_get_default_root_window();
    // At least 1, because the scale is a divisor in the rest of the code.
    return root ? std::max(1, gdk_window_get_scale_factor(root)) : 1;
}

// The work area GDK knows for the display under the rectangle's centre (the window manager's struts),
// clipped to the rectangle; the rectangle itself when GDK knows none.
void fill_work_area(MonitorInfo& m) {
    // Set first, so that each early return below leaves the whole display as the work area.
    m.work_area = {m.x, m.y, m.width, m.height};
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    // GDK looks points up in logical coordinates: a display at x = 960, 960 wide, at scale 2 has
    // its centre at (960 + 480) / 2 = 720.
    int cx = int((m.x + m.width / 2.0) / m.scale), cy = int((m.y + m.height / 2.0) / m.scale);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, cx, cy);
    if (!monitor)
        return;
    GdkRectangle wa{};
    gdk_monitor_get_workarea(monitor, &wa);
    double s = m.scale;
    // The clipping matters where RandR splits an output that GDK sees as one: a work area 960
    // points wide is 0 to 1920 pixels at scale 2, and the right half keeps only 960 to 1920.
    std::int64_t left = std::max<std::int64_t>(m.x, std::int64_t(wa.x * s));
    std::int64_t top = std::max<std::int64_t>(m.y, std::int64_t(wa.y * s));
    std::int64_t right =
        std::min<std::int64_t>(std::int64_t(m.x) + m.width, std::int64_t((wa.x + wa.width) * s));
    std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t(m.y) + m.height, std::int64_t((wa.y + wa.height) * s));
    // With no overlap the differences would be zero or negative, and a negative one would turn
    // into a huge unsigned size.
    if (right <= left || bottom <= top)
        return;
    m.work_area = {std::int32_t(left), std::int32_t(top), std::uint32_t(right - left),
                   std::uint32_t(bottom - top)};
}

// RandR monitors, the displays as the X server defines them: outputs, and also monitors a user carved out
// of one output with `xrandr --setmonitor` (GDK 3 ignores those, the capture code does not).
std::optional<std::vector<MonitorInfo>> randr_monitors(bool primary_only) {
    // An empty optional means RandR cannot answer; an empty list means that no monitor matched, as
    // when none is marked primary. The callers fall back in both cases.
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return std::nullopt;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // The monitor calls came with RandR 1.5; an older server must not be sent them.
    if (!XRRQueryExtension(x, &event_base, &error_base) || !XRRQueryVersion(x, &major, &minor) ||
        (major == 1 && minor < 5))
        return std::nullopt;
    int n = 0;
    // True leaves out the monitors that are not active.
    XRRMonitorInfo* list = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
    if (!list)
        return std::nullopt;
    std::vector<MonitorInfo> out;
    int scale = window_scale();
    for (int i = 0; i < n; ++i) {
        const XRRMonitorInfo& r = list[i];
        if (primary_only && !r.primary)
            continue;
        MonitorInfo m;
        // The name is an atom, and its string is Xlib's to free once copied. Without one the name
        // stays empty.
        if (char* name = XGetAtomName(x, r.name)) {
            m.name = name;
            XFree(name);
        }
        m.x = r.x;
        m.y = r.y;
        m.width = std::uint32_t(std::max(0, r.width));
        m.height = std::uint32_t(std::max(0, r.height));
        m.scale = scale;
        // Reads the rectangle and the scale, so it has to come after both are set.
        fill_work_area(m);
        out.push_back(std::move(m));
    }
    XRRFreeMonitors(list);
    return out;
}

MonitorInfo describe(GdkMonitor* monitor) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    // GDK answers in application pixels (logical); MonitorInfo counts physical pixels.
    int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    MonitorInfo m;
    if (const char* model = gdk_monitor_get_model(monitor))
        m.name = model;
    // A monitor at x = 480, 480 points wide, at scale 2 becomes 960 and 960, the same units as the
    // RandR list.
    m.x = g.x * s;
    m.y = g.y * s;
    m.width = std::uint32_t(std::max(0, g.width * s));
    m.height = std::uint32_t(std::max(0, g.height * s));
    m.scale = s;
    fill_work_area(m);
    return m;
}

std::vector<MonitorInfo> gdk_monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i))
            out.push_back(describe(m));
    return out;
}

} // namespace

// The right and bottom edges are outside, so a point on a shared border belongs to one display
// only: at scale 2, x = 480 is not in 0 to 960 pixels but in 960 to 1920. The scale must not be
// zero.
bool monitor_contains(const MonitorInfo& m, double x, double y) {
    double left = m.x / m.scale, top = m.y / m.scale;
    double right = left + m.width / m.scale, bottom = top + m.height / m.scale;
    return left <= x && x < right && top <= y && y < bottom;
}

// Where displays overlap, as mirrored ones do, the first in the list wins.
std::optional<MonitorInfo> find_monitor(const std::vector<MonitorInfo>& monitors, double x, double y) {
    for (const auto& m : monitors)
        if (monitor_contains(m, x, y))
            return m;
    return std::nullopt;
}

std::vector<MonitorInfo> list_monitors() {
    if (auto r = randr_monitors(false); r && !r->empty())
        return *r;
    return gdk_monitors();
}

std::optional<MonitorInfo> primary_monitor() {
    // When several are marked primary, the first is taken.
    if (auto r = randr_monitors(true); r && !r->empty())
        return r->front();
    // No display is marked primary: the first one stands in, as it does for GDK.
    auto all = list_monitors();
    if (all.empty())
        return std::nullopt;
    return all.front();
}

// Empty for a null or unrealized window and for one that lies outside all displays. A window from
// 400 to 600 points over a border at 480 has 80 on the left and 120 on the right, so the right
// display is returned.
std::optional<MonitorInfo> window_monitor(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk)
        return std::nullopt;
    GdkRectangle f{};
    gdk_window_get_frame_extents(gdk, &f);
    // The display that holds the largest part of the window.
    std::optional<MonitorInfo> best;
    double best_area = 0;
    for (auto& m : list_monitors()) {
        double l = std::max<double>(f.x, m.x / m.scale), t = std::max<double>(f.y, m.y / m.scale);
        double r = std::min<double>(f.x + f.width, (m.x + double(m.width)) / m.scale);
        double b = std::min<double>(f.y + f.height, (m.y + double(m.height)) / m.scale);
        double area = (r > l && b > t) ? (r - l) * (b - t) : 0;
        // Strictly greater: an equal share stays with the earlier display, and no overlap is never
        // a match.
        if (area > best_area) {
            best_area = area;
            best = std::move(m);
        }
    }
    return best;
}

std::optional<MonitorInfo> monitor_at_point(Application&, double x, double y) {
    auto monitors = post_to_main_and_wait([] { return list_monitors(); }, kMainWait);
    // No answer in time and a point outside all displays look the same to the caller.
    if (!monitors)
        return std::nullopt;
    return find_monitor(*monitors, x, y);
}

Point cursor_location(Application& app) {
    return app.platform().cursor_location();
}

CursorAndMonitor cursor_and_monitor(Application& app) {
    Point p = cursor_location(app);
    if (auto m = monitor_at_point(app, p.x, p.y))
        return {p.x, p.y, std::move(m)};
    // Reached when the cursor is on no listed display or the lookup timed out; the primary display
    // stands in. The position is returned in each case, so only the monitor can be missing.
    auto main = post_to_main_and_wait([] { return primary_monitor(); }, kMainWait);
    if (main && *main)
        return {p.x, p.y, std::move(*main)};
    return {p.x, p.y, std::nullopt};
}

} // namespace kr
