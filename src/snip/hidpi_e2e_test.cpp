// Capture overlays with GTK at scale 2 (GDK_SCALE=2, set by the test's environment): the frozen image has the
// screen's pixels, twice the display's points, and the overlay covers the whole screen.
#include "snip/session.h"

#include "e2e/harness.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/commands.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>

using namespace kr;
using namespace kr::e2e;

// The session is driven here by its commands: snip_current gives the payload and its seq, and
// snip_ready with that seq leads to the reveal.
TEST(SnipHiDpi, PayloadWidthIsTwiceTheDisplayPointsAndTheOverlayCoversTheScreen) {
    init_gtk();
    // Static, so it outlives the Application built from it.
    static AppContext context = build_context();
    auto app = std::make_unique<Application>(context, platform());
    fakes::attach_settings(*app, build_default_settings(Capabilities{}));
    fakes::install_fake_hotkeys(app->hotkeys());
    ASSERT_TRUE(register_snip_commands(*app));
    app->action_targets().hide_ocr_panel = [](Application&) {};
    start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
    // The session slot and the overlay window are filled at different moments, so the wait needs
    // both.
    ASSERT_TRUE(pump_until([&] {
        return app->states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); }) &&
               app->host().find("snip-0");
    }));
    auto [ok, text] = call(*app, "snip_current", {{"i", 0}});
    Json p = parse_json(text);
    // Points against pixels: 960 points at scale 2 are 1920 pixels.
    EXPECT_EQ(p["rect"]["w"], 960.0);
    EXPECT_EQ(p["width"], 1920);
    EXPECT_EQ(p["height"], 1080);
    std::uint64_t seq = p["seq"];
    HostWindow* w = app->host().find("snip-0");
    ASSERT_TRUE(wait_page(w->web_view(), "!!window.__KR__"));
    call(*app, "snip_ready", {{"i", 0}, {"seq", seq}});
    // The reveal maps the window in a task posted to the main thread, so the loop has to be pumped
    // before the window can be measured.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    // Xlib reports device pixels whatever GDK's scale, so the full 1920 x 1080 is expected here
    // and not 960 x 540.
    EXPECT_TRUE(pump_until([&] {
        XWindowAttributes a;
        XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a);
        return a.width == 1920 && a.height == 1080;
    })) << "the overlay covers the screen's pixels";
    // Pumping lets the posted hide run while the window still exists.
    end_snip_session(*app);
    pump_for(std::chrono::milliseconds(100));
    app->host().destroy("snip-0");
    pump_for(std::chrono::milliseconds(50));
}
