// Global shortcuts against a real X server: key grabs on the root window, keys pressed with xdotool, a
// combination held by another X client, the pause, and Escape only while a mode is in front.
#include "shortcuts/shortcuts.h"

#include "actions/action_targets.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "settings/commands.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/settings_fixture.h"
#include "windows/window_opener.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// Works only as a void function, since ASSERT_EQ returns from the function it stands in. A failed
// command therefore ends this helper and marks the test failed, but the calling test runs on.
// system() waits for xdotool to exit.
void xdotool(const std::string& args) {
    std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Another X client, holding key combinations as another program would.
class OtherClient {
  public:
    // A connection of its own is what makes this another client to the server: a grab conflicts
    // only with grabs made over a different connection.
    OtherClient() : m_display(XOpenDisplay(nullptr)) {}
    // Closing the connection also drops the grabs it still holds, which is how a short-lived probe
    // gives its key back.
    ~OtherClient() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // True when the server let this client grab the key with exactly these modifiers.
    bool grab(KeySym sym, unsigned mods) {
        // Flag and display are static because the error handler must be a plain function pointer
        // and can capture nothing.
        s_refused = false;
        s_display = m_display;
        // The handler is process-wide and shared with GTK, so the earlier one is kept and put back
        // below. Xlib's own default handler would end the process on a refused grab.
        XErrorHandler before = XSetErrorHandler(+[](Display* d, XErrorEvent* e) {
            // BadAccess is the server's answer to a combination another client has grabbed. The
            // display check keeps errors of other connections from counting as a refusal.
            if (d == s_display && e->error_code == BadAccess)
                s_refused = true;
            return 0;
        });
        XGrabKey(m_display, XKeysymToKeycode(m_display, sym), mods, DefaultRootWindow(m_display), False,
                 GrabModeAsync, GrabModeAsync);
        // XGrabKey is only queued and has no reply. The round trip makes a refusal arrive while
        // the temporary handler is still set and before the flag is read.
        XSync(m_display, False);
        XSetErrorHandler(before);
        return !s_refused;
    }
    void ungrab(KeySym sym, unsigned mods) {
        XUngrabKey(m_display, XKeysymToKeycode(m_display, sym), mods, DefaultRootWindow(m_display));
        // Waits until the server has processed the release, so that a registration right after it
        // finds the combination free.
        XSync(m_display, False);
    }
    // Key presses this client received through its grabs.
    int presses() {
        int n = 0;
        // Empties the queue, so a later call counts only newer presses; releases are read and
        // dropped.
        while (XPending(m_display)) {
            XEvent ev;
            XNextEvent(m_display, &ev);
            if (ev.type == KeyPress)
                ++n;
        }
        return n;
    }

  private:
    Display* m_display;
    static inline Display* s_display = nullptr;
    static inline bool s_refused = false;
};

// Tries to take bare Escape from a second connection: a refusal means some client holds it, which
// in these tests is the application. If the grab succeeds, the probe's destructor releases it
// again, so asking doesn't change the answer to the next call.
bool escape_held_by_us() {
    OtherClient probe;
    return !probe.grab(XK_Escape, 0);
}

// Every text is cleared first, so fields not listed stay empty and register nothing. The action's
// number is the index into by_action.
Shortcuts with(std::initializer_list<std::pair<ShortcutAction, const char*>> texts) {
    Shortcuts s;
    for (auto& t : s.by_action)
        t.clear();
    for (auto [a, t] : texts)
        s.by_action[std::size_t(a)] = t;
    return s;
}

// Each test gets a fresh Application on one shared AppContext. The action targets are replaced by
// counters and recorded names, so a test sees which action a real key press reached.
class GlobalShortcuts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        init_gtk();
        s_context = new AppContext(build_context());
    }
    void SetUp() override {
        app = std::make_unique<Application>(*s_context, platform());
        ASSERT_TRUE(app->install_commands());
        settings = &fakes::attach_settings(*app, build_default_settings(Capabilities{}));
        ActionTargets& t = app->action_targets();
        t.spawn_selection_lookup = [this](Application&, bool) { ++lookups; };
        t.toggle_pins_visible = [this](Application&) { ++toggles; };
        // The flag is cleared before the sync, because the sync decides by the modes still in
        // front; in the other order Escape would stay grabbed.
        t.cancel_countdown = [this](Application& a) {
            calls.push_back("cancel_countdown");
            a.action_targets().flags.countdown = false;
            sync_escape_hotkey(a);
        };
        t.hide_ocr_panel = [this](Application& a) {
            calls.push_back("hide_ocr_panel");
            a.action_targets().flags.ocr_shown = false;
            sync_escape_hotkey(a);
        };
    }
    void TearDown() override {
        // The windows go first and the loop runs briefly, so that their destruction is handled
        // while the Application still exists.
        for (const auto& l : app->host().labels())
            app->host().destroy(l);
        pump_for(50ms);
        app.reset(); // closes our X connection, which releases every grab
    }

    // Presses the keys and lets the main loop deliver them; answers how many times `counter` moved.
    int press(const std::string& keys, const std::atomic<int>& counter) {
        // Counts from the present value, so one test can press several times. When nothing is
        // expected to run, the first wait lasts its full 3 s and the answer is 0.
        int before = counter;
        xdotool("key " + keys);
        pump_until([&] { return counter > before; }, 3s);
        pump_for(200ms); // a second delivery would arrive by now
        return counter - before;
    }

    // Sends the command the way a page would. The reply is checked right after dispatch without
    // running the main loop, so the command has to answer before dispatch returns.
    void pause(bool paused) {
        auto reply = std::make_shared<std::pair<bool, std::string>>(false, "");
        Invoke inv{"pause_shortcuts", "settings", Json{{"paused", paused}},
                   Responder([reply](bool ok, std::string text) {
                       *reply = {ok, std::move(text)};
                   })};
        ASSERT_TRUE(app->commands().dispatch(std::move(inv)));
        ASSERT_TRUE(reply->first);
        ASSERT_EQ(reply->second, "null");
    }

    // Makes these the shortcuts of the current settings (what a pause or the settings window's end restores).
    void set_current(const Shortcuts& shortcuts) {
        // Only the stored settings are edited here; the tests make the first registration
        // themselves with register_shortcuts.
        Settings s = settings->clone_settings();
        s.shortcuts = shortcuts;
        settings->replace(s, {});
    }

    static inline AppContext* s_context = nullptr;
    std::unique_ptr<Application> app;
    SettingsState* settings = nullptr;
    std::atomic<int> lookups{0}, toggles{0};
    std::vector<std::string> calls;
};

} // namespace

TEST_F(GlobalShortcuts, AKeyPressedWithXdotoolRunsItsActionExactlyOnce) {
    auto r = register_shortcuts(
        *app, with({{ShortcutAction::Lookup, "Alt+D"}, {ShortcutAction::PinToggle, "Ctrl+Shift+F7"}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(press("alt+d", lookups), 1);
    EXPECT_EQ(press("ctrl+shift+F7", toggles), 1);
    EXPECT_EQ(press("d", lookups), 0) << "the key without its modifier is not the shortcut";
    // A grab names an exact modifier set, so Ctrl+Alt+D is a different combination from Alt+D.
    EXPECT_EQ(press("ctrl+alt+d", lookups), 0) << "nor with an extra modifier";
}

TEST_F(GlobalShortcuts, SpellingsOfOneHotkeyAreOneGrab) {
    // Each pass replaces the registration of the one before. The texts differ in case, spacing and
    // key names, yet the same physical Alt+D must run the action once.
    for (const char* text : {"alt+d", "Option + KeyD", "Alt+D"}) {
        ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, text}}))) << text;
        EXPECT_EQ(press("alt+d", lookups), 1) << text;
    }
}

TEST_F(GlobalShortcuts, CapsLockAndNumLockDoNotStopAShortcut) {
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}})));
    // X reports the locks as modifiers, so a grab for Alt alone doesn't match Alt with Num Lock.
    // The four toggles pass through Num Lock, both, Caps Lock and back to the starting state,
    // which the next tests rely on.
    xdotool("key Num_Lock");
    EXPECT_EQ(press("alt+d", lookups), 1) << "Num Lock on";
    xdotool("key Caps_Lock");
    EXPECT_EQ(press("alt+d", lookups), 1) << "both locks on";
    xdotool("key Num_Lock");
    EXPECT_EQ(press("alt+d", lookups), 1) << "Caps Lock on";
    xdotool("key Caps_Lock");
}

TEST_F(GlobalShortcuts, AHeldKeyRunsItsActionOnce) {
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}})));
    // Holding the key makes the server send repeated presses; only the first may count. The press
    // after the release shows that the key isn't ignored for good.
    xdotool("keydown alt+d");
    pump_for(1500ms); // longer than the server's auto-repeat delay
    xdotool("keyup alt+d");
    pump_for(200ms);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(press("alt+d", lookups), 1) << "the next press counts again";
}

TEST_F(GlobalShortcuts, ACombinationAnotherClientHoldsIsTakenAndTheRestWork) {
    OtherClient other;
    // The other client must grab before the registration, since the server refuses whoever comes
    // second.
    ASSERT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));
    auto r = register_shortcuts(
        *app, with({{ShortcutAction::Lookup, "Alt+D"}, {ShortcutAction::Snip, "Ctrl+Alt+K"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<ShortcutError>{{ShortcutAction::Snip, "taken"}}));
    // As the settings page receives it.
    std::string reply = settings_reply_json({settings->clone_settings(), *r});
    EXPECT_TRUE(reply.ends_with(R"("shortcutErrors":[{"which":"snip","reason":"taken"}]})")) << reply;
    EXPECT_EQ(press("alt+d", lookups), 1);
    xdotool("key ctrl+alt+k");
    // Gives a wrong delivery to the application time to show up before the other client's own
    // queue is counted.
    pump_for(200ms);
    EXPECT_EQ(other.presses(), 1) << "the key still belongs to the other client";
    auto held = app->states().registered.with([](const RegisteredHotkeys& reg) { return reg.by_id.size(); });
    EXPECT_EQ(held, 1u);

    // The refusal was seen on our own connection only: GTK carries on.
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(w);
    pump_for(50ms);
    gtk_widget_destroy(w);

    other.ungrab(XK_k, ControlMask | Mod1Mask);
    r = register_shortcuts(*app,
                           with({{ShortcutAction::Lookup, "Alt+D"}, {ShortcutAction::Snip, "Ctrl+Alt+K"}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << "free again once the other client lets go";
}

TEST_F(GlobalShortcuts, PauseSilencesEveryShortcutAndResumeBringsThemBack) {
    // Resume registers what the settings hold, not what the last register_shortcuts call was
    // given, so both get the same shortcut.
    set_current(with({{ShortcutAction::Lookup, "Alt+D"}}));
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}})));
    pause(true);
    EXPECT_EQ(press("alt+d", lookups), 0);
    OtherClient probe;
    // A successful grab by another client proves the key was released at the server, not merely
    // ignored by the handler.
    EXPECT_TRUE(probe.grab(XK_d, Mod1Mask)) << "the combination is free while paused";
    // Without this release the probe would still hold Alt+D and the resume would find it taken.
    probe.ungrab(XK_d, Mod1Mask);
    pause(false);
    EXPECT_EQ(press("alt+d", lookups), 1);
}

TEST_F(GlobalShortcuts, DestroyingTheSettingsWindowWhilePausedBringsTheShortcutsBack) {
    set_current(with({{ShortcutAction::Lookup, "Alt+D"}}));
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}})));
    open_window(*app, WindowKind::Settings, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return app->host().find("settings") != nullptr; }));
    pause(true);
    EXPECT_EQ(press("alt+d", lookups), 0);
    app->host().destroy("settings");
    // No resume command is sent: the window's destruction alone has to restore the shortcut.
    pump_for(100ms);
    EXPECT_EQ(press("alt+d", lookups), 1);
}

TEST_F(GlobalShortcuts, EscapeIsGrabbedOnlyWhileACancellableModeIsInFront) {
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}})));
    EXPECT_FALSE(escape_held_by_us()) << "no mode: Escape belongs to whoever has the focus";
    app->action_targets().flags.countdown = true;
    sync_escape_hotkey(*app);
    EXPECT_TRUE(escape_held_by_us());
    xdotool("key Escape");
    ASSERT_TRUE(pump_until([&] { return !calls.empty(); }, 3s));
    // Time for a second delivery, which would add another name to calls.
    pump_for(200ms);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel_countdown"});
    EXPECT_FALSE(escape_held_by_us()) << "the countdown was the last mode";
}

TEST_F(GlobalShortcuts, EscapeClosesOneLayerPerPressInFrontOrder) {
    ActionTargets& t = app->action_targets();
    t.flags.countdown = true;
    t.flags.ocr_shown = true;
    sync_escape_hotkey(*app);
    xdotool("key Escape");
    ASSERT_TRUE(pump_until([&] { return calls.size() == 1; }, 3s));
    EXPECT_EQ(calls.back(), "cancel_countdown");
    // The first press cleared only the countdown flag. The sync that followed still found
    // ocr_shown set and so kept the grab.
    EXPECT_TRUE(escape_held_by_us()) << "the OCR card is still up";
    xdotool("key Escape");
    ASSERT_TRUE(pump_until([&] { return calls.size() == 2; }, 3s));
    EXPECT_EQ(calls.back(), "hide_ocr_panel");
    EXPECT_FALSE(escape_held_by_us());
}

TEST_F(GlobalShortcuts, ASettingsSaveDuringACaptureKeepsEscape) {
    app->action_targets().flags.snip_active = true;
    sync_escape_hotkey(*app);
    ASSERT_TRUE(escape_held_by_us());
    // A registration pass first drops every hotkey, Escape included, so it has to take Escape
    // again at its end while the capture is active.
    ASSERT_TRUE(register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+J"}})));
    EXPECT_TRUE(escape_held_by_us());
}

TEST_F(GlobalShortcuts, RegistrationFromAWorkerThreadGrabsOnTheMainThread) {
    std::atomic<bool> done{false};
    std::expected<std::vector<ShortcutError>, ShortcutError> result;
    std::thread worker([&] {
        result = register_shortcuts(*app, with({{ShortcutAction::Lookup, "Alt+D"}}));
        done = true;
    });
    // The worker waits for the main thread to make the grabs, so the loop must run before the
    // join; joining first would leave both threads waiting for each other.
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(press("alt+d", lookups), 1);
}
