// The camera bubble through the built library, as the program drives it: dlopen, the four exports, a test
// camera, real X input (XTest) on the test desktop without a compositor. The GLib loop runs on this thread;
// exports that must hop to it are called from a worker.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include "testing/x_desktop.h"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace x_desktop;
// Compared with the whole reply, so a success that carried further fields would fail too.
const json kOk{{"ok", true}};

// The caller must name F, because nothing in the arguments reveals the function's type. Each Lib
// member passes its own declared type, so the pointer type is written just once.
template <class F> F sym(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

// Members are initialised in the order they are declared, so handle must stay first: the lookups
// below it use it. RTLD_NOW makes an unresolved function fail the load itself instead of a later
// call, and RTLD_LOCAL keeps the library's symbols out of the lookups of other libraries.
struct Lib {
    void* handle = dlopen(KR_MEDIA_FILE, RTLD_NOW | RTLD_LOCAL);
    char* (*show)(const char*) = sym<decltype(show)>(handle, "cv_cam_show");
    void (*hide)() = sym<decltype(hide)>(handle, "cv_cam_hide");
    char* (*devices)() = sym<decltype(devices)>(handle, "cv_cam_devices");
    void (*listen)(void (*)(void*, const char*), void*) = sym<decltype(listen)>(handle, "cv_cam_listen");
    void (*free)(char*) = sym<decltype(free)>(handle, "cv_media_free");
};
// Loads the library on the first call and keeps it for the rest of the process. Initialisation of
// a local static is thread-safe, which matters because the workers in show and hide call this too.
Lib& lib() {
    static Lib l;
    return l;
}

// One callback as it arrived: its parsed text, whether it came on the loop's thread, and when. The
// steady clock lets a test measure the delay after its last input.
struct Event {
    json body;
    bool on_main = false;
    Clock::time_point at;
};
std::thread::id g_main;
// Guards g_events, which on_event fills on whatever thread the library calls from.
std::mutex g_mutex;
std::vector<Event> g_events;

// Parsing copies what is needed from the text, so the pointer is not kept beyond the callback.
void on_event(void*, const char* text) {
    std::lock_guard lock(g_mutex);
    g_events.push_back({json::parse(text), std::this_thread::get_id() == g_main, Clock::now()});
}
std::size_t event_count() {
    std::lock_guard lock(g_mutex);
    return g_events.size();
}
// Returns a copy, so the test can read it after the lock is gone. An index with no event yet
// throws instead of reading past the end; tests wait on event_count first.
Event event_at(std::size_t i) {
    std::lock_guard lock(g_mutex);
    return g_events.at(i);
}


// Copies the reply before giving the memory back through the library's own free function. A null
// reply becomes empty text, which json::parse rejects by throwing.
std::string take(char* reply) {
    std::string s = reply ? reply : "";
    lib().free(reply);
    return s;
}

// cv_cam_show from another thread, as the program calls it, while this thread runs the loop.
json show(const std::string& request) {
    // Waiting with f.get() alone would block the very loop the worker's call needs, so the loop is
    // pumped while the future is polled with a zero wait. std::launch::async is required: a
    // deferred task would never report ready. The lambda owns a copy of the request, which keeps
    // c_str() valid for the whole call.
    auto f = std::async(std::launch::async, [request] { return take(lib().show(request.c_str())); });
    EXPECT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }, 20s));
    return json::parse(f.get());
}
void hide() {
    // The hide has to reach the loop's thread as well, so it is pumped in the same way as show.
    auto f = std::async(std::launch::async, [] { lib().hide(); });
    EXPECT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }, 20s));
}

// A complete valid look with single fields replaced by name, so a test states only what it
// changes: look({{"size", 380}}) keeps the circle, the mirror and the rest.
json look(json changes = json::object()) {
    json l{{"device", ""},      {"shape", "circle"}, {"size", 200},
           {"x", 0.86},         {"y", 0.8},          {"mirror", true},
           {"border", true},    {"key", false},      {"keyColor", "#00b140"},
           {"keyStrength", 0.5}};
    l.update(changes);
    return l;
}
std::string request(json l, double bx = 0, double by = 0, double bw = 1920, double bh = 1080,
                    json labels = json::object()) {
    return json{{"look", l}, {"bx", bx}, {"by", by}, {"bw", bw}, {"bh", bh}, {"labels", labels}}.dump();
}

// Finds the bubble among this process's toplevels by its window role, or gives null if there is
// none. A window may have no role at all, hence the check before the comparison. Only the list is
// freed, since the windows in it are not owned by the caller.
GtkWindow* bubble() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i; i = i->next)
        if (const char* role = gtk_window_get_role(GTK_WINDOW(i->data));
            role && std::string(role) == "cv-camera-bubble")
            found = GTK_WINDOW(i->data);
    g_list_free(all);
    return found;
}
bool bubble_mapped() {
    GtkWindow* w = bubble();
    return w && gtk_widget_get_mapped(GTK_WIDGET(w));
}

// The window's rectangle as the X server has it.
struct XRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const XRect&) const = default;
};
// A window that is missing or not yet realised has no X window to ask about and gives an all-zero
// rectangle, which no expected rectangle in these tests equals.
XRect x_rect() {
    GtkWindow* w = bubble();
    if (!w || !gtk_widget_get_window(GTK_WIDGET(w)))
        return {};
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
    Window root, child;
    int x, y;
    unsigned int width, height, border, depth;
    if (!XGetGeometry(xdpy(), xid, &root, &x, &y, &width, &height, &border, &depth))
        return {};
    // XGetGeometry reports the position relative to the parent, and a window manager may have put
    // the window inside a frame of its own. Translating the window's origin to the root gives the
    // place on the screen.
    XTranslateCoordinates(xdpy(), xid, root, 0, 0, &x, &y, &child);
    return {x, y, int(width), int(height)};
}
// Lets a failed expectation print the rectangle in readable form.
std::ostream& operator<<(std::ostream& o, const XRect& r) {
    return o << r.x << "," << r.y << " " << r.w << "x" << r.h;
}
// Mapping, moving and resizing reach the X server some time after show has returned, so the
// rectangle is polled while the loop runs. The mapped check keeps a hidden window that still has
// its old geometry from passing.
bool wait_rect(const XRect& want) {
    return pump_until([&] { return bubble_mapped() && x_rect() == want; });
}


void move_to(int x, int y) {
    x_desktop::pointer_to(x, y);
}
void key(const char* name) {
    x_desktop::key_tap(name);
}

// A context menu of this process is up (it holds the pointer and keyboard grab from its popup on).
bool menu_up() {
    bool up = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i; i = i->next) {
        // GTK puts a popup menu into a toplevel of its own, as that window's child. That window
        // can outlive the popup, so the menu must also be mapped to count as open.
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
            up = true;
    }
    g_list_free(all);
    return up;
}

class CamLibrary : public ::testing::Test {
  protected:
    // Runs once for all tests, and the order counts: the test camera is set before the library is
    // asked for anything, g_main is known before a callback can compare against it, and GTK is
    // initialised before the library is loaded. The listener stays registered for the whole suite.
    static void SetUpTestSuite() {
        setenv("KR_TEST_CAMERAS", "color=c=green:size=640x480", 1);
        g_main = std::this_thread::get_id();
        gtk_init(nullptr, nullptr);
        ASSERT_NE(lib().handle, nullptr) << dlerror();
        lib().listen(&on_event, nullptr);
    }
    void SetUp() override {
        // Each test counts events from zero, so those of the test before it are dropped.
        std::lock_guard lock(g_mutex);
        g_events.clear();
    }
    void TearDown() override {
        // Waits until the bubble is really gone; otherwise the next test's wait for a rectangle
        // could be met by this test's window.
        hide();
        pump_until([] { return !bubble_mapped(); }, 5s);
    }
};

// Runs first: nothing of the bubble exists yet.
TEST_F(CamLibrary, A_BadRequestOpensNoWindowAndLaterChangesNothing) {
    // Four ways to be bad: no JSON at all, a valid request without its opening brace, a request
    // without labels, and a field of the wrong kind, a strength given as text.
    for (std::string bad : {std::string("not json"), request(look()).substr(1),
                            json{{"look", look()}, {"bx", 0}, {"by", 0}, {"bw", 10}, {"bh", 10}}.dump(),
                            request(look({{"keyStrength", "0.5"}}))}) {
        EXPECT_EQ(show(bad), (json{{"ok", false}, {"code", "badJob"}})) << bad;
    }
    // Calls the export directly, because the show helper takes a std::string and cannot pass null.
    EXPECT_EQ(json::parse(take(lib().show(nullptr))), (json{{"ok", false}, {"code", "badJob"}}));
    // An absence can only be checked after some time: the loop runs for a while so that a window
    // created by mistake would have appeared.
    pump_for(200ms);
    EXPECT_EQ(bubble(), nullptr) << "a bad request makes no window";

    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    // The cut text asks for size 380, which would give a window of 408, so applying any part of it
    // would show in the rectangle.
    auto bad = request(look({{"size", 380}})).substr(2);
    EXPECT_EQ(show(bad)["code"], "badJob");
    pump_for(300ms);
    EXPECT_EQ(x_rect(), (XRect{1537, 750, 228, 228})) << "a shown bubble stays as it was";
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(CamLibrary, DefaultLookSitsWhereTheRulePutsIt) {
    // x is 1651.2 − 100 − 14 = 1537.2, which the server holds as 1537, and y is 864 − 100 − 14 =
    // 750. The bubble is clear of all four bounds, so no clamping takes part.
    ASSERT_EQ(show(request(look())), kOk);
    // Centre 0.86 × 1920, 0.8 × 1080; 200 points plus a 14-point margin on each side.
    EXPECT_TRUE(wait_rect({1537, 750, 228, 228})) << x_rect();
}

TEST_F(CamLibrary, ShapeRowsGiveTheirWindowSizes) {
    // Wide at 200 is 300 × 168.75, rounded to 300 × 169, plus 28 for the margins: 328 × 197. Size
    // 40 is raised to 60, giving 88. Wide at 380 would be 570 × 320.6; in bounds of 300 × 200 it
    // shrinks to 90% of the width, 270 × 152, hence 298 × 180. Without the border there is no
    // margin, so the square stays 200.
    struct Row {
        json changes;
        double bx, by, bw, bh;
        int w, h;
    } rows[] = {
        {{{"shape", "wide"}}, 0, 0, 1920, 1080, 328, 197},
        {{{"shape", "tall"}}, 0, 0, 1920, 1080, 198, 255},
        {{{"size", 40}}, 0, 0, 1920, 1080, 88, 88},
        {{{"shape", "wide"}, {"size", 380}}, 100, 100, 300, 200, 298, 180},
        {{{"border", false}, {"shape", "square"}}, 0, 0, 1920, 1080, 200, 200},
    };
    for (const auto& r : rows) {
        // No hide comes between the rows, so they also show that a new request resizes a bubble
        // already on screen.
        ASSERT_EQ(show(request(look(r.changes), r.bx, r.by, r.bw, r.bh)), kOk);
        EXPECT_TRUE(pump_until([&] {
            XRect x = x_rect();
            return bubble_mapped() && x.w == r.w && x.h == r.h;
        })) << r.changes.dump()
            << " got " << x_rect();
    }
}

TEST_F(CamLibrary, RingIsWhiteAndTheDesktopShowsOutsideTheShape) {
    // Bounds centred at 400, 300: the bubble spans 300..500 × 200..400, the window 286..514 × 186..414.
    auto desktop = pixel(290, 190);
    ASSERT_EQ(show(request(look({{"x", 0.5}, {"y", 0.5}}), 0, 0, 800, 600)), kOk);
    ASSERT_TRUE(wait_rect({286, 186, 228, 228}));
    // The ring: 3 points inside the circle's edge, white at 0.95 over the dark picture.
    EXPECT_TRUE(pump_until([] {
        auto p = pixel(400, 201);
        // White at 0.95 over black is about 242, so 235 leaves some room for rounding. The pixel
        // is polled because the window can be mapped before its first painting is visible.
        return p[0] >= 235 && p[1] >= 235 && p[2] >= 235;
    })) << pixel(400, 201)[0];
    auto inside = pixel(400, 300);
    EXPECT_LT(inside[0], 60) << "the picture's dark background";
    // The window's corner and the bubble box's corner lie outside the circle: the desktop, not the window.
    EXPECT_EQ(pixel(290, 190), desktop);
    // 95 points from the centre on both axes is a distance of about 134, beyond the radius of 100,
    // although the point lies inside the bubble's 200 × 200 box.
    EXPECT_EQ(pixel(305, 205), desktop);
}

TEST_F(CamLibrary, DragGivesTheFinalCentreFractionsAtRelease) {
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    // Centre 1651.2, 864: grab at 1651, 864 and move 600 left, 300 up in steps.
    move_to(1651, 864);
    button(1, true);
    for (int i = 1; i <= 6; ++i)
        move_to(1651 - 100 * i, 864 - 50 * i);
    EXPECT_EQ(event_count(), 0u) << "no event while dragging";
    button(1, false);
    ASSERT_TRUE(pump_until([] { return event_count() == 1; }));
    Event e = event_at(0);
    EXPECT_TRUE(e.on_main);
    EXPECT_EQ(e.body["closed"], false);
    EXPECT_FALSE(e.body.contains("error"));
    // The tolerance is tight on purpose: the drag must add the pointer's movement to the exact
    // centre 1651.2. Working from the whole-pixel window position or from the pointer at 1651
    // would be off by about 0.0001.
    EXPECT_NEAR(e.body["look"]["x"].get<double>(), (1651.2 - 600) / 1920, 1e-9);
    EXPECT_NEAR(e.body["look"]["y"].get<double>(), (864.0 - 300) / 1080, 1e-9);
    EXPECT_TRUE(wait_rect({937, 450, 228, 228})) << x_rect();

    // A press and release without moving still reports, with the same centre.
    move_to(1051, 564);
    button(1, true);
    button(1, false);
    ASSERT_TRUE(pump_until([] { return event_count() == 2; }));
    EXPECT_NEAR(event_at(1).body["look"]["x"].get<double>(), (1651.2 - 600) / 1920, 1e-9);

    // Dragged far beyond the bounds: the bubble stops at their edge.
    button(1, true);
    // Asks for 2000 points to the right and down. The bounds hold the bubble and not its window:
    // the centre stops 100 from each edge, at 1820 and 980, while the 14-point margin hangs over.
    for (int i = 1; i <= 5; ++i)
        move_to(1051 + 400 * i, 564 + 400 * i);
    button(1, false);
    ASSERT_TRUE(pump_until([] { return event_count() == 3; }));
    EXPECT_NEAR(event_at(2).body["look"]["x"].get<double>(), (1920 - 100.0) / 1920, 1e-9);
    EXPECT_NEAR(event_at(2).body["look"]["y"].get<double>(), (1080 - 100.0) / 1080, 1e-9);
}

TEST_F(CamLibrary, TenQuickNotchesGiveOneEventHalfASecondAfterTheLast) {
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    move_to(1651, 864);
    Clock::time_point last;
    for (int i = 0; i < 10; ++i) {
        // X reports the wheel as buttons, 4 for up and 5 for down; a press with its release is one
        // notch.
        XTestFakeButtonEvent(xdpy(), 4, True, 0);
        XTestFakeButtonEvent(xdpy(), 4, False, 0);
        XFlush(xdpy());
        last = Clock::now();
        // Running the loop between notches lets each be handled by itself, and 20 ms is far
        // shorter than the half-second rest, so the ten stay one burst.
        pump_for(20ms);
    }
    ASSERT_TRUE(pump_until([] { return event_count() >= 1; }));
    Event e = event_at(0);
    // The bound is 50 ms under the half second, which leaves slack for timer precision.
    EXPECT_GE(e.at - last, 450ms) << "the event waits for the wheel to rest";
    EXPECT_EQ(e.body["look"]["size"], 280) << "ten notches of 8 points, up grows";
    EXPECT_TRUE(e.on_main);
    // More than two rest periods, long enough for a second event to turn up if the burst had been
    // split.
    pump_for(1200ms);
    EXPECT_EQ(event_count(), 1u) << "one event for the burst";
    // The window follows the new size (280 + 28), kept inside the bounds.
    EXPECT_TRUE(pump_until([] { return x_rect().w == 308; })) << x_rect();
}

TEST_F(CamLibrary, AHideDropsTheEventOfAWheelStillResting) {
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    move_to(1651, 864);
    XTestFakeButtonEvent(xdpy(), 5, True, 0);
    XTestFakeButtonEvent(xdpy(), 5, False, 0);
    XFlush(xdpy());
    // Seeing the new width proves that the notch was handled and its delayed event is pending.
    // Without this wait the hide could come first, and the zero below would prove nothing.
    ASSERT_TRUE(pump_until([] { return x_rect().w == 220; })) << "one notch down: 192 + 28";
    hide();
    pump_for(1200ms);
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(CamLibrary, MenuChoiceReportsAndCloseHidesThenReportsClosed) {
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    move_to(1651, 864);
    button(3, true);
    button(3, false);
    // Keys sent before the menu holds the keyboard would go to another window, so the test waits
    // for it.
    ASSERT_TRUE(pump_until(menu_up));
    // Shape, size, mirror: the third entry toggles the mirror.
    key("Down");
    key("Down");
    key("Down");
    key("Return");
    ASSERT_TRUE(pump_until([] { return event_count() == 1; }));
    // The look starts with the mirror on, so one toggle must report false.
    EXPECT_EQ(event_at(0).body["look"]["mirror"], false);
    EXPECT_EQ(event_at(0).body["closed"], false);

    // The last entry closes.
    move_to(1651, 864);
    button(3, true);
    button(3, false);
    ASSERT_TRUE(pump_until(menu_up));
    // With no entry selected yet, Up goes straight to the last one, so this step does not depend
    // on how many entries the menu has.
    key("Up");
    key("Return");
    ASSERT_TRUE(pump_until([] { return event_count() == 2; }));
    Event closed = event_at(1);
    EXPECT_EQ(closed.body["closed"], true);
    EXPECT_FALSE(closed.body.contains("error"));
    EXPECT_TRUE(closed.on_main);
    // Checked without pumping any further: by the time the event is seen, the window must already
    // be unmapped.
    EXPECT_FALSE(bubble_mapped()) << "hidden before the event";
}

TEST_F(CamLibrary, HideSendsNoEventAndShowBringsTheSameWindowBack) {
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    GtkWindow* first = bubble();
    hide();
    ASSERT_TRUE(pump_until([] { return !bubble_mapped(); }));
    // Longer than the half second that a delayed event may take.
    pump_for(700ms);
    EXPECT_EQ(event_count(), 0u);
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(pump_until(bubble_mapped));
    // The same pointer shows that hide only unmaps the window, while the GtkWindow itself lives on
    // for the next show.
    EXPECT_EQ(bubble(), first);
}

TEST_F(CamLibrary, DevicesListTheTestCameraAndNoCameraMeansNoDevice) {
    EXPECT_EQ(json::parse(take(lib().devices())),
              (json::array({json{{"id", "test:1"}, {"name", "Test Camera 1"}}})));
    unsetenv("KR_TEST_CAMERAS");
    // The list changes within the running process, so the variable is read again for each query
    // and not remembered from the start.
    EXPECT_EQ(take(lib().devices()), "[]");
    EXPECT_EQ(show(request(look())), (json{{"ok", false}, {"code", "noDevice"}}));
    pump_for(200ms);
    EXPECT_FALSE(bubble_mapped());
    // The environment belongs to the whole process, and later tests need the camera. The checks
    // above are all EXPECT, so a failed one still gets here.
    setenv("KR_TEST_CAMERAS", "color=c=green:size=640x480", 1);
}

// Reads a window property holding atoms and returns their names. The length limit counts 32-bit
// units, so at most 64 atoms are read. Xlib hands format 32 back as an array of longs, which is
// the size of Atom, so the cast fits. A property that is absent gives an empty list.
std::vector<std::string> atom_list(Window w, const char* property) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    if (XGetWindowProperty(xdpy(), w, XInternAtom(xdpy(), property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
        for (unsigned long i = 0; i < n; ++i) {
            // Xlib allocates each name, so it is copied into the vector and then released.
            char* name = XGetAtomName(xdpy(), reinterpret_cast<Atom*>(data)[i]);
            out.push_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return out;
}

// Gives 0 when the property is missing, the same as for the first desktop. The caller compares
// with 0xFFFFFFFF, so this cannot pass as a match. The mask matters on 64-bit systems, where the
// widened value may have its upper half filled with ones.
unsigned long desktop_of(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0, value = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdpy(), w, XInternAtom(xdpy(), "_NET_WM_DESKTOP", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &n, &after, &data) == Success &&
        data) {
        if (n == 1)
            value = reinterpret_cast<unsigned long*>(data)[0] & 0xFFFFFFFFul; // Xlib widens format 32 to long
        XFree(data);
    }
    return value;
}

TEST_F(CamLibrary, WindowFloatsOnEveryWorkspaceWithoutFocusOrFrame) {
    ASSERT_EQ(show(request(look())), kOk);
    ASSERT_TRUE(wait_rect({1537, 750, 228, 228}));
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(bubble())));
    std::vector<std::string> state;
    // The window manager sets these states after the window is mapped, so they are polled. The
    // lambda fills the outer vector, which leaves the last reading for the checks and the failure
    // message.
    ASSERT_TRUE(pump_until([&] {
        state = atom_list(xid, "_NET_WM_STATE");
        return state.size() >= 3;
    })) << ::testing::PrintToString(state);
    for (const char* want : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(std::find(state.begin(), state.end(), want), state.end()) << want;
    // Every workspace: the window manager puts a sticky window on desktop 0xFFFFFFFF.
    EXPECT_TRUE(pump_until([&] { return desktop_of(xid) == 0xFFFFFFFFul; })) << desktop_of(xid);
    XWMHints* hints = XGetWMHints(xdpy(), xid);
    ASSERT_NE(hints, nullptr);
    // The input field means something only when its bit in flags is set, so both are checked.
    EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "never takes the focus";
    XFree(hints);
    EXPECT_EQ(gtk_window_get_decorated(bubble()), FALSE);
    // A click on the bubble does not take the focus from the window that has it.
    Window before, after;
    int revert;
    XGetInputFocus(xdpy(), &before, &revert);
    move_to(1651, 864);
    button(1, true);
    button(1, false);
    // The event also proves that the click has been delivered and handled, so the focus read next
    // is the focus after it.
    ASSERT_TRUE(pump_until([] { return event_count() == 1; })) << "the first click acts";
    XGetInputFocus(xdpy(), &after, &revert);
    EXPECT_NE(after, xid);
}

TEST_F(CamLibrary, HugeNumbersStayOnTheVirtualScreen) {
    // The first row puts the origin at the far end of the range with no extent left, the second
    // asks for a huge size in ordinary bounds, and the third gives huge bounds with an ordinary
    // size. Sums such as 1e308 + 1e308 overflow to infinity on the way, and x = 1e308 pushes the
    // centre far past the right edge.
    for (auto [bx, by, bw, bh, size] :
         {std::tuple{1e308, 1e308, 1e308, 1e308, 1e308}, std::tuple{0.0, 0.0, 1920.0, 1080.0, 1e308},
          std::tuple{0.0, 0.0, 1e308, 1e308, 200.0}}) {
        ASSERT_EQ(show(request(look({{"size", size}, {"x", 1e308}}), bx, by, bw, bh)), kOk);
        ASSERT_TRUE(pump_until(bubble_mapped));
        pump_for(100ms);
        XRect r = x_rect();
        // X carries window positions as signed 16-bit numbers, hence −32768 to 32767.
        EXPECT_GE(r.x, -32768);
        EXPECT_LE(r.x + r.w, 32767) << r;
        // Even bounds without any extent must leave a window at least one pixel wide, since X
        // refuses a width of zero.
        EXPECT_GE(r.w, 1);
    }
}

TEST_F(CamLibrary, MissingLabelsShowTheirKeysAndNoTipMeansNoTooltip) {
    ASSERT_EQ(show(request(look(), 0, 0, 1920, 1080, json{{"tip", "Drag me"}})), kOk);
    ASSERT_TRUE(pump_until(bubble_mapped));
    GtkWidget* area = gtk_bin_get_child(GTK_BIN(bubble()));
    gchar* tip = gtk_widget_get_tooltip_text(area);
    EXPECT_STREQ(tip, "Drag me");
    // GTK returns a newly allocated copy of the tooltip, which the caller must free.
    g_free(tip);
    ASSERT_EQ(show(request(look())), kOk);
    // The second show reuses the same widget, so area is still valid. Its labels replace the
    // earlier set instead of being merged into it, which is why the old tip is gone.
    EXPECT_EQ(gtk_widget_get_tooltip_text(area), nullptr);
}

} // namespace
