// The seam to the camera side, with a capture double: which device starts, the pixel size asked for, the
// picture drawn inside the shape, colour measuring and stopping. Real windows on the test desktop.
#include "cam_capture.h"
#include "cam_panel.h"
#include "reply.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include "testing/x_desktop.h"
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <thread>

#ifdef CAM_HIDPI
#define CamSeam CamSeamHiDpi // its own test names beside the scale-1 run
#endif

namespace cvm {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace x_desktop;

// Stands in for the real camera side: it records what the panel asks for and keeps the panel's
// sinks, so a test can play the camera by calling them. One instance serves the whole suite and
// its records are not reset between tests, so tests read the last entry or a difference, not a
// total.
struct Double : CamCapture {
    std::vector<CamDevice> list{{"cam-a", "Front"}, {"cam-b", "Desk"}};
    std::vector<std::string> starts;
    int stops = 0, edges = 0;
    int out_w = 0, out_h = 0;
    // One entry per picking click. The picking test expects exactly one, so another test that
    // picks in the same process would break it.
    std::vector<std::pair<double, double>> picks;
    CamLook pushed;
    CamSinks sinks;

    std::vector<CamDevice> devices() override { return list; }
    // Deliberately the second device in the list, so falling back to the default can be told apart
    // from taking the first entry.
    std::string default_device() override { return "cam-b"; }
    CamAccess access() override { return CamAccess::Granted; }
    void set_sinks(CamSinks s) override { sinks = std::move(s); }
    void start(const std::string& id) override { starts.push_back(id); }
    void push_look(const CamLook& l) override { pushed = l; }
    void set_output_size(int w, int h) override {
        out_w = w;
        out_h = h;
    }
    void stop() override { ++stops; }
    void pick_edges() override { ++edges; }
    void pick_at(double u, double v) override { picks.emplace_back(u, v); }
};
// Borrowed pointer: ownership goes to set_cam_capture, so this is usable only while that capture
// stays installed.
Double* g_double = nullptr;
std::vector<Json> g_events;


// Sends a real press and release through the X server at desktop coordinates, then runs the main
// loop so GTK can handle them. After a right click it also waits for the menu, because keys sent
// earlier would not reach it.
void click(int x, int y, unsigned b) {
    x_desktop::pointer_to(x, y);
    XTestFakeButtonEvent(xdpy(), b, True, 0);
    XTestFakeButtonEvent(xdpy(), b, False, 0);
    XFlush(xdpy());
    pump_for(300ms);
    if (b == 3) // the menu holds the keyboard from the moment it is up
        pump_until([] {
            bool up = false;
            // GTK puts a popup menu in a toplevel window of its own, so an open menu shows up as a
            // mapped menu child of some toplevel. The returned list must be freed, but not the
            // windows in it.
            GList* all = gtk_window_list_toplevels();
            for (GList* i = all; i; i = i->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
                up = up || (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child));
            }
            g_list_free(all);
            return up;
        });
}
void key(const char* name) {
    x_desktop::key_tap(name);
}

Json show(Json look_changes = Json::object()) {
    Json look = look_to_json(CamLook{});
    // Overwrites only the keys a test names; the rest keep the defaults of CamLook.
    look.update(look_changes);
    // Bounds 0, 0, 800 × 600 with the centre in the middle: bubble 300..500 × 200..400.
    Json req{{"look", look}, {"bx", 0}, {"by", 0}, {"bw", 800}, {"bh", 600}, {"labels", Json::object()}};
    // The reply belongs to the caller and is released with free once parsed.
    char* reply = cam_show(req.dump().c_str());
    Json out = Json::parse(reply);
    std::free(reply);
    return out;
}

class CamSeam : public ::testing::Test {
  protected:
    // Runs once for the suite. The double is installed before any show, so the panel works with it
    // from the first bubble on.
    static void SetUpTestSuite() {
        gtk_init(nullptr, nullptr);
        auto d = std::make_unique<Double>();
        g_double = d.get();
        set_cam_capture(std::move(d));
        cam_listen(
            +[](void*, const char* t) { g_events.push_back(Json::parse(t)); }, nullptr);
    }
    void SetUp() override { g_events.clear(); }
    // Hiding sends no event; the short pump lets the window go away and late callbacks run before
    // the next test clears the event list.
    void TearDown() override {
        cam_hide();
        pump_for(100ms);
    }
};

#ifndef CAM_HIDPI
TEST_F(CamSeam, StartsTheChosenOrDefaultDeviceAndAsksForThePixelSize) {
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}, {"device", "cam-a"}}), (Json{{"ok", true}}));
    EXPECT_EQ(g_double->starts.back(), "cam-a");
    EXPECT_EQ(g_double->out_w, 200);
    EXPECT_EQ(g_double->out_h, 200);
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}, {"device", "gone"}}), (Json{{"ok", true}}));
    EXPECT_EQ(g_double->starts.back(), "cam-b") << "an unknown device takes the system's default";
    // Counted as a difference, since the teardown of earlier tests has already raised the number.
    int stops = g_double->stops;
    cam_hide();
    EXPECT_EQ(g_double->stops, stops + 1) << "hiding stops the camera";
}

TEST_F(CamSeam, FramesAreDrawnClippedToTheShape) {
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}, {"border", false}}), (Json{{"ok", true}}));
    // Read before any frame arrives, so the later comparison works with whatever the desktop shows
    // there. The point is 97 left of and 97 above the centre, about 137 away, while the circle's
    // radius is 100.
    auto outside = pixel(303, 203);
    auto frame = std::make_shared<CamFrame>();
    frame->width = g_double->out_w;
    frame->height = g_double->out_h;
    frame->pixels.assign(std::size_t(frame->width) * frame->height, 0xFFFF0000u); // opaque red
    // Handed over from a thread of the camera side, as real frames are.
    std::thread([f = std::shared_ptr<const CamFrame>(frame)] { g_double->sinks.frame(f); }).join();
    // The frame reaches the window through the main loop, so the pixel is polled instead of read
    // once.
    EXPECT_TRUE(pump_until([] {
        auto p = pixel(400, 300);
        return p[0] > 240 && p[1] < 15 && p[2] < 15;
    })) << pixel(400, 300)[0];
    EXPECT_EQ(pixel(303, 203), outside) << "the box corner lies outside the circle";
}

// A camera faster than a busy main loop: while one long callback holds the loop, the camera thread hands over
// many frames. Only the newest may wait for the loop (not a callback and a frame for each), and once the loop
// runs again the bubble shows that newest frame.
TEST_F(CamSeam, ABusyMainLoopHoldsOnlyTheNewestFrame) {
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}, {"border", false}}), (Json{{"ok", true}}));
    pump_for(300ms);
    constexpr int kFrames = 120;
    // Lives on the test's stack and is used by the idle callback and its thread. The weak pointers
    // note which frames are still alive without keeping them alive.
    struct Busy {
        std::vector<std::weak_ptr<const CamFrame>> sent;
        std::size_t waiting = 0;
        bool done = false;
    } busy;
    g_idle_add(
        [](gpointer p) -> gboolean {
            // Joining the thread inside an idle callback blocks the main loop for the whole
            // hand-over, so nothing can be drawn or dispatched until all 120 frames are in.
            auto& b = *static_cast<Busy*>(p);
            std::thread([&b] {
                for (int i = 0; i < kFrames; ++i) {
                    auto f = std::make_shared<CamFrame>();
                    f->width = g_double->out_w;
                    f->height = g_double->out_h;
                    // Red frames, the newest green.
                    f->pixels.assign(std::size_t(f->width) * f->height, i + 1 < kFrames ? 0xFFFF0000u : 0xFF00FF00u);
                    b.sent.push_back(f);
                    g_double->sinks.frame(std::move(f));
                }
            }).join();
            // Must be counted before the callback returns: the loop is still blocked here, so a
            // live frame is one kept waiting. A queue would give 120.
            for (const auto& w : b.sent)
                b.waiting += !w.expired();
            b.done = true;
            return G_SOURCE_REMOVE;
        },
        &busy);
    ASSERT_TRUE(pump_until([&] { return busy.done; }));
    EXPECT_LE(busy.waiting, 1u) << "frames kept for a blocked main loop";
    EXPECT_TRUE(pump_until([] {
        auto p = pixel(400, 300);
        return p[1] > 240 && p[0] < 15 && p[2] < 15;
    })) << "the newest frame is shown: " << pixel(400, 300)[0] << "," << pixel(400, 300)[1];
    std::size_t alive = 0;
    for (const auto& w : busy.sent)
        alive += !w.expired();
    EXPECT_EQ(alive, 1u) << "only the shown frame is held once the loop has run";
}

// The cursor of the bubble's drawing area is the one the bubble asks for in that state.
bool cursor_is(bool picking) {
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(cam_window()));
    GdkWindow* gw = gtk_widget_get_window(area);
    // Both calls return new references, released below, whereas the window's own cursor is
    // borrowed and must not be. The second cursor proves that the two states differ; otherwise a
    // match would say nothing.
    GdkCursor* want = bubble_cursor(gdk_window_get_display(gw), picking);
    GdkCursor* other = bubble_cursor(gdk_window_get_display(gw), !picking);
    GdkCursor* have = gdk_window_get_cursor(gw);
    // X cursors are cached per display: the same name gives the same cursor object.
    bool same = have && have == want && want != other;
    g_object_unref(want);
    g_object_unref(other);
    return same;
}

TEST_F(CamSeam, PickedColourBecomesTheKeyOnceAndTheClickGivesFractions) {
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}}), (Json{{"ok", true}}));
    pump_for(300ms);
    EXPECT_TRUE(cursor_is(false)) << "an open hand";
    // Menu: shape, size, mirror, border, key → its fifth entry picks from a click.
    click(400, 300, 3);
    // The first Down selects the first entry, so five reach the key entry. Right opens its submenu
    // on the first entry, and four more reach the fifth.
    for (int i = 0; i < 5; ++i)
        key("Down");
    key("Right");
    for (int i = 0; i < 4; ++i)
        key("Down");
    key("Return");
    ASSERT_TRUE(pump_until([] { return cam_picking(); }));
    EXPECT_TRUE(cursor_is(true)) << "a crosshair while picking";
    click(350, 250, 1);
    EXPECT_TRUE(cursor_is(false)) << "the open hand again";
    ASSERT_EQ(g_double->picks.size(), 1u);
    // The bubble spans 300 to 500 across, so (350 - 300) / 200 = 0.25; down it is (250 - 200) /
    // 200 = 0.25.
    EXPECT_NEAR(g_double->picks[0].first, 0.25, 0.01);
    EXPECT_NEAR(g_double->picks[0].second, 0.25, 0.01);
    EXPECT_FALSE(cam_picking());
    EXPECT_TRUE(g_events.empty()) << "a picking click is no drag";

    std::thread([] { g_double->sinks.colour(0, 0.694, 0.251); }).join();
    ASSERT_TRUE(pump_until([] { return g_events.size() == 1; }));
    EXPECT_EQ(g_events[0]["look"]["key"], true);
    // Channels from 0 to 1 become bytes: 0.694 × 255 ≈ 177 = b1 and 0.251 × 255 ≈ 64 = 40.
    EXPECT_EQ(g_events[0]["look"]["keyColor"], "#00b140");
    EXPECT_EQ(g_double->pushed.key, true) << "the camera side gets the new look";
    std::thread([] { g_double->sinks.colour(0, 0.694, 0.251); }).join();
    // A missing event cannot be polled for, so the loop gets a fixed time in which one would have
    // come.
    pump_for(300ms);
    EXPECT_EQ(g_events.size(), 1u) << "an unchanged look sends nothing";
}

struct Entry {
    std::string title;
    bool checked = false, sensitive = true;
    std::vector<Entry> sub;
};
// Copies the menu into plain values, going down into submenus, so checks do not depend on widgets
// that vanish when it closes. The child list is freed, the widgets are borrowed.
std::vector<Entry> entries(GtkMenuShell* shell) {
    std::vector<Entry> out;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* k = kids; k; k = k->next) {
        GtkWidget* w = GTK_WIDGET(k->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            out.push_back({"-"});
            continue;
        }
        Entry e{gtk_menu_item_get_label(GTK_MENU_ITEM(w))};
        e.checked = GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
        e.sensitive = gtk_widget_get_sensitive(w);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
            e.sub = entries(GTK_MENU_SHELL(sub));
        out.push_back(e);
    }
    g_list_free(kids);
    return out;
}
// The context menu that is up, read from its widgets.
std::vector<Entry> open_menu() {
    // Stays empty when no menu is up, which callers use to wait for both opening and closing.
    std::vector<Entry> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i; i = i->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
            out = entries(GTK_MENU_SHELL(child));
    }
    g_list_free(all);
    return out;
}
// Joins the titles with "|", adding "*" for checked and "~" for disabled: "key.mid*~" is checked
// but cannot be chosen.
std::string titles(const std::vector<Entry>& list) {
    std::string s;
    for (const auto& e : list)
        s += (s.empty() ? "" : "|") + e.title + (e.checked ? "*" : "") + (e.sensitive ? "" : "~");
    return s;
}

TEST_F(CamSeam, MenuEntriesChecksAndEnabledRules) {
    // The first row is the default look: with the key off, the strengths are disabled. The second
    // uses in-between values: size 280.5 still checks size.l, strength 0.745 checks key.strong,
    // and a colour that is neither green nor blue checks key.edges. With a single camera the
    // device entry is gone.
    struct Row {
        Json look;
        std::vector<CamDevice> devices;
        const char* top;
        const char* shapes;
        const char* sizes;
        const char* keys;
    } rows[] = {
        {Json{{"x", 0.5}, {"y", 0.5}},
         {{"cam-a", "Front"}, {"cam-b", "Desk"}},
         "shape|size|mirror*|border*|-|key|device|-|close",
         "shape.circle*|shape.rounded|shape.square|shape.wide|shape.tall",
         "size.s|size.m*|size.l|size.xl|-|size.hint~",
         "key.off*|key.green|key.blue|key.edges|key.pick|-|key.weak~|key.mid*~|key.strong~"},
        {Json{{"x", 0.5},
              {"y", 0.5},
              {"shape", "wide"},
              {"size", 280.5},
              {"mirror", false},
              {"key", true},
              {"keyColor", "#123456"},
              {"keyStrength", 0.745}},
         {{"cam-a", "Front"}},
         "shape|size|mirror|border*|-|key|-|close",
         "shape.circle|shape.rounded|shape.square|shape.wide*|shape.tall",
         "size.s|size.m|size.l*|size.xl|-|size.hint~",
         "key.off|key.green|key.blue|key.edges*|key.pick|-|key.weak|key.mid|key.strong*"},
    };
    for (const auto& r : rows) {
        g_double->list = r.devices;
        ASSERT_EQ(show(r.look), (Json{{"ok", true}}));
        pump_for(300ms);
        click(400, 300, 3);
        std::vector<Entry> menu;
        ASSERT_TRUE(pump_until([&] { return !(menu = open_menu()).empty(); }));
        EXPECT_EQ(titles(menu), r.top) << "labels fall back to their keys";
        EXPECT_EQ(titles(menu[0].sub), r.shapes);
        EXPECT_EQ(titles(menu[1].sub), r.sizes);
        EXPECT_EQ(titles(menu[5].sub), r.keys);
        if (r.devices.size() > 1)
            EXPECT_EQ(titles(menu[6].sub), "Front|Desk*")
                << "no device chosen: the system default is checked";
        // The open menu holds the keyboard, so it has to be closed before the next row shows and
        // clicks again.
        key("Escape");
        pump_until([] { return open_menu().empty(); }, 3s);
    }
    // The double is shared, and later tests need both cameras.
    g_double->list = {{"cam-a", "Front"}, {"cam-b", "Desk"}};
    EXPECT_TRUE(g_events.empty()) << "looking at the menu changes nothing";
}

TEST_F(CamSeam, CameraMenuChangesTheDevice) {
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}, {"device", "cam-a"}}), (Json{{"ok", true}}));
    pump_for(300ms);
    // Shape, size, mirror, border, key, camera.
    click(400, 300, 3);
    // Keyboard movement skips the separator, so the sixth Down lands on the device entry. Right
    // then selects Front and one more Down selects Desk.
    for (int i = 0; i < 6; ++i)
        key("Down");
    key("Right");
    key("Down");
    key("Return");
    ASSERT_TRUE(pump_until([] { return g_events.size() == 1; }));
    EXPECT_EQ(g_events[0]["look"]["device"], "cam-b");
    EXPECT_EQ(g_double->starts.back(), "cam-b");
}

#endif

// Run once more with GDK_SCALE=2 (cam_panel_hidpi_e2e_test): the camera side is asked for device pixels.
TEST_F(CamSeam, PixelSizeIsThePointSizeTimesTheScale) {
    ASSERT_EQ(show(Json{{"x", 0.5}, {"y", 0.5}, {"shape", "wide"}, {"size", 100}}), (Json{{"ok", true}}));
    // The scale is read from the GDK window, so the bubble has to be on screen first.
    ASSERT_TRUE(pump_until([] { return cam_window() && gtk_widget_get_mapped(cam_window()); }));
    int scale = gdk_window_get_scale_factor(gtk_widget_get_window(cam_window()));
#ifdef CAM_HIDPI
    EXPECT_EQ(scale, 2);
#endif
    // Wide at 100: 150 × 84 points (84.375 rounded).
    EXPECT_TRUE(pump_until([&] { return g_double->out_w == 150 * scale && g_double->out_h == 84 * scale; }))
        << g_double->out_w << "x" << g_double->out_h;
}

} // namespace
} // namespace cvm
