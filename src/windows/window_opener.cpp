/*
 * Turns a window kind into a real window. A table row gives the label, size and limits, and the
 * label is also the key under which the host finds the window again. open_window moves to the main
 * thread, looks the label up there, and either brings the existing window back or builds a new one
 * from the row, the page and the current settings. While g_keep_ready is set, the settings window
 * can also be built hidden ahead of time, and it gets a close handler that only hides it.
 */
#include "windows/window_opener.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/trace.h"
#include "lib/application.h"
#include "shortcuts/shortcuts.h"
#include "texts/texts.h"
#include "windows/kept_picture.h"
#include "windows/settings_page.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <tuple>

namespace kr {
namespace {
// Rows stand in the order of the enum's numbers: window_kind_info indexes by value and does not
// compare the kind field, so a misplaced row would give another kind's label and size.
constexpr WindowKindInfo kKinds[] = {
    {WindowKind::Settings, "settings", 760, 620, 640, 480, true},
    {WindowKind::Input, "input", 440, 140, 0, 0, false},
    {WindowKind::Account, "account", 380, 440, 0, 0, false},
    {WindowKind::Image, "image", 920, 600, 640, 420, true},
    {WindowKind::Feedback, "feedback", 460, 520, 0, 0, true},
    {WindowKind::Pins, "pins", 720, 560, 420, 320, true},
    {WindowKind::Frame, "frame", 1000, 680, 760, 520, true},
    {WindowKind::Video, "video", 960, 620, 520, 360, true},
    {WindowKind::Convert, "convert", 760, 560, 600, 420, true},
};

// Set by the program (not by tests that count windows): a closed settings window is hidden, not destroyed,
// while the web engine runs, so that the next open only shows it.
Application* g_keep_ready = nullptr; // main thread

// Returning TRUE ends the handling of delete-event; otherwise GTK would go on to destroy the
// window. The picture is kept first, while the window is still shown.
gboolean hide_instead_of_closing(GtkWidget* window, GdkEvent*, gpointer) {
    keep_picture_while_hidden(GTK_WINDOW(window));
    gtk_widget_hide(window);
    return TRUE;
}

void bring_back(Application& app, HostWindow& window, const std::optional<Point>& target,
                const std::optional<MonitorInfo>& cursor_display) {
    GtkWindow* w = window.gtk_window();
    if (target) {
        // The user may have moved the box on the cursor's display: only a box on another display moves.
        auto current = window_monitor(w);
        // Displays are told apart by their top-left corner. When either one is unknown this is
        // false, and the box moves to the target.
        bool same =
            current && cursor_display && current->x == cursor_display->x && current->y == cursor_display->y;
        if (!same)
            gtk_window_move(w, int(target->x), int(target->y));
    }
    if (trace_on()) trace_stamp(("window " + window.label() + " shown again").c_str());
    // Shown before the focus step, because activate_and_focus presents only a visible window and
    // one hidden on close is not visible yet.
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    activate_and_focus(app, window);
    app.events().emit_to(window.label(), "window:refocus", std::string("null"));
}

HostWindow* build(Application& app, WindowKind kind, const WindowKindInfo& info,
                  const std::optional<std::string>& page, const std::optional<Point>& target, bool shown = true) {
    std::string label(info.label);
    // The language is read once, here: bring_back does not set the title again.
    std::string language = ui_language(app.action_targets().current_settings(app).ui_lang);
    WindowOptions o;
    o.label = label;
    // The settings window has a page of its own, with its view inside: it draws sooner.
    o.url = (kind == WindowKind::Settings ? "settings.html?view=" : "index.html?view=") + label + page_suffix(page);
    o.title = window_title(kind, language);
    o.width = info.width;
    o.height = info.height;
    if (kind == WindowKind::Settings) {
        // Larger desktop text makes the pages longer: the first size grows with it, within the work area.
        int dpi = 0;
        // GTK gives this setting in 1024ths of a dot per inch: 122880 / 1024 / 96 is a text scale
        // of 1.25. Zero or a negative value means it is not set, and the scale stays 1.0.
        g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
        double text_scale = dpi > 0 ? dpi / 1024.0 / 96.0 : 1.0;
        // Stays all zero when no monitor is found, which text_scaled_size takes as no cap.
        GdkRectangle work{};
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        // A display need not have a primary monitor; the first one stands in.
        if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) gdk_monitor_get_workarea(monitor, &work);
        std::tie(o.width, o.height) = text_scaled_size(info.width, info.height, text_scale, work.width, work.height);
    }
    if (info.min_width)
        o.min_size = std::pair{info.min_width, info.min_height};
    o.resizable = info.resizable;
    o.visible = shown;
    o.focused = shown;
    o.file_drop = kind != WindowKind::Image; // the image page takes dropped files itself
    o.autoplay = kind == WindowKind::Video; // an opened video plays at once, with its sound
    o.position = target;
    o.centered = !target;
    // Hidden, it is made again by the next open.
    o.release_when_idle = kind == WindowKind::Settings;
    HostWindow* window = app.host().create_window(o);
    if (!window)
        return nullptr;
    // Makes the web view the window's focus widget, so that keys reach the page. A hidden window
    // gets this too, ready for when it is shown.
    gtk_widget_grab_focus(GTK_WIDGET(window->web_view()));
    if (shown)
        activate_and_focus(app, *window);
    if (kind == WindowKind::Settings) {
        app.host().on_window_event(label, [&app](WindowEvent e) { on_app_window_event(app, e); });
        // Connected after the host's own close handler, which tells the window's listeners first.
        if (g_keep_ready)
            g_signal_connect(window->gtk_window(), "delete-event", G_CALLBACK(hide_instead_of_closing), nullptr);
    }
    if (kind == WindowKind::Convert)
        app.host().on_window_event(
            label, [&app](WindowEvent e) { app.action_targets().on_convert_window_event(app, e); });
    return window;
}

} // namespace

const WindowKindInfo& window_kind_info(WindowKind kind) {
    return kKinds[static_cast<int>(kind)];
}

// All or nothing: one other character drops the whole suffix. Letters and digits need no escaping
// in an address, so the page is appended as it is. The byte is unsigned, so the bytes of a
// non-ASCII letter are above 'z' and fail the test.
std::string page_suffix(const std::optional<std::string>& page) {
    if (!page)
        return {};
    for (unsigned char c : *page)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return {};
    return "&page=" + *page;
}

std::pair<int, int> text_scaled_size(int width, int height, double text_scale, int work_width, int work_height) {
    // A scale of 1.0 or less, or of 4.0 or more, counts as 1.0.
    double scale = text_scale > 1.0 && text_scale < 4.0 ? text_scale : 1.0;
    // Adding 0.5 rounds to the nearest pixel. Each side is then capped alone: 760 x 620 at 1.5 is
    // 1140 x 930, and a 1366 x 740 work area cuts it to 1140 x 740.
    int w = static_cast<int>(width * scale + 0.5);
    int h = static_cast<int>(height * scale + 0.5);
    if (work_width > 0) w = std::min(w, work_width);
    if (work_height > 0) h = std::min(h, work_height);
    return {w, h};
}

Point input_box_position(const MonitorInfo& d) {
    const auto& input = window_kind_info(WindowKind::Input);
    // The display's pixels are divided by its scale first, since the box size is already logical.
    // A 1920 x 1080 display at x 1920 with scale 2 starts at 960 and is 960 wide, so the box goes
    // to 960 + (960 - 440) / 2 = 1220.
    return {d.x / d.scale + (d.width / d.scale - input.width) / 2,
            d.y / d.scale + (d.height / d.scale - input.height) / 2};
}

std::string window_title(WindowKind kind, std::string_view language) {
    return native_text(language, "window." + std::string(window_kind_info(kind).label));
}

void activate_and_focus(Application& app, HostWindow& window) {
    app.platform().activate_app();
    GtkWindow* w = window.gtk_window();
    // gtk_window_present would also show a hidden window, so the check keeps a hidden one hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(w)))
        gtk_window_present(w);
}

void open_window(Application& app, WindowKind kind, std::optional<std::string> page) {
    // The lookup belongs inside the posted step: of two quick opens, the second then finds the
    // window the first one built. The page is moved into the step because the caller may be gone
    // when it runs.
    post_to_main([&app, kind, page = std::move(page)] {
        const auto& info = window_kind_info(kind);
        std::optional<Point> target;
        std::optional<MonitorInfo> cursor_display;
        // Only the input box follows the cursor. Without a target, a new window is centred and an
        // existing one stays where it is.
        if (kind == WindowKind::Input) {
            auto cm = cursor_and_monitor(app);
            cursor_display = cm.monitor;
            if (cm.monitor)
                target = input_box_position(*cm.monitor);
        }
        if (HostWindow* existing = app.host().find(info.label))
            bring_back(app, *existing, target, cursor_display);
        else
            (void)build(app, kind, info, page, target);
    });
}

void keep_settings_window_ready(Application& app, bool keep) {
    // The pointer serves as a flag: its readers test it for null and work on the application they
    // were given.
    g_keep_ready = keep ? &app : nullptr;
}

void prepare_settings_window(Application& app) {
    if (!g_keep_ready)
        return;
    const auto& info = window_kind_info(WindowKind::Settings);
    // Built without a page. A later open_settings_page finds the window existing, so it sends the
    // page as an event before showing it.
    if (!app.host().find(info.label))
        (void)build(app, WindowKind::Settings, info, std::nullopt, std::nullopt, false);
}

} // namespace kr
