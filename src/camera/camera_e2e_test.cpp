// The camera bubble in the program: the real media library with a test camera, the settings file, pages
// listening on the test desktop, and the user's hand through XTest.
#include "camera/camera.h"

#include "actions/action_targets.h"
#include "base/tasks.h"
#include "e2e/app_fixture.h"
#include "settings/commands.h"
#include "settings/settings_json.h"
#include "settings/state.h"
#include "settings/store.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <fstream>
#include <future>

namespace kr::e2e {
namespace {
using namespace std::chrono_literals;

Display* xdpy() {
    // One connection, opened on first use and kept for the whole process. It is separate from
    // GTK's own, so the helpers flush it themselves to get their requests to the server.
    static Display* d = XOpenDisplay(nullptr);
    return d;
}
void move_to(int x, int y) {
    XTestFakeMotionEvent(xdpy(), -1, x, y, 0);
    XFlush(xdpy());
    // The bubble's handlers run on this thread, so the loop has to turn before the pointer motion
    // has an effect.
    pump_for(60ms);
}
void button(unsigned b, bool down) {
    XTestFakeButtonEvent(xdpy(), b, down, 0);
    XFlush(xdpy());
    pump_for(40ms);
}
void key(const char* name) {
    KeyCode code = XKeysymToKeycode(xdpy(), XStringToKeysym(name));
    XTestFakeKeyEvent(xdpy(), code, True, 0);
    XTestFakeKeyEvent(xdpy(), code, False, 0);
    XFlush(xdpy());
    pump_for(120ms);
}

// Finds the bubble by its window role among this process's toplevels, null when there is none. The
// list belongs to the caller but the windows do not, so just the list is freed.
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
// Width and height as the X server has them.
std::pair<int, int> bubble_size() {
    GtkWindow* w = bubble();
    if (!w || !gtk_widget_get_window(GTK_WIDGET(w)))
        return {0, 0};
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(xdpy(), gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))), &root, &x, &y,
                      &width, &height, &border, &depth))
        return {0, 0};
    return {int(width), int(height)};
}

// A context menu of this process is up (it holds the pointer and keyboard grab from its popup on).
bool menu_up() {
    // GTK puts a popup menu in a toplevel of its own, so the menu is looked for as the direct
    // child of a toplevel.
    bool up = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* i = all; i; i = i->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
            up = true;
    }
    g_list_free(all);
    return up;
}

class CameraControl : public AppFixture {
  protected:
    void SetUp() override {
        // Set before the fixture starts, so the test camera is in the environment from the first
        // moment the program runs.
        setenv("KR_TEST_CAMERAS", "color=c=green:size=640x480", 1);
        AppFixture::SetUp();
        wire_camera(*app);
        listen_for_camera_events(*app);
    }
    void TearDown() override {
        // The order matters: the bubble is hidden and gone from the screen first, then the empty
        // listener replaces the one that holds a reference to app, and only then does the base
        // fixture tear down.
        hide_camera_overlay(*app);
        pump_until([] { return !bubble_mapped(); }, 5s);
        app->platform().listen_camera_events({});
        AppFixture::TearDown();
    }

    // show_camera_overlay never runs on the main thread: a worker calls it while this thread runs the loop.
    std::optional<std::string> show(Rect bounds, std::uint8_t owner) {
        // The lambda borrows the arguments by reference, which holds because get() below waits for
        // the worker before this function returns.
        auto f = std::async(std::launch::async, [&] { return show_camera_overlay(*app, bounds, owner); });
        EXPECT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }));
        return f.get();
    }

    // A page that records the events it listens to.
    HostWindow* listening_page(const std::vector<std::string>& names) {
        HostWindow* w = host_window("settings", 40, 40, 300, 200);
        if (!w)
            return nullptr;
        EXPECT_TRUE(wait_page(w->web_view(), "window.__KR__")); // its script has run, not only the load
        std::string js = "window.__got = [];";
        for (const auto& n : names)
            js +=
                "await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event: '" +
                n + "'}});";
        // Wraps the page's emit so that an event is noted as a [name, payload] pair and then
        // passed on; bind keeps its `this`. The script returns true after the listens were awaited
        // and the wrapper is in place, so events sent after this helper returns are recorded.
        js += "const o = window.__KR__.emit.bind(window.__KR__);"
              "window.__KR__.emit = (n, p) => { window.__got.push([n, p]); o(n, p); }; return true;";
        EXPECT_EQ(eval_async(w->web_view(), js), true);
        return w;
    }
    Json got(HostWindow* w) { return eval_async(w->web_view(), "return window.__got;"); }

    // Reads the settings file itself, not the copy in memory, and returns the whole record object,
    // of which "cam" is one member. An unreadable or malformed file gives a null Json, because
    // parsing is told not to throw and a discarded value is not an object.
    Json stored_cam() {
        std::ifstream in(app->store()->path());
        Json j = Json::parse(in, nullptr, false);
        if (j.is_object() && j.contains("settings") && j["settings"].contains("record"))
            return j["settings"]["record"];
        return Json();
    }
};

TEST_F(CameraControl, DragWritesTheNewCentreToSettingsAndAnOpenPageHearsIt) {
    HostWindow* page = listening_page({"settings:changed", "cam:closed"});
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(show(Rect{0, 0, 1920, 1080}, kCamCapture), std::nullopt);
    EXPECT_EQ(camera_overlay_shown(*app), kCamCapture);
    ASSERT_TRUE(pump_until(bubble_mapped));
    ASSERT_TRUE(wait_shown(bubble())) << "the bubble never showed on the screen";
    // The default bubble's centre is at 1651.2, 864: drag it 600 left and 300 up.
    move_to(1651, 864);
    button(1, true);
    // Six steps of 100 left and 50 up end at 1051, 564.
    for (int i = 1; i <= 6; ++i)
        move_to(1651 - 100 * i, 864 - 50 * i);
    button(1, false);
    // The centre is stored as a share of the bounds: 1051.2 / 1920 = 0.5475 and 564 / 1080 =
    // 0.5222. The pointer took hold at 1651, not 1651.2, so the tolerance of 1e-9 holds only if
    // the drag moves the centre by the pointer's offset and does not snap it to the pointer.
    const double x = (1651.2 - 600) / 1920, y = (864.0 - 300) / 1080;
    ASSERT_TRUE(
        pump_until([&] { return std::abs(app->settings()->clone_settings().record.cam.x - x) < 1e-9; }));
    EXPECT_NEAR(app->settings()->clone_settings().record.cam.y, y, 1e-9);
    // No wait is needed for the file: apply_camera_event saves before it replaces the settings in
    // memory, which were just seen to change.
    Json record = stored_cam();
    ASSERT_TRUE(record.is_object()) << "settings.json holds the record";
    EXPECT_NEAR(record["cam"]["x"].get<double>(), x, 1e-9);
    EXPECT_NEAR(record["cam"]["y"].get<double>(), y, 1e-9);
    ASSERT_TRUE(pump_until([&] { return got(page).size() >= 1; }));
    Json events = got(page);
    EXPECT_EQ(events[0][0], "settings:changed");
    EXPECT_NEAR(events[0][1]["record"]["cam"]["x"].get<double>(), x, 1e-9);
    for (const auto& e : events)
        EXPECT_NE(e[0], "cam:closed") << "a drag closes nothing";
    EXPECT_EQ(camera_overlay_shown(*app), kCamCapture);
}

TEST_F(CameraControl, CloseDuringARecordingTurnsTheCameraOffAndTellsEveryWindow) {
    // Switched on first, so that the close has something to switch off.
    ASSERT_TRUE(app->settings()->update([](Settings& s) { s.record.camera = true; }));
    HostWindow* page = listening_page({"settings:changed", "cam:closed"});
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(show(Rect{0, 0, 1920, 1080}, kCamRecording), std::nullopt);
    ASSERT_TRUE(pump_until(bubble_mapped));
    ASSERT_TRUE(wait_shown(bubble())) << "the bubble never showed on the screen";
    move_to(1651, 864);
    button(3, true);
    button(3, false);
    ASSERT_TRUE(pump_until(menu_up));
    // Nothing in the fresh menu is selected yet, so Up goes straight to its last entry.
    key("Up"); // the last entry closes
    key("Return");
    ASSERT_TRUE(pump_until([&] { return !app->settings()->clone_settings().record.camera; }));
    EXPECT_FALSE(bubble_mapped());
    // The event is applied in one go on the main thread, so once the loop returns with the camera
    // off, the owner is cleared as well.
    EXPECT_EQ(camera_overlay_shown(*app), kCamNone);
    EXPECT_EQ(stored_cam()["camera"], false);
    ASSERT_TRUE(pump_until([&] { return got(page).size() >= 2; }));
    Json events = got(page);
    // apply_camera_event emits the close before the settings, and a close without an error carries
    // "".
    EXPECT_EQ(events[0], (Json::array({"cam:closed", ""})));
    EXPECT_EQ(events[1][0], "settings:changed");
    EXPECT_EQ(events[1][1]["record"]["camera"], false);
}

TEST_F(CameraControl, SavingANewShapeShowsTheBubbleAgainInTheSameBounds) {
    ASSERT_TRUE(register_settings_commands(*app));
    const Rect bounds{100, 100, 800, 600};
    ASSERT_EQ(show(bounds, kCamCapture), std::nullopt);
    // The default shape at size 200 plus a margin of 28 gives 228 each way. Waiting for it here
    // proves that the later size comes from the save.
    ASSERT_TRUE(pump_until([] { return bubble_mapped() && bubble_size() == std::pair(228, 228); }));
    Settings s = app->settings()->clone_settings();
    s.record.cam.shape = "wide";
    Json record = Json::parse(settings_to_json(s));
    auto [resolved, reply] = call(*app, "save_settings", Json{{"settings", record}});
    ASSERT_TRUE(resolved) << reply;
    // Wide at 200: 300 × 169 plus the margin, in the same bounds and for the same owner.
    EXPECT_TRUE(pump_until([] { return bubble_mapped() && bubble_size() == std::pair(328, 197); }))
        << bubble_size().first << "x" << bubble_size().second;
    // The refresh passes the recorded owner and bounds back into the show, so both must come out
    // unchanged.
    auto [owner, stored] =
        app->states().cam.with([](const CamState& c) { return std::pair(c.owner, c.bounds); });
    EXPECT_EQ(owner, kCamCapture);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->x, bounds.x);
    EXPECT_EQ(stored->w, bounds.w);
    // The repeated show runs as a background task that refers to app, so the tasks are drained
    // before the fixture takes app down.
    tasks::drain();
}

TEST_F(CameraControl, HidingLeavesABubbleTheProgramNeverShowedAlone) {
    CameraLabels none;
    // Goes to the platform directly, past show_camera_overlay, so the bubble is up while the
    // recorded owner stays 0.
    ASSERT_TRUE(app->platform().show_camera_bubble(CameraLook{}, Rect{0, 0, 1920, 1080}, none));
    ASSERT_TRUE(pump_until(bubble_mapped));
    hide_camera_overlay(*app);
    app->action_targets().hide_camera_overlay(*app);
    // Nothing is expected to happen, so there is no condition to wait for; a fixed time gives a
    // wrong hide the chance to show.
    pump_for(300ms);
    EXPECT_TRUE(bubble_mapped()) << "owner 0: the library is not called";
    // TearDown's hide would skip this bubble for the same reason, so the test takes it down
    // through the platform.
    app->platform().hide_camera_bubble();
}

TEST_F(CameraControl, NoCameraAnswersNoDeviceAndLeavesTheStateEmpty) {
    // Removes what SetUp set, so this show finds no test camera. "noDevice" is the library's own
    // code, which camera_show_error passes through for the Failed kind.
    unsetenv("KR_TEST_CAMERAS");
    EXPECT_EQ(show(Rect{0, 0, 1920, 1080}, kCamCapture), std::optional<std::string>("noDevice"));
    EXPECT_EQ(camera_overlay_shown(*app), kCamNone);
    EXPECT_FALSE(app->states().cam.with([](const CamState& c) { return c.bounds.has_value(); }));
    EXPECT_EQ(app->action_targets().camera_overlay_mode(*app), kCamNone);
}

} // namespace
} // namespace kr::e2e
