/*
 * Shows the camera picture in a floating, undecorated GTK window and turns drags, wheel steps and
 * menu choices into a changed look. One shared Panel holds the look, the bounds and the bubble's
 * rectangle, and its window is made at the first show and afterwards only hidden. cam_show and
 * cam_hide hop to the main thread, where the GTK signals run too. Frames arrive on the camera
 * thread, wait in a single slot under a mutex and are drawn by the main thread. Edits made by the
 * user go to the registered callback as JSON text.
 */
#include "cam_panel.h"

#include "cam_key.h"

#include "cam_main.h"
#include "reply.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace cvm {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Atomic because cam_listen stores both on its caller's thread without a hop, while notify loads
// them on the main thread.
std::atomic<CamCallback> g_callback{nullptr};
std::atomic<void*> g_ctx{nullptr};

// NaN is sorted out first because clamp would pass it on and lround has no defined result for it.
// Clamping comes before rounding, so 1e308 becomes 32767 and never overflows the int.
int to_coord(double v) {
    if (std::isnan(v))
        return 0;
    return static_cast<int>(std::lround(std::clamp(v, kCoordMin, kCoordMax)));
}

void rounded_path(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The radius is held to half the shorter side, or the arcs would overlap: 150 asked for a 200
    // × 100 box becomes 50. A negative one becomes 0, which gives square corners.
    r = std::max(0.0, std::min(r, std::min(w, h) / 2));
    cairo_new_sub_path(cr);
    // Four quarter circles, clockwise from the top right corner; cairo adds the straight sides by
    // joining each arc to the end of the one before.
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// A menu entry's action, owned by the item and freed with it.
void on_item(GtkMenuItem*, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
}
void free_action(gpointer data, GClosure*) {
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

// The open hand, or the crosshair while picking; the X cursor font's shapes when the theme has no such names.
GdkCursor* bubble_cursor(GdkDisplay* display, bool picking) {
    // Either call returns a new reference that belongs to the caller; update_cursor drops it after
    // use.
    GdkCursor* c = gdk_cursor_new_from_name(display, picking ? "crosshair" : "grab");
    if (!c)
        c = gdk_cursor_new_for_display(display, picking ? GDK_CROSSHAIR : GDK_HAND1);
    return c;
}

namespace {

// An empty `on` makes a plain entry, a set one a check entry with that state. Without a `run`
// function the entry gets no handler.
GtkWidget* item(const std::string& title, std::optional<bool> on, std::function<void()> run) {
    GtkWidget* w =
        on ? gtk_check_menu_item_new_with_label(title.c_str()) : gtk_menu_item_new_with_label(title.c_str());
    // The mark must be set before the handler is connected: changing it emits "activate", which
    // would run the action while the menu is still being built.
    if (on)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *on);
    if (run)
        g_signal_connect_data(w, "activate", G_CALLBACK(on_item), new std::function<void()>(std::move(run)),
                              free_action, GConnectFlags(0));
    return w;
}

// Appending hands the entries over to the new submenu, so they are destroyed along with the menu
// they hang in.
GtkWidget* sub(GtkWidget* menu, const std::string& title, const std::vector<GtkWidget*>& items) {
    GtkWidget* parent = gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* inner = gtk_menu_new();
    for (GtkWidget* i : items)
        gtk_menu_shell_append(GTK_MENU_SHELL(inner), i);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(parent), inner);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), parent);
    return parent;
}

class Panel {
  public:
    // The camera thread comes through here as well as the main thread; a local static is
    // initialised once even if both arrive together.
    static Panel& shared() {
        static Panel* p = new Panel(); // lives until the process ends, like the window
        return *p;
    }

    // Main thread only, with a display present. A repeated call reuses the window and replaces
    // look, bounds and labels.
    void show(const CamShowRequest& r) {
        attach_sinks();
        m_labels = r.labels;
        m_bounds = r.bounds;
        // The old look is kept so that the comparison below can tell whether the capture needs the
        // new one.
        CamLook before = m_look;
        m_look = r.look;
        // The tooltip and layout below need the drawing area and the window, so they are made
        // first.
        if (!m_window)
            create();
        auto tip = m_labels.find("tip");
        gtk_widget_set_tooltip_text(m_area, tip == m_labels.end() ? nullptr : tip->second.c_str());
        layout();
        // Only the key settings and the mirroring count here. Shape, size and border are handled
        // by layout, and start_capture pushes the whole look anyway. m_pushed forces the first
        // push, even for a look equal to the defaults.
        if (before.key != m_look.key || before.key_color != m_look.key_color ||
            !(before.key_strength == m_look.key_strength) || before.mirror != m_look.mirror || !m_pushed) {
            cam_capture().push_look(m_look);
            m_pushed = true;
        }
        gtk_widget_show_all(m_window);
        if (GdkWindow* gw = gtk_widget_get_window(m_window))
            gdk_window_raise(gw);
        // A window hidden a moment ago may be put back where it was by the window manager; a move of the
        // mapped window is handled after that.
        place_window();
        // Needed again after show_all: at the first show the call inside layout comes before the
        // area has a GdkWindow to carry a cursor.
        update_cursor();
    }

    // startCapture: the listed device whose id is the look's, else the default, else the first.
    void start_capture() {
        auto list = cam_capture().devices();
        std::string chosen;
        for (const auto& d : list)
            if (d.id == m_look.device)
                chosen = d.id;
        if (chosen.empty())
            chosen = cam_capture().default_device();
        if (chosen.empty() && !list.empty())
            chosen = list.front().id;
        // The list can have emptied since cam_show looked at it; then nothing is started.
        if (chosen.empty())
            return;
        // The capture gets the look before the start request, so it already holds the current
        // settings when it begins.
        cam_capture().push_look(m_look);
        cam_capture().start(chosen);
    }

    // Returns the panel to rest: picking and dragging end, and a size report still waiting on the
    // timer is dropped. The look stays, so cam_current_look still returns it.
    void hide() {
        cancel_timer();
        m_picking = false;
        m_drag = false;
        if (m_window)
            gtk_widget_hide(m_window);
        m_frame.reset();
        {
            std::lock_guard lock(m_pending_mutex);
            // m_pending_posted is left alone on purpose: a callback already on its way still runs,
            // finds an empty slot and clears the flag itself. Clearing it here would allow a
            // second callback beside the first.
            m_pending.reset();
        }
        // The mutex is released by now, so a camera thread inside offer_frame can finish while the
        // capture is being stopped.
        cam_capture().stop();
    }

    // Sends the look as it stands at this moment. Without a callback it returns before any text is
    // built.
    void notify(bool closed, const std::optional<std::string>& error) {
        CamCallback cb = g_callback.load();
        if (!cb)
            return;
        std::string text = cam_event_text(m_look, closed, error);
        if (text.empty())
            return;
        // The text belongs to this call and is freed on return, so a listener that needs it later
        // must copy it.
        cb(g_ctx.load(), text.c_str());
    }

    GtkWidget* window() const { return m_window; }
    const CamLook& look() const { return m_look; }
    bool picking() const { return m_picking; }

  private:
    Panel() = default;

    // The capture in force gets the panel's sinks once; a capture installed later (tests) gets them too.
    void attach_sinks() {
        // The capture is recognised by its address, so showing again with the same one changes
        // nothing.
        CamCapture* now = &cam_capture();
        if (now == m_sinks_for)
            return;
        m_sinks_for = now;
        now->set_sinks(CamSinks{
            [](std::shared_ptr<const CamFrame> f) { Panel::shared().offer_frame(std::move(f)); },
            [](double r, double g, double b) {
                // The numbers are copied to the heap because this lambda may return before the
                // main loop gets to them; the destroy function at the end frees the copy.
                auto* rgb = new std::array<double, 3>{r, g, b};
                g_main_context_invoke_full(
                    nullptr, G_PRIORITY_DEFAULT,
                    [](gpointer p) -> gboolean {
                        auto& c = *static_cast<std::array<double, 3>*>(p);
                        Panel::shared().apply_colour(c[0], c[1], c[2]);
                        return G_SOURCE_REMOVE;
                    },
                    rgb, [](gpointer p) { delete static_cast<std::array<double, 3>*>(p); });
            }});
    }
    CamCapture* m_sinks_for = nullptr;

    // Camera thread. A busy main loop would otherwise gather a callback (and a frame) for every camera frame
    // and show them late one by one: only the newest waits, with at most one callback on its way to it.
    void offer_frame(std::shared_ptr<const CamFrame> f) {
        {
            std::lock_guard lock(m_pending_mutex);
            // An older frame that was not yet taken is released here. If three frames arrive while
            // the main loop is busy, one callback runs and shows the third.
            m_pending = std::move(f);
            if (m_pending_posted)
                return;
            m_pending_posted = true;
        }
        // At default priority the frame is taken before GTK's redraw, which runs at a lower one,
        // so the next redraw already shows it.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer) -> gboolean {
                Panel& p = Panel::shared();
                std::shared_ptr<const CamFrame> newest;
                {
                    std::lock_guard lock(p.m_pending_mutex);
                    newest = std::move(p.m_pending);
                    // Cleared under the same lock that takes the frame: a frame arriving just
                    // afterwards sees false and posts its own callback. Cleared later, that frame
                    // could stay in the slot unseen.
                    p.m_pending_posted = false;
                }
                // A null frame is news too: the camera failed and the picture goes.
                p.take_frame(std::move(newest));
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    }

    void take_frame(std::shared_ptr<const CamFrame> f) {
        // A frame that arrives after a hide belongs to the stopped camera.
        if (!m_window || !gtk_widget_get_visible(m_window))
            return;
        // Holding the shared pointer keeps the pixels alive for every redraw until the next frame
        // replaces it.
        m_frame = std::move(f);
        // Without a compositor the keyed-out pixels can only be cut away: the shape follows each frame.
        if (!m_composited && m_look.key)
            update_shape();
        gtk_widget_queue_draw(m_area);
    }

    // Runs once, on the first show. The handlers take no user data and reach the panel through
    // shared().
    void create() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(m_window); // never destroyed: hidden and shown again
        GtkWindow* w = GTK_WINDOW(m_window);
        gtk_window_set_role(w, "cv-camera-bubble");
        gtk_window_set_decorated(w, FALSE);
        gtk_window_set_resizable(w, FALSE);
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(w, TRUE);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
        gtk_window_set_skip_pager_hint(w, TRUE);
        // The bubble takes no keyboard focus, neither when clicked nor when it appears, so typing
        // stays with the window in use.
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_stick(w);
        // GTK then paints no theme background, and draw is responsible for every pixel, the clear
        // margin included.
        gtk_widget_set_app_paintable(m_window, TRUE);
        GdkScreen* screen = gtk_widget_get_screen(m_window);
        // A visual with alpha can be set only before the window is realized, hence here and not in
        // show. m_composited later chooses between blending the edges and cutting the window.
        m_composited = gdk_screen_is_composited(screen);
        if (m_composited)
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(m_window, rgba);
        m_area = gtk_drawing_area_new();
        // A drawing area receives no button, motion or scroll events unless they are asked for.
        gtk_widget_add_events(m_area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                          GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
        gtk_container_add(GTK_CONTAINER(m_window), m_area);
        g_signal_connect(m_area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                             Panel::shared().draw(cr);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(m_area, "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                             return Panel::shared().press(e);
                         }),
                         nullptr);
        g_signal_connect(m_area, "button-release-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                             return Panel::shared().release(e);
                         }),
                         nullptr);
        g_signal_connect(m_area, "motion-notify-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer) -> gboolean {
                             return Panel::shared().motion(e);
                         }),
                         nullptr);
        g_signal_connect(m_area, "scroll-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer) -> gboolean {
                             return Panel::shared().scroll(e);
                         }),
                         nullptr);
        // The cursor is a property of the GdkWindow, which exists from this signal on.
        g_signal_connect(m_area, "realize",
                         G_CALLBACK(+[](GtkWidget*, gpointer) { Panel::shared().update_cursor(); }), nullptr);
        // Every workspace again at each map: the window manager forgets a hidden window's desktop, and GTK's
        // own record of the sticky state follows the manager.
        g_signal_connect(m_window, "map-event",
                         G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_window_stick(GTK_WINDOW(w));
                             return FALSE;
                         }),
                         nullptr);
        g_signal_connect(m_window, "screen-changed",
                         G_CALLBACK(+[](GtkWidget*, GdkScreen*, gpointer) { Panel::shared().layout(); }),
                         nullptr);
    }

    // The first layout runs before the window is realized, so the primary monitor stands in for
    // it, then the first monitor, then 1.
    int scale() const {
        if (GdkWindow* gw = m_window ? gtk_widget_get_window(m_window) : nullptr)
            return std::max(1, gdk_window_get_scale_factor(gw));
        if (GdkDisplay* d = gdk_display_get_default())
            if (GdkMonitor* m = gdk_display_get_primary_monitor(d) ? gdk_display_get_primary_monitor(d)
                                                                   : gdk_display_get_monitor(d, 0))
                return std::max(1, gdk_monitor_get_scale_factor(m));
        return 1;
    }

    // Places and sizes the window from the look and the bounds, cuts its shape and tells the camera side
    // the pixel size it must produce.
    void layout() {
        if (!m_window)
            return;
        // The rectangle is derived from look and bounds each time. Only motion sets it directly,
        // and release then writes the new centre back into the look.
        m_bubble = bubble_rect(m_look, m_bounds);
        place_window();
        Size2 in{m_bubble.w, m_bubble.h};
        // This is the bubble's size without the margin, since the picture never covers the margin.
        PixelSize px = pixel_size(in, scale());
        cam_capture().set_output_size(px.w, px.h);
        update_shape();
        update_cursor();
        gtk_widget_queue_draw(m_area);
    }

    void place_window() {
        double pad = margin(m_look);
        // The margin counts on both sides: 200 + 2 × 14 = 228. Empty bounds without a border would
        // give 0, and GTK wants at least 1.
        int w = std::max(1, to_coord(m_bubble.w + 2 * pad));
        int h = std::max(1, to_coord(m_bubble.h + 2 * pad));
        // GTK sizes a window that is not resizable by what its content requests, so the area's
        // request is what sets the size, also when it shrinks.
        gtk_widget_set_size_request(m_area, w, h);
        gtk_window_resize(GTK_WINDOW(m_window), w, h);
        move_window(w, h);
    }

    // The whole window stays inside X11's coordinate range: a right or bottom edge past it would wrap.
    void move_window(int w, int h) {
        double pad = margin(m_look);
        // For a window 228 wide the largest x is 32767 - 228 = 32539, which puts its right edge
        // exactly on the limit.
        int x = std::min(to_coord(m_bubble.x - pad), int(kCoordMax) - w);
        int y = std::min(to_coord(m_bubble.y - pad), int(kCoordMax) - h);
        gtk_window_move(GTK_WINDOW(m_window), x, y);
    }

    // Clicks pass through everything but the bubble; without a compositor the window is also cut to it,
    // since transparent pixels would show black, and with the key on, to the frame's pixels of alpha 0.5 and
    // more.
    void update_shape() {
        double pad = margin(m_look);
        int w = std::max(1, to_coord(m_bubble.w + 2 * pad));
        int h = std::max(1, to_coord(m_bubble.h + 2 * pad));
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(mask);
        // Without antialiasing a pixel is either in or out, which is all that a region can
        // express.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        rounded_path(cr, pad, pad, m_bubble.w, m_bubble.h, radius());
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_fill(cr);
        cairo_destroy(cr);
        // The input region is taken from the full bubble here, before cut_to_key thins out the
        // same mask for the visible shape.
        cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
        gtk_widget_input_shape_combine_region(m_window, region);
        if (!m_composited) {
            if (m_look.key && has_frame())
                cut_to_key(mask, pad);
            cairo_region_t* shown = gdk_cairo_region_create_from_surface(mask);
            gtk_widget_shape_combine_region(m_window, shown);
            cairo_region_destroy(shown);
        }
        cairo_surface_destroy(mask);
        cairo_region_destroy(region);
    }

    bool has_frame() const {
        // draw and cut_to_key read the pixels through plain indexes and pointers, so a buffer
        // shorter than width × height must be refused here. The factors are widened first, so the
        // product cannot overflow an int.
        return m_frame && m_frame->width > 0 && m_frame->height > 0 &&
               m_frame->pixels.size() >= std::size_t(m_frame->width) * std::size_t(m_frame->height);
    }

    // Clears the mask where the frame drawn over it (aspect fill, centred, as draw does) is under half opaque.
    void cut_to_key(cairo_surface_t* mask, double pad) {
        // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards;
        // otherwise it may go on working with old contents.
        cairo_surface_flush(mask);
        int mw = cairo_image_surface_get_width(mask), mh = cairo_image_surface_get_height(mask);
        int stride = cairo_image_surface_get_stride(mask);
        unsigned char* data = cairo_image_surface_get_data(mask);
        double w = m_bubble.w, h = m_bubble.h;
        // The larger factor fills the bubble and lets the other axis overhang. A 640 × 480 frame
        // in a 300 × 169 bubble gives 300 / 640 = 0.46875, so it is 225 high and starts 28 above
        // the bubble's top.
        double s = std::max(w / m_frame->width, h / m_frame->height);
        double ox = pad + (w - m_frame->width * s) / 2, oy = pad + (h - m_frame->height * s) / 2;
        for (int y = 0; y < mh; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
            // The centre of the mask pixel is mapped back to a frame row. Floor is needed because
            // a plain cast would turn -0.5 into row 0.
            int fy = int(std::floor((y + 0.5 - oy) / s));
            if (fy < 0 || fy >= m_frame->height)
                continue;
            for (int x = 0; x < mw; ++x) {
                int fx = int(std::floor((x + 0.5 - ox) / s));
                if (fx < 0 || fx >= m_frame->width)
                    continue;
                // The top byte of the pixel is its alpha: 127 is cut away, 128 stays.
                if ((m_frame->pixels[std::size_t(fy) * m_frame->width + fx] >> 24) < 128)
                    row[x] = 0;
            }
        }
        cairo_surface_mark_dirty(mask);
    }

    // A share of the shorter side, so the corners scale with the bubble; rounded_path limits it
    // further.
    double radius() const { return std::min(m_bubble.w, m_bubble.h) * corner_factor(m_look.shape); }

    void draw(cairo_t* cr) {
        double pad = margin(m_look);
        double w = m_bubble.w, h = m_bubble.h, r = radius();
        // SOURCE overwrites what is there. With OVER, painting a clear colour would change nothing
        // and old contents would remain.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        // A soft shadow only where a compositor can blend it: radius 8, 2 points down, black at 0.35.
        if (m_composited && m_look.border && !m_look.key) {
            // Eight stacked layers make the soft edge. The outermost lies alone at about 0.044,
            // while next to the bubble all eight add up to about 0.30. The lowest edge is 8 + 2 =
            // 10 points down, inside the margin of 14.
            for (int i = 8; i >= 1; --i) {
                rounded_path(cr, pad - i, pad - i + 2, w + 2 * i, h + 2 * i, r + i);
                cairo_set_source_rgba(cr, 0, 0, 0, 0.35 / 8);
                cairo_fill(cr);
            }
        }
        cairo_save(cr);
        rounded_path(cr, pad, pad, w, h, r);
        cairo_clip(cr);
        // With the key on the ground is almost clear, 0.012 × 255 or about 3 of 255, so the
        // desktop shows where the frame is transparent. Otherwise a dark grey stands in until a
        // frame arrives.
        if (m_look.key)
            cairo_set_source_rgba(cr, 0, 0, 0, 0.012);
        else
            cairo_set_source_rgba(cr, 0.12, 0.12, 0.12, 1);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        if (has_frame()) {
            // The surface borrows the frame's memory without a copy; m_frame keeps it alive
            // throughout, and it is only read, which makes the const_cast harmless. Cairo takes
            // ARGB32 as premultiplied colour.
            cairo_surface_t* img = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(m_frame->pixels.data())),
                CAIRO_FORMAT_ARGB32, m_frame->width, m_frame->height, m_frame->width * 4);
            // Aspect fill, centred: the camera side already made the bubble's pixel size.
            double s = std::max(w / m_frame->width, h / m_frame->height);
            cairo_translate(cr, pad + (w - m_frame->width * s) / 2, pad + (h - m_frame->height * s) / 2);
            cairo_scale(cr, s, s);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_surface_destroy(img);
        }
        // Ends both the clip and the frame's scaling, so the ring is drawn in window units again.
        cairo_restore(cr);
        // The ring lies inside the bubble's edge, as a layer border does.
        if (m_look.border) {
            rounded_path(cr, pad + 1.5, pad + 1.5, w - 3, h - 3, std::max(0.0, r - 1.5));
            cairo_set_line_width(cr, 3);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
            cairo_stroke(cr);
        }
    }

    gboolean press(GdkEventButton* e) {
        // GTK sends extra double and triple click events besides the plain presses; they are
        // swallowed here so that they start nothing.
        if (e->type != GDK_BUTTON_PRESS)
            return TRUE;
        if (e->button == 3) {
            popup_menu(reinterpret_cast<GdkEvent*>(e));
            return TRUE;
        }
        if (e->button != 1)
            return FALSE;
        // Picking uses up exactly one left press and starts no drag. The position is passed as a
        // fraction of the bubble: x = 114 with a margin of 14 and a width of 200 gives 0.5.
        if (m_picking) {
            double pad = margin(m_look);
            m_picking = false;
            update_cursor();
            if (m_bubble.w > 0 && m_bubble.h > 0)
                cam_capture().pick_at((e->x - pad) / m_bubble.w, (e->y - pad) / m_bubble.h);
            return TRUE;
        }
        m_drag = true;
        // Root coordinates are needed because the window moves with the pointer; positions
        // relative to it would shift during the drag.
        m_drag_x = e->x_root;
        m_drag_y = e->y_root;
        m_drag_from = m_bubble;
        return TRUE;
    }

    gboolean motion(GdkEventMotion* e) {
        if (!m_drag || !m_window)
            return FALSE;
        // Computed from the rectangle at the press and the whole distance since, not step by step.
        // Clamping at an edge therefore loses nothing, and the bubble stays under the pointer when
        // it comes back.
        m_bubble = dragged_bubble(m_look, m_bounds, m_drag_from, e->x_root - m_drag_x, e->y_root - m_drag_y);
        double pad = margin(m_look);
        // Size and shape do not change in a drag, so moving the window is enough.
        move_window(std::max(1, to_coord(m_bubble.w + 2 * pad)), std::max(1, to_coord(m_bubble.h + 2 * pad)));
        return TRUE;
    }

    gboolean release(GdkEventButton* e) {
        if (e->button != 1)
            return FALSE;
        // A press used for picking never set m_drag, so its release reports nothing. A plain click
        // without movement does report the centre, unless the bounds are empty.
        bool was = m_drag;
        m_drag = false;
        if (was && m_window && take_centre(m_look, m_bounds, m_bubble))
            notify(false, std::nullopt);
        return TRUE;
    }

    gboolean scroll(GdkEventScroll* e) {
        double dy = 0;
        bool precise = false;
        bool ended = false;
        switch (e->direction) {
        case GDK_SCROLL_UP:
            dy = 8;
            break;
        case GDK_SCROLL_DOWN:
            dy = -8;
            break;
        case GDK_SCROLL_SMOOTH: {
            GdkDevice* source = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(e));
            // A touchpad sends many small steps and then a stop event, so its report waits for
            // that stop. Other devices may send none and rely on the timer alone.
            precise = source && gdk_device_get_source(source) == GDK_SOURCE_TOUCHPAD;
            ended = gdk_event_is_scroll_stop_event(reinterpret_cast<GdkEvent*>(e));
            // One smooth unit is one notch's worth; GDK counts downward as positive.
            dy = -e->delta_y * 8;
            break;
        }
        default:
            return FALSE;
        }
        double next = scrolled_size(m_look.size, dy, m_bounds);
        // The size changes on screen at once through layout, while the listener hears of it only
        // after the pause in schedule_notify.
        if (!(next == m_look.size)) {
            m_look.size = next;
            layout();
        }
        if (!precise || ended)
            schedule_notify();
        return TRUE;
    }

    void schedule_notify() {
        // Each call starts the 500 ms again, so a run of wheel steps ends in one event with the
        // final size.
        cancel_timer();
        m_timer = g_timeout_add(
            500,
            +[](gpointer) -> gboolean {
                Panel& p = Panel::shared();
                // Forgotten before the source ends itself; otherwise a later cancel_timer would
                // try to remove an id that no longer exists.
                p.m_timer = 0;
                p.notify(false, std::nullopt);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    void cancel_timer() {
        if (m_timer)
            g_source_remove(m_timer);
        m_timer = 0;
    }

    void update_cursor() {
        if (!m_area)
            return;
        GdkWindow* gw = gtk_widget_get_window(m_area);
        if (!gw)
            return;
        GdkCursor* c = bubble_cursor(gdk_window_get_display(gw), m_picking);
        // GDK keeps its own reference to the cursor, so the one from bubble_cursor can be dropped
        // right after.
        gdk_window_set_cursor(gw, c);
        if (c)
            g_object_unref(c);
    }

    std::string text(const std::string& key) const { return label_text(m_labels, key); }

    // The change steps: an edit that leaves the look equal does nothing at all.
    void change(const std::function<void(CamLook&)>& edit) {
        // The edit works on m_look itself and this copy is what it is compared with. Choosing the
        // entry that is already in force therefore sends no event and does not restart the camera.
        CamLook before = m_look;
        edit(m_look);
        if (looks_equal(before, m_look))
            return;
        layout();
        cam_capture().push_look(m_look);
        // Only another device needs a new start; the listener is told last, when the panel has
        // finished its own steps.
        if (!(before.device == m_look.device))
            start_capture();
        notify(false, std::nullopt);
    }

    void apply_colour(double r, double g, double b) {
        // A colour found in the picture also switches the key on. If that same colour is already
        // in force, change does nothing.
        std::string colour = colour_text(r, g, b);
        change([&](CamLook& l) {
            l.key = true;
            l.key_color = colour;
        });
    }

    void popup_menu(GdkEvent* trigger) {
        // The menu is built afresh for each click, so its marks, labels and camera list match the
        // current state.
        GtkWidget* menu = build_menu();
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                             // Later: the chosen item is activated after the menu deactivates.
                             g_idle_add(
                                 +[](gpointer w) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(w));
                                     return G_SOURCE_REMOVE;
                                 },
                                 m);
                         }),
                         nullptr);
        gtk_menu_attach_to_widget(GTK_MENU(menu), m_area, nullptr);
        gtk_widget_show_all(menu);
        gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    }

    GtkWidget* build_menu() {
        GtkWidget* menu = gtk_menu_new();
        const CamLook& l = m_look;
        std::vector<GtkWidget*> shapes;
        for (const char* s : {"circle", "rounded", "square", "wide", "tall"}) {
            std::string name = s;
            // The name is captured by value because the action runs long after this loop has
            // ended.
            shapes.push_back(item(text("shape." + name), l.shape == name,
                                  [this, name] { change([&](CamLook& k) { k.shape = name; }); }));
        }
        sub(menu, text("shape"), shapes);

        std::vector<GtkWidget*> sizes;
        for (auto [key, value] :
             {std::pair{"size.s", 140.0}, {"size.m", 200.0}, {"size.l", 280.0}, {"size.xl", 380.0}}) {
            // A plain copy, because a structured binding cannot be captured by a lambda before
            // C++20.
            double v = value;
            // Wheel steps can leave a size between the presets: 200.4 still marks the 200 entry,
            // 208 marks none.
            sizes.push_back(item(text(key), std::abs(l.size - v) < 1,
                                 [this, v] { change([&](CamLook& k) { k.size = v; }); }));
        }
        sizes.push_back(gtk_separator_menu_item_new());
        // This entry only shows a text: it has no action and is greyed out.
        GtkWidget* hint = item(text("size.hint"), std::nullopt, nullptr);
        gtk_widget_set_sensitive(hint, FALSE);
        sizes.push_back(hint);
        sub(menu, text("size"), sizes);

        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(text("mirror"), l.mirror, [this] {
                                  change([](CamLook& k) { k.mirror = !k.mirror; });
                              }));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(text("border"), l.border, [this] {
                                  change([](CamLook& k) { k.border = !k.border; });
                              }));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());

        const std::string green = "#00b140", blue = "#0047bb";
        std::vector<GtkWidget*> keys;
        keys.push_back(item(text("key.off"), !l.key, [this] { change([](CamLook& k) { k.key = false; }); }));
        keys.push_back(item(text("key.green"), l.key && l.key_color == green, [this, green] {
            change([&](CamLook& k) {
                k.key = true;
                k.key_color = green;
            });
        }));
        keys.push_back(item(text("key.blue"), l.key && l.key_color == blue, [this, blue] {
            change([&](CamLook& k) {
                k.key = true;
                k.key_color = blue;
            });
        }));
        // Marked for every key colour other than the two presets, so also for one taken with the
        // pick entry. The comparison is by text, and "#00B140" would count as another colour.
        keys.push_back(item(text("key.edges"), l.key && l.key_color != green && l.key_color != blue,
                            [] { cam_capture().pick_edges(); }));
        // This only arms the mode; press does the picking on the next left click in the bubble.
        keys.push_back(item(text("key.pick"), false, [this] {
            m_picking = true;
            update_cursor();
        }));
        keys.push_back(gtk_separator_menu_item_new());
        for (auto [key, value] : {std::pair{"key.weak", 0.25}, {"key.mid", 0.5}, {"key.strong", 0.75}}) {
            double v = value;
            GtkWidget* w = item(text(key), std::abs(l.key_strength - v) < 0.01,
                                [this, v] { change([&](CamLook& k) { k.key_strength = v; }); });
            // The strengths can be chosen only while the key is on; the current one stays marked
            // either way.
            gtk_widget_set_sensitive(w, l.key);
            keys.push_back(w);
        }
        sub(menu, text("key"), keys);

        auto list = cam_capture().devices();
        // A submenu with a single camera would offer no choice, so it appears from two on.
        if (list.size() > 1) {
            std::string current;
            for (const auto& d : list)
                if (d.id == l.device)
                    current = d.id;
            // When the look's device is not connected, the mark falls back to the default camera,
            // the same second choice that start_capture makes.
            if (current.empty())
                current = cam_capture().default_device();
            std::vector<GtkWidget*> cams;
            for (const auto& d : list) {
                std::string id = d.id;
                cams.push_back(item(d.name, !current.empty() && d.id == current,
                                    [this, id] { change([&](CamLook& k) { k.device = id; }); }));
            }
            sub(menu, text("device"), cams);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        // Hiding comes first and cancels a waiting size report, so no delayed event follows the
        // closed one.
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(text("close"), std::nullopt, [this] {
                                  hide();
                                  notify(true, std::nullopt);
                              }));
        return menu;
    }

    GtkWidget* m_window = nullptr;
    GtkWidget* m_area = nullptr;
    bool m_composited = false;
    // Whether show has ever pushed a look to the capture.
    bool m_pushed = false;
    CamLook m_look;
    Box m_bounds;
    // The bubble without its margin, in global points; window position, shape and drawing are all
    // worked out from it.
    Box m_bubble;
    std::map<std::string, std::string> m_labels;
    bool m_picking = false;
    // Zero when no report is waiting; GLib never hands out 0 as a source id.
    guint m_timer = 0;
    bool m_drag = false;
    // The pointer's place at the press, in root coordinates; together with m_drag_from it fixes
    // the start of the drag.
    double m_drag_x = 0, m_drag_y = 0;
    Box m_drag_from;
    // The frame on screen, touched only by the main thread and thus outside the mutex.
    std::shared_ptr<const CamFrame> m_frame;
    // The newest frame from the camera thread not yet taken by the main thread, and whether a callback for it
    // is on its way.
    std::mutex m_pending_mutex;
    std::shared_ptr<const CamFrame> m_pending;
    bool m_pending_posted = false;
};

char* code_reply(const char* code) {
    return make_reply({{"ok", false}, {"code", code}});
}

} // namespace

// Nothing may be thrown from here towards the callback, so any failure while building the text
// yields an empty object.
std::string cam_event_text(const CamLook& look, bool closed, const std::optional<std::string>& error) {
    try {
        Json look_json = look_to_json(look);
        Json event{{"look", look_json}, {"closed", closed}};
        if (error)
            event["error"] = *error;
        // Text from outside, such as a device id, may hold invalid UTF-8; the replace handler puts
        // a substitute character there, where the default one would throw.
        return event.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

// The request, the access and the device list are checked on the calling thread, so a refusal
// leaves a bubble already on screen as it was.
char* cam_show(const char* text) {
    auto request = decode_show_request(text);
    if (!request)
        return code_reply("badJob");
    if (cam_capture().access() == CamAccess::Denied)
        return code_reply("noCamera");
    if (cam_capture().devices().empty())
        return code_reply("noDevice");
    // Set as the last step of the work, so it stays false without a display. Capturing it by
    // reference works because run_on_main returns only when the work is over.
    bool shown = false;
    run_on_main([&] {
        // Without a display there is no window to make; GTK would end the process.
        if (!gdk_display_get_default())
            return;
        Panel& p = Panel::shared();
        p.show(*request);
        p.start_capture();
        shown = true;
    });
    if (!shown)
        return code_reply("noDisplay");
    return make_reply({{"ok", true}});
}

void cam_hide() {
    run_on_main([] {
        if (gdk_display_get_default())
            Panel::shared().hide();
    });
}

char* cam_devices() {
    Json list = Json::array();
    for (const auto& d : cam_capture().devices())
        list.push_back(Json{{"id", d.id}, {"name", d.name}});
    return make_reply(list, "[]");
}

void cam_listen(CamCallback callback, void* ctx) {
    // A null callback ends the listening, and its context is then forgotten too.
    g_ctx.store(callback ? ctx : nullptr);
    g_callback.store(callback);
}

// This and the two functions below read the panel directly, without run_on_main, so they belong on
// the main thread. The window is null until the first show.
GtkWidget* cam_window() {
    return Panel::shared().window();
}
CamLook cam_current_look() {
    return Panel::shared().look();
}
bool cam_picking() {
    return Panel::shared().picking();
}

} // namespace cvm
