// Recording a region chosen on the overlay, as the user does it: the record shortcut, an XTest drag on the
// live overlay, the camera switch of the record bar with a test camera, the record button, the countdown and
// the recording itself (the real media library, a PulseAudio of the test's own, a compositing manager for the
// live overlay), read back with ffprobe/ffmpeg.
#include "snip/record_region.h"

#include "camera/cam_state.h"
#include "camera/camera.h"
#include "e2e/harness.h"
#include "record/rec_state.h"
#include "record/recording.h"
#include "record_rig.h"
#include "settings/state.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/session.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <fstream>

namespace kr::e2e {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace record_rig;

// The connection is opened on the first call and kept in the static, so the injected motions and
// buttons share one connection and arrive in the order they were sent.
Display* xdpy() {
    static Display* d = XOpenDisplay(nullptr);
    return d;
}
// Screen -1 means the screen the pointer is already on. Xlib buffers requests and nothing here
// waits for a reply, so the flush is what sends the motion; the pump then lets GTK handle it
// before the next step.
void pointer_to(int x, int y) {
    XTestFakeMotionEvent(xdpy(), -1, x, y, 0);
    XFlush(xdpy());
    pump_for(60ms);
}
// Press and release are separate calls so that a test can put motions between them and make a
// drag. Button 1 is the left one.
void button(bool down) {
    XTestFakeButtonEvent(xdpy(), 1, down, 0);
    XFlush(xdpy());
    pump_for(60ms);
}
// The button event carries no position and acts where the pointer stands, so the move has to come
// first.
void click(int x, int y) {
    pointer_to(x, y);
    button(true);
    button(false);
}

// A PulseAudio of this test alone.
struct Sound : TestSound {
    Sound() : TestSound(false) {}
};

// Finds the window by its role among all GTK toplevels, and if several match, the last one wins.
// The list is freed here but holds no references, so the result is borrowed and should be looked
// up again after pumping.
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

class RecordRegionE2e : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
        s_sound = new Sound;
        // Nothing waits here for the manager to take over the screen; SetUp polls for that before
        // each test.
        s_compositor = spawn({"xcompmgr"}, "/dev/null");
    }
    static void TearDownTestSuite() {
        stop_pid(s_compositor);
        delete s_sound;
    }
    void SetUp() override {
        // A failed assertion here skips the test body but still runs TearDown, which is why
        // TearDown has to cope with an app that was not created.
        ASSERT_TRUE(s_sound->up) << "PulseAudio did not start";
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        settings = &fakes::attach_settings(*app, build_default_settings(platform().platform_capabilities()));
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/kr-snaprec-out.XXXXXX";
        folder = mkdtemp(tmpl);
        // The camera starts off so that the test has to turn it on in the record bar and can later
        // see the stored default change. The countdown is on because the test looks for its
        // window.
        ASSERT_TRUE(settings->update([&](Settings& s) {
            s.record.save_dir = folder.string();
            s.record.camera = false;
            s.record.countdown = true;
        }));
        // A start that fails reports to the look-up panel; the empty target keeps that panel from
        // opening during the test.
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        auto r = register_shortcuts(*app, Shortcuts{}); // the record shortcut is Alt+W
        ASSERT_TRUE(r && r->empty());
        // Without compositing, a live start falls back to a frozen one, and the page would not
        // reach the live state that open_overlay waits for.
        ASSERT_TRUE(pump_until([&] { return app->states().snip.shell->composited(); }, 20s))
            << "the live overlay needs the compositing manager";
        pointer_to(100, 100);
    }
    void TearDown() override {
        if (!app)
            return;
        // The session goes first, which also drops a start that is still capturing, so no new
        // overlay appears while the recording is being stopped.
        end_snip_session(*app);
        if (recording_snapshot(*app).kind != RecordingKind::NoRecording)
            call(*app, "rec_stop");
        // Both conditions are needed: the busy flag can be set while no recording is reported yet,
        // as during a start.
        pump_until([&] { return !rec_busy(*app) && recording_snapshot(*app).kind == RecordingKind::NoRecording; }, 30s);
        hide_camera_overlay(*app);
        pump_until([] { return !bubble_mapped(); }, 5s);
        ++app->states().rec.card_gen;
        pump_for(700ms);
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(100ms);
        app.reset();
        // The error_code overload does not throw, so a folder that can't be removed does not fail
        // the test.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Overlays are labelled by display index, so this is the one of the first display. It is null
    // until the session start has built the window.
    HostWindow* overlay() { return app->host().find("snip-0"); }
    bool mapped(const std::string& label) {
        HostWindow* w = app->host().find(label);
        return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
    }
    // Reads 0 when no session is open, which the tests take as the sign that the overlay was
    // ended.
    std::uint64_t seq() {
        return app->states().snip.session.with(
            [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t{0}; });
    }
    Json page(const std::string& body) { return eval_async(overlay()->web_view(), body); }
    // The double negation turns an element or null into a plain boolean, so the comparison with
    // true works for selectors as well as conditions. The overlay is checked on each try because
    // page dereferences it.
    bool page_until(const std::string& expr) {
        return pump_until([&] { return overlay() && page("return !!(" + expr + ");") == true; }, 30s);
    }
    // The centre of an element of the overlay page, in screen pixels (the overlay covers the screen at 0, 0).
    std::pair<int, int> centre_of(const std::string& selector) {
        // The selector is pasted between single quotes, so it must not contain one itself. A box
        // at x 400 that is 30 wide gives 415; fractions are cut off below.
        Json r = page("const b = document.querySelector('" + selector +
                      "').getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2];");
        return {int(r[0].get<double>()), int(r[1].get<double>())};
    }
    void open_overlay() {
        xdotool({"key", "alt+w"});
        // The session is stored before its windows are built, so a sequence number alone does not
        // prove that there is an overlay to click on.
        ASSERT_TRUE(pump_until([&] { return seq() != 0 && overlay() && mapped("snip-0"); }, 30s))
            << "the record shortcut opens the overlay";
        ASSERT_TRUE(page_until("document.querySelector('.snip.live')")) << "the record overlay is live";
        ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(overlay()->gtk_window()); }));
    }
    std::optional<RecCard> last_card() {
        // The card is copied under its lock, so the caller can read the result without holding it.
        std::lock_guard lock(app->states().rec.card_mutex);
        return app->states().rec.last_card;
    }

    static inline AppContext* s_context = nullptr;
    static inline Sound* s_sound = nullptr;
    static inline pid_t s_compositor = -1;
    std::unique_ptr<Application> app;
    SettingsState* settings = nullptr;
    fs::path folder;
};

TEST_F(RecordRegionE2e, TheDraggedRegionIsRecordedWithTheCameraBubbleInIt) {
    open_overlay();
    // 600 x 400 points at (300, 200).
    pointer_to(300, 200);
    button(true);
    // The stop halfway gives the page a motion inside the drag before the final corner; 900 - 300
    // and 600 - 200 make the 600 x 400 selection.
    pointer_to(600, 400);
    pointer_to(900, 600);
    button(false);
    ASSERT_TRUE(page_until("document.querySelector('.snip.edit') && document.querySelector('.record-bar')"));

    auto [cx, cy] = centre_of(".record-bar [data-switch=camera]");
    click(cx, cy);
    // The bubble maps before its show returns and records its owner.
    ASSERT_TRUE(pump_until([&] { return bubble_mapped() && camera_overlay_shown(*app) == kCamCapture; }, 20s))
        << "the camera switch shows the bubble for the selection";
    // A copy taken under the state's lock, so the four checks below look at one consistent set of
    // bounds.
    auto cam = app->states().cam.with([](const CamState& c) { return c; });
    ASSERT_TRUE(cam.bounds);
    EXPECT_EQ(cam.bounds->x, 300);
    EXPECT_EQ(cam.bounds->y, 200);
    EXPECT_EQ(cam.bounds->w, 600);
    EXPECT_EQ(cam.bounds->h, 400);

    auto [rx, ry] = centre_of(".record-bar [data-act=start]");
    click(rx, ry);
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !mapped("snip-0"); }, 20s)) << "the overlay closes";
    EXPECT_TRUE(pump_until([&] { return mapped("countdown"); }, 20s)) << "the countdown runs";
    ASSERT_TRUE(pump_until([&] { return recording_snapshot(*app).kind == RecordingKind::Screen; }, 30s))
        << "no recording started";
    EXPECT_EQ(camera_overlay_shown(*app), kCamRecording) << "the recording owns the bubble";
    EXPECT_TRUE(bubble_mapped());
    EXPECT_TRUE(settings->clone_settings().record.camera) << "the switch became the default";
    // At least two seconds are recorded so that the frame read at 1.0 s further down surely lies
    // inside the file.
    ASSERT_TRUE(pump_until([&] { return recording_snapshot(*app).elapsed >= 2; }, 30s));
    ASSERT_TRUE(call(*app, "rec_stop").first);
    // The card and the cleared busy flag are waited for because the path is taken from the card,
    // and the file should be finished before ffprobe opens it.
    ASSERT_TRUE(pump_until([&] { return last_card().has_value() && !rec_busy(*app); }, 60s));
    const std::string path = last_card()->path;
    ASSERT_FALSE(path.empty());

    EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                  q(path) + " 2>/dev/null"),
              "600,400\n");
    // The green test camera shows in the recorded region.
    auto frame = frame_at(path, 1.0, 600, 400);
    ASSERT_FALSE(frame.empty()) << path;
    std::size_t green = 0;
    // The frame is packed as three bytes per pixel, red, green, blue. The limits leave room for
    // colours shifted by the video encoding, and 5000 of the 240000 pixels is about 2 percent of
    // the picture.
    for (std::size_t i = 0; i + 2 < frame.size(); i += 3)
        if (frame[i + 1] > 90 && frame[i] < 60 && frame[i + 2] < 60)
            ++green;
    EXPECT_GT(green, 5000u) << "the camera bubble is not in the recording";
}

TEST_F(RecordRegionE2e, EscapeInTheOverlayRecordsNothing) {
    open_overlay();
    pointer_to(300, 200);
    button(true);
    pointer_to(900, 600);
    button(false);
    ASSERT_TRUE(page_until("document.querySelector('.snip.edit')"));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pump_until([&] { return seq() == 0 && !mapped("snip-0"); }, 20s));
    // Gives a countdown or recording started by mistake the time to show itself before the checks
    // that nothing runs.
    pump_for(1500ms);
    EXPECT_FALSE(rec_busy(*app));
    EXPECT_EQ(recording_snapshot(*app).kind, RecordingKind::NoRecording);
    EXPECT_FALSE(mapped("countdown"));
    EXPECT_TRUE(fs::is_empty(folder));
}

} // namespace
} // namespace kr::e2e
