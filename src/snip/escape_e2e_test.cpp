// Escape through a real keyboard path: the real overlay page, the program's own key grab (Escape held on the
// root while a capture is open) and key presses sent through XTest. The overlay window is reused from one
// session to the next, so what one session leaves behind in it shows in the next one.
#include "snip/session.h"

#include "e2e/app_fixture.h"
#include "shortcuts/hotkey_facility.h"
#include "snip/commands.h"
#include "snip/snip_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

class OverlayEscape : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        auto backend = make_x11_hotkey_backend();
        ASSERT_TRUE(backend) << backend.error();
        app->hotkeys().use_backend(std::move(*backend));
        ASSERT_TRUE(register_snip_commands(*app));
        app->action_targets().hide_ocr_panel = [](Application&) {};
        app->action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
        m_xtest = XOpenDisplay(nullptr);
        ASSERT_NE(m_xtest, nullptr);
        xdotool({"mousemove", "400", "300"});
    }
    void TearDown() override {
        end_snip_session(*app);
        pump_for(100ms);
        if (m_xtest)
            XCloseDisplay(m_xtest);
        AppFixture::TearDown();
    }

    bool active() const { return app->action_targets().flags.snip_active; }

    // Opens a session and waits until its page shows and the overlay holds the keyboard.
    bool open() {
        std::uint64_t before = app->states().snip.seq_counter.load();
        start_capture_session(*app, SnipPurpose::Shot, SnipStart::Select);
        return pump_until(
            [&] {
                bool current = app->states().snip.session.with(
                    [&](const SessionSlot& s) { return s.current && s.current->seq > before && s.current->shown; });
                HostWindow* w = app->host().find("snip-0");
                return current && w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())) &&
                       gtk_window_has_toplevel_focus(w->gtk_window());
            },
            20s);
    }

    // One press and release of Escape, as a keyboard sends it.
    void escape() {
        KeyCode code = XKeysymToKeycode(m_xtest, XK_Escape);
        XTestFakeKeyEvent(m_xtest, code, True, CurrentTime);
        XTestFakeKeyEvent(m_xtest, code, False, CurrentTime);
        XFlush(m_xtest);
    }

    Display* m_xtest = nullptr;
};

TEST_F(OverlayEscape, OneEscapeEndsEverySessionOfTheReusedOverlay) {
    for (int session = 1; session <= 4; ++session) {
        ASSERT_TRUE(open()) << "session " << session << " never showed its overlay";
        escape();
        EXPECT_TRUE(pump_until([&] { return !active(); }, 10s))
            << "session " << session << ": the first Escape was lost";
        if (active()) {
            end_snip_session(*app);
            ASSERT_TRUE(pump_until([&] { return !active(); }));
        }
        // The overlay is hidden before the next session reuses it.
        ASSERT_TRUE(pump_until([&] {
            HostWindow* w = app->host().find("snip-0");
            return w && !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
        }));
    }
}

} // namespace
