#include "snip/frozen_views.h"

#include "platform/host/web_host.h"
#include "snip/payload.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <cairo-xlib.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace kr {
namespace {

// The page's looks (SnipView): the dim over the whole display, the darker one around a selection and its
// accent outline.
constexpr double kDim = 0.32;
constexpr double kSelectionDim = 0.4;
constexpr double kOutline = 1.5;

struct View {
    GtkWidget* window = nullptr;
    cairo_surface_t* frame = nullptr; // on the X server: exposures need no upload
};

// A press on a stand-in, handed to its page at the hand-over: display-local points.
struct Press {
    std::size_t display = 0;
    double x = 0, y = 0, to_x = 0, to_y = 0;
    bool released = false;
};

struct Views {
    std::vector<View> list;
    std::optional<Press> press;
    std::function<void()> on_escape;
    std::uint64_t generation = 0; // moves on with every show and drop, so a late drop leaves newer ones
};

Views& views() {
    static Views v;
    return v;
}

void paint_look(cairo_t* cr, const FrozenDisplay& d, int width, int height) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    const BgraImage* img = d.image;
    if (img && img->width > 0 && img->height > 0 &&
        img->bytes.size() >= std::size_t(img->width) * img->height * 4) {
        // Screen grabs are opaque BGRA rows, which is cairo's RGB24 on this byte order.
        cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(img->bytes.data()),
                                                                   CAIRO_FORMAT_RGB24, int(img->width),
                                                                   int(img->height), int(img->width) * 4);
        cairo_save(cr);
        cairo_scale(cr, double(width) / img->width, double(height) / img->height);
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_surface_destroy(src);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (d.initial) {
        const Rect r = *d.initial;
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, width, height);
        cairo_rectangle(cr, r.x, r.y, r.w, r.h);
        cairo_set_source_rgba(cr, 0, 0, 0, kSelectionDim);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0x4f / 255.0, 0x7c / 255.0, 0xff / 255.0);
        cairo_set_line_width(cr, kOutline);
        cairo_rectangle(cr, r.x - kOutline / 2, r.y - kOutline / 2, r.w + kOutline, r.h + kOutline);
        cairo_stroke(cr);
    } else {
        cairo_set_source_rgba(cr, 0, 0, 0, kDim);
        cairo_paint(cr);
    }
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer frame) {
    cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(frame), 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if (event->keyval == GDK_KEY_Escape && views().on_escape) {
        // Not from inside the window's own handler: the end destroys it.
        auto* escape = new std::function<void()>(views().on_escape);
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer f) -> gboolean {
                (*static_cast<std::function<void()>*>(f))();
                return G_SOURCE_REMOVE;
            },
            escape, [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
    }
    return TRUE;
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer index) {
    if (event->button != 1)
        return TRUE;
    auto& press = views().press;
    const auto display = std::size_t(GPOINTER_TO_INT(index));
    if (event->type == GDK_BUTTON_PRESS && !press)
        press = Press{display, event->x, event->y, event->x, event->y, false};
    else if (event->type == GDK_BUTTON_RELEASE && press && press->display == display && !press->released) {
        press->to_x = event->x;
        press->to_y = event->y;
        press->released = true;
    }
    return TRUE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer index) {
    auto& press = views().press;
    if (press && !press->released && press->display == std::size_t(GPOINTER_TO_INT(index))) {
        press->to_x = event->x;
        press->to_y = event->y;
    }
    return TRUE;
}

// The press made before the page was there, as the page's own mouse events.
void replay_press(WebHost& host, HostWindow& page, const Press& p) {
    char script[768];
    std::snprintf(script, sizeof script,
                  // Once the page has its size: it is placed while hidden and learns it when shown.
                  "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                  "const root = document.querySelector('[data-view-root=snip]'); if (!root) return 0;"
                  "const at = (type, x, y, buttons) => root.dispatchEvent(new MouseEvent(type, {bubbles: true,"
                  " cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons}));"
                  "at('mousedown', %.2f, %.2f, 1);"
                  "if (%d) { at('mousemove', %.2f, %.2f, 1); at('mouseup', %.2f, %.2f, 0); } return 1;",
                  p.x, p.y, p.released ? 1 : 0, p.to_x, p.to_y, p.to_x, p.to_y);
    host.run_page_script(page, script, nullptr);
}

View make_view(const FrozenDisplay& d, std::size_t index) {
    const int width = std::max(1, int(std::lround(d.rect.w)));
    const int height = std::max(1, int(std::lround(d.rect.h)));
    View v;
    v.window = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWindow* w = GTK_WINDOW(v.window);
    gtk_widget_set_app_paintable(v.window, TRUE);
    gtk_window_move(w, int(std::lround(d.rect.x)), int(std::lround(d.rect.y)));
    gtk_window_resize(w, width, height);
    gtk_widget_add_events(v.window, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_POINTER_MOTION_MASK);
    gtk_widget_realize(v.window);
    GdkWindow* gdk = gtk_widget_get_window(v.window);
    v.frame = gdk_window_create_similar_surface(gdk, CAIRO_CONTENT_COLOR, width, height);
    cairo_t* cr = cairo_create(v.frame);
    paint_look(cr, d, width, height);
    cairo_destroy(cr);
    cairo_surface_flush(v.frame);
    // The frame as the window's X background: the server paints it on the map, before any draw of ours.
    if (cairo_surface_get_type(v.frame) == CAIRO_SURFACE_TYPE_XLIB) {
        GdkDisplay* display = gdk_window_get_display(gdk);
        gdk_x11_display_error_trap_push(display);
        XSetWindowBackgroundPixmap(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk),
                                   cairo_xlib_surface_get_drawable(v.frame));
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    if (GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), "crosshair")) {
        gdk_window_set_cursor(gdk, cursor);
        g_object_unref(cursor);
    }
    g_signal_connect(v.window, "draw", G_CALLBACK(on_draw), v.frame);
    g_signal_connect(v.window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(v.window, "button-press-event", G_CALLBACK(on_button), GINT_TO_POINTER(int(index)));
    g_signal_connect(v.window, "button-release-event", G_CALLBACK(on_button), GINT_TO_POINTER(int(index)));
    g_signal_connect(v.window, "motion-notify-event", G_CALLBACK(on_motion), GINT_TO_POINTER(int(index)));
    return v;
}

} // namespace

void grab_seat(GdkWindow* window) {
    GdkDisplay* display = gdk_window_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    gdk_seat_ungrab(seat);
    // The window is mapped just before; X orders the map before the grab.
    GdkGrabStatus status = gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    if (status == GDK_GRAB_SUCCESS)
        return;
    std::fprintf(stderr, "[snip] keyboard grab refused (%d); input focus only\n", int(status));
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
}

void show_frozen_views(const std::vector<FrozenDisplay>& displays, Point cursor, std::function<void()> on_escape) {
    drop_frozen_views();
    Views& all = views();
    all.on_escape = std::move(on_escape);
    std::optional<std::size_t> key;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        all.list.push_back(make_view(displays[i], i));
        if (!key && rect_contains(displays[i].rect, cursor.x, cursor.y))
            key = i;
    }
    for (const View& v : all.list) {
        gtk_widget_show(v.window);
        // Drawn right after the map, not at the next frame of the toolkit: the main thread may be busy then
        // (the overlay pages are made next).
        GdkWindow* gdk = gtk_widget_get_window(v.window);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        cairo_t* cr = gdk_cairo_create(gdk);
        G_GNUC_END_IGNORE_DEPRECATIONS
        on_draw(v.window, cr, v.frame);
        cairo_destroy(cr);
    }
    if (!all.list.empty())
        grab_seat(gtk_widget_get_window(all.list[key.value_or(0)].window));
    gdk_display_flush(gdk_display_get_default());
}

bool frozen_views_shown() { return !views().list.empty(); }

void raise_frozen_views() {
    for (const View& v : views().list)
        if (GdkWindow* gdk = gtk_widget_get_window(v.window))
            gdk_window_raise(gdk);
}

void drop_frozen_views() {
    Views& all = views();
    ++all.generation;
    all.on_escape = nullptr;
    all.press.reset();
    for (View& v : all.list) {
        gtk_widget_destroy(v.window);
        cairo_surface_destroy(v.frame);
    }
    all.list.clear();
}

namespace {

// One hand-over: the pages still to draw a frame, and the stand-ins' generation it may drop.
struct HandOver {
    std::uint64_t generation = 0;
    int left = 0;
    bool done = false;
};

void finish(const std::shared_ptr<HandOver>& h) {
    if (h->done)
        return;
    h->done = true;
    if (views().generation == h->generation)
        drop_frozen_views();
}

void page_drawn(const std::shared_ptr<HandOver>& h) {
    if (--h->left <= 0)
        finish(h);
}

} // namespace

void drop_frozen_views_after(WebHost& host, const std::vector<std::pair<std::size_t, HostWindow*>>& pages) {
    Views& all = views();
    if (all.list.empty())
        return;
    // Before any event of the real pointer reaches the page.
    if (all.press)
        for (const auto& [display, page] : pages)
            if (display == all.press->display)
                replay_press(host, *page, *all.press);
    all.press.reset();
    // Presses and moves go to the pages below from now on.
    cairo_region_t* none = cairo_region_create();
    for (const View& v : all.list)
        gtk_widget_input_shape_combine_region(v.window, none);
    cairo_region_destroy(none);
    auto h = std::make_shared<HandOver>();
    h->generation = all.generation;
    h->left = int(pages.size());
    if (pages.empty())
        return finish(h);
    // Should a page never answer, the stand-ins still go.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 2000,
        [](gpointer p) -> gboolean {
            finish(*static_cast<std::shared_ptr<HandOver>*>(p));
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<HandOver>(h), [](gpointer p) { delete static_cast<std::shared_ptr<HandOver>*>(p); });
    for (const auto& [display, page] : pages) {
        // Two animation frames of the now visible page: its pixels have reached this process; then its
        // window's next draw puts them on the screen under the stand-ins.
        host.run_page_script(
            *page, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;",
            [h](GtkWidget* view) {
                auto* drawn = new std::shared_ptr<HandOver>(h);
                g_signal_connect_data(
                    view, "draw",
                    G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer d) -> gboolean {
                        auto* held = new std::shared_ptr<HandOver>(*static_cast<std::shared_ptr<HandOver>*>(d));
                        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
                        // After this draw has reached the window.
                        g_idle_add_full(
                            G_PRIORITY_DEFAULT,
                            [](gpointer q) -> gboolean {
                                page_drawn(*static_cast<std::shared_ptr<HandOver>*>(q));
                                return G_SOURCE_REMOVE;
                            },
                            held, [](gpointer q) { delete static_cast<std::shared_ptr<HandOver>*>(q); });
                        return FALSE;
                    }),
                    drawn, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<HandOver>*>(d); },
                    G_CONNECT_AFTER);
                gtk_widget_queue_draw(view);
            });
    }
}

} // namespace kr
