#include "selection/dot_window.h"

#include "windows/panels.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstring>

namespace kr {

struct DotWindow::Private {
    std::function<void()> on_press;
    GtkWindow* window = nullptr; // null once destroyed
    bool hovered = false;
};

namespace {

constexpr double kCentre = DotWindow::kSize / 2.0;
constexpr double kRadius = 12;      // the 24 px disc, its 1 px border included
constexpr double kHoverScale = 1.08;

struct Rgb {
    double r, g, b;
};
Rgb hex(unsigned v) { return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0}; }

// The pages' palette: the dark one when the toolkit asks for a dark look, as WebKit decides for the pages.
bool prefers_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s)
        return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    const std::size_t n = theme ? std::strlen(theme) : 0;
    const bool dark_theme = n > 5 && (std::strcmp(theme + n - 5, "-dark") == 0 || std::strcmp(theme + n - 5, ":dark") == 0);
    g_free(theme);
    return dark || dark_theme;
}

// Only the disc takes presses. Without a compositor the corners cannot be transparent either: the window is
// then cut to its disc (and loses its shadow).
void cut_to_disc(GtkWidget* w) {
    cairo_region_t* disc = cairo_region_create();
    for (int y = 0; y < DotWindow::kSize; ++y) {
        const double dy = y + 0.5 - kCentre;
        if (std::abs(dy) >= kRadius)
            continue;
        const double half = std::sqrt(kRadius * kRadius - dy * dy);
        const int x0 = int(std::floor(kCentre - half)), x1 = int(std::ceil(kCentre + half));
        const cairo_rectangle_int_t row{x0, y, x1 - x0, 1};
        cairo_region_union_rectangle(disc, &row);
    }
    gtk_widget_input_shape_combine_region(w, disc);
    gtk_widget_shape_combine_region(w, gdk_screen_is_composited(gtk_widget_get_screen(w)) ? nullptr : disc);
    cairo_region_destroy(disc);
}

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* p = static_cast<DotWindow::Private*>(data);
    const bool dark = prefers_dark();
    const Rgb brand = hex(dark ? 0x8d9bf0 : 0x2b3a8f);
    const Rgb glyph = hex(dark ? 0x141831 : 0xffffff);
    // The border: 40 % brand, 60 % white.
    const Rgb rim{0.4 * brand.r + 0.6, 0.4 * brand.g + 0.6, 0.4 * brand.b + 0.6};

    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);

    cairo_translate(cr, kCentre, kCentre);
    if (p->hovered)
        cairo_scale(cr, kHoverScale, kHoverScale);

    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(w));
    if (composited) {
        // A soft shadow 1 px below, fading over 3 px.
        cairo_pattern_t* shadow = cairo_pattern_create_radial(0, 1, kRadius - 1.5, 0, 1, kRadius + 2.5);
        cairo_pattern_add_color_stop_rgba(shadow, 0, 0, 0, 0, 0.3);
        cairo_pattern_add_color_stop_rgba(shadow, 1, 0, 0, 0, 0);
        cairo_set_source(cr, shadow);
        cairo_arc(cr, 0, 1, kRadius + 2.5, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_pattern_destroy(shadow);
    }

    // Cut to its disc, the window's edge pixels show no blend with what is under it: the rim reaches past the cut.
    cairo_set_source_rgb(cr, rim.r, rim.g, rim.b);
    cairo_arc(cr, 0, 0, composited ? kRadius : kRadius + 1, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, brand.r, brand.g, brand.b);
    cairo_arc(cr, 0, 0, kRadius - 1, 0, 2 * M_PI);
    cairo_fill(cr);

    // The magnifier: 14 px drawn from a 24-unit box, centred on the disc.
    cairo_translate(cr, -7, -7);
    cairo_scale(cr, 14.0 / 24.0, 14.0 / 24.0);
    cairo_set_source_rgb(cr, glyph.r, glyph.g, glyph.b);
    cairo_set_line_width(cr, 2.4);
    cairo_arc(cr, 10, 10, 6, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 14.5, 14.5);
    cairo_line_to(cr, 20, 20);
    cairo_stroke(cr);
    return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* p = static_cast<DotWindow::Private*>(data);
    // Only the first event of a press: a double or triple press does not open again.
    if (e->type == GDK_BUTTON_PRESS && p->on_press)
        p->on_press();
    return TRUE;
}

gboolean on_crossing(GtkWidget* w, GdkEventCrossing* e, gpointer data) {
    auto* p = static_cast<DotWindow::Private*>(data);
    const bool inside = e->type == GDK_ENTER_NOTIFY;
    if (p->hovered != inside) {
        p->hovered = inside;
        gtk_widget_queue_draw(w);
    }
    return FALSE;
}

void on_destroyed(GtkWidget*, gpointer data) { static_cast<DotWindow::Private*>(data)->window = nullptr; }

} // namespace

Result<std::unique_ptr<DotWindow>> DotWindow::create(const std::string& label, std::function<void()> on_press_cb) {
    std::unique_ptr<DotWindow> dot(new DotWindow());
    dot->m_private = std::make_unique<Private>();
    Private* p = dot->m_private.get();
    p->on_press = std::move(on_press_cb);

    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w)
        return fail(std::string("cannot create the ") + label + " window");
    GtkWindow* win = GTK_WINDOW(w);
    p->window = win;
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_default_size(win, kSize, kSize);
    gtk_widget_set_size_request(w, kSize, kSize);
    gtk_widget_set_app_paintable(w, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)))
        gtk_widget_set_visual(w, rgba);
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    apply_panel_hints(win, label, PanelKind::FloatPanel);
    atk_object_set_role(gtk_widget_get_accessible(w), ATK_ROLE_PUSH_BUTTON);

    g_signal_connect(w, "draw", G_CALLBACK(on_draw), p);
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), p);
    g_signal_connect(w, "enter-notify-event", G_CALLBACK(on_crossing), p);
    g_signal_connect(w, "leave-notify-event", G_CALLBACK(on_crossing), p);
    g_signal_connect(w, "destroy", G_CALLBACK(on_destroyed), p);
    g_signal_connect(w, "realize", G_CALLBACK(cut_to_disc), nullptr);
    g_signal_connect(gtk_widget_get_screen(w), "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer window) {
                         cut_to_disc(GTK_WIDGET(window));
                     }),
                     w);
    return dot;
}

DotWindow::~DotWindow() {
    if (m_private && m_private->window) {
        GtkWidget* w = GTK_WIDGET(m_private->window);
        g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w), w);
        g_signal_handlers_disconnect_by_data(w, m_private.get());
        gtk_widget_destroy(w);
    }
}

void DotWindow::set_label(const std::string& text) {
    if (!m_private->window)
        return;
    GtkWidget* w = GTK_WIDGET(m_private->window);
    gtk_window_set_title(m_private->window, text.c_str());
    gtk_widget_set_tooltip_text(w, text.c_str());
    atk_object_set_name(gtk_widget_get_accessible(w), text.c_str());
}

void DotWindow::show_at(int x, int y) {
    GtkWindow* win = m_private->window;
    if (!win)
        return;
    gtk_window_move(win, x, y);
    gtk_widget_show(GTK_WIDGET(win));
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win)))
        gdk_window_raise(g);
    // A window hidden a moment ago may still be released by the window manager, which puts it back where it
    // was; the move of a mapped window is a request the manager handles after that.
    gtk_window_move(win, x, y);
}

void DotWindow::hide() {
    if (m_private->window) {
        m_private->hovered = false;
        gtk_widget_hide(GTK_WIDGET(m_private->window));
    }
}

GtkWindow* DotWindow::gtk_window() const { return m_private->window; }

bool DotWindow::mapped() const { return m_private->window && gtk_widget_get_mapped(GTK_WIDGET(m_private->window)); }

} // namespace kr
