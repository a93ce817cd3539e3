// Panels on the test desktop: the EWMH hints each kind carries (read back with xprop under openbox), focus,
// and the show, hide, destroy and frame operations called from other threads.
#include "windows/panels.h"

#include "e2e/app_fixture.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "shortcuts/testing/settings_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would break its templates.
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// The window must be realized: before that GTK has no GDK window, and so no X id to ask for.
unsigned long xid_of(HostWindow* w) {
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
}

// Collects the command's standard output until end of file. A command that cannot be started gives
// an empty string, and the exit status is not looked at, so callers judge by the text alone.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Asks the X server from a separate process, so the answer shows what has reached the server and
// not what GTK holds in memory.
std::string xprop(HostWindow* w, const char* property) {
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "xprop -id 0x%lx %s", xid_of(w), property);
    return run(cmd);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Reads the first hexadecimal number in the output: "0x1e00003" becomes that id, as stoul accepts
// the prefix in base 16 and stops at the first character that is no digit. 0 means that no id was
// printed.
unsigned long active_window() {
    std::string out = run("xprop -root _NET_ACTIVE_WINDOW");
    auto at = out.find("0x");
    return at == std::string::npos ? 0 : std::stoul(out.substr(at), nullptr, 16);
}

class Panels : public e2e::AppFixture {
  protected:
    // Creates a window whose label is also its title. A visible one is waited for until it is
    // mapped; a hidden one is returned at once. The default size of 320 x 200 is what the frame
    // check in the first test expects.
    HostWindow* window(const std::string& label, bool visible, int w = 320, int h = 200) {
        WindowOptions o;
        o.label = label;
        o.url = "index.html?view=input";
        o.title = label;
        o.width = w;
        o.height = h;
        o.visible = visible;
        HostWindow* win = app->host().create_window(o);
        EXPECT_NE(win, nullptr);
        if (visible) {
            EXPECT_TRUE(mapped(win));
        }
        return win;
    }
    // Converts the window while it is still hidden, so the hints are already set when the window
    // manager first maps it.
    HostWindow* panel(const std::string& label, PanelKind kind) {
        HostWindow* w = window(label, false);
        app->platform().convert_to_panel(*w, kind);
        return w;
    }
    // Runs the main loop while it waits, for up to 20 s. Steps that other threads have posted are
    // carried out during this call, so it is more than a plain query.
    static bool mapped(HostWindow* w) {
        return pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }, 20s);
    }
    static bool active(HostWindow* w) { return active_window() == xid_of(w); }
    // Lets the window manager act, then answers whether the window became the active one. Where it must not,
    // 1.5 s is the time it is given to do so.
    static bool becomes_active(HostWindow* w, std::chrono::milliseconds limit = 20s) {
        return pump_until([&] { return active(w); }, limit);
    }

};

} // namespace

TEST_F(Panels, EachKindCarriesItsWindowManagerHints) {
    const struct {
        PanelKind kind;
        const char* label;
        bool sticky;
        bool takes_input;
    } rows[] = {
        {PanelKind::PinOneSpace, "pin-1", false, true}, {PanelKind::PinAllSpaces, "pin-2", true, true},
        {PanelKind::FloatPanel, "panel", true, false},  {PanelKind::KeyPanel, "ocr", true, true},
        {PanelKind::Overlay, "snip-0", true, true},
    };
    for (const auto& r : rows) {
        HostWindow* w = panel(r.label, r.kind);
        ASSERT_TRUE(app->platform().show_window_or_panel(*w, false));
        ASSERT_TRUE(mapped(w)) << r.label;
        std::string state;
        // The window manager writes the state some time after the window is mapped, so it is
        // polled. `state` keeps the last reading, which the checks below share and print on
        // failure.
        pump_until([&] {
            state = xprop(w, "_NET_WM_STATE");
            return has(state, "_NET_WM_STATE_ABOVE");
        });
        EXPECT_TRUE(has(xprop(w, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_UTILITY")) << r.label;
        EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE")) << r.label << state;
        EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR")) << r.label << state;
        EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_PAGER")) << r.label << state;
        // "Every workspace" is desktop 0xFFFFFFFF (openbox has no sticky state of its own).
        EXPECT_EQ(has(xprop(w, "_NET_WM_DESKTOP"), "4294967295"), r.sticky) << r.label;
        std::string hints = xprop(w, "WM_HINTS");
        EXPECT_TRUE(has(hints, r.takes_input ? "input focus: True" : "input focus: False"))
            << r.label << hints;
        // No title bar or border: the frame is the window itself.
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())), &frame);
        EXPECT_EQ(frame.width, 320) << r.label;
        EXPECT_EQ(frame.height, 200) << r.label;
        EXPECT_EQ(panel_kind_of(w->gtk_window(), r.label), r.kind);
    }
}

TEST_F(Panels, APinOnOneWorkspaceStaysThereAndAnAllWorkspacesPinFollows) {
    ASSERT_TRUE(has(run("xprop -root _NET_NUMBER_OF_DESKTOPS"), "= ")) << "the window manager has workspaces";
    HostWindow* one = panel("pin-1", PanelKind::PinOneSpace);
    HostWindow* all = panel("pin-2", PanelKind::PinAllSpaces);
    ASSERT_TRUE(app->platform().show_window_or_panel(*one, false));
    ASSERT_TRUE(app->platform().show_window_or_panel(*all, false));
    ASSERT_TRUE(mapped(one) && mapped(all));
    ASSERT_EQ(std::system("xdotool set_desktop 1"), 0);
    // IsViewable requires the window and its ancestors to be mapped on the server, so hiding
    // either the window or a frame around it counts. GTK's own mapped flag would not show what was
    // done to a parent.
    auto viewable = [](HostWindow* w) {
        XWindowAttributes a{};
        XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(w->gtk_window()))),
                             xid_of(w), &a);
        return a.map_state == IsViewable;
    };
    bool left_behind = pump_until([&] { return !viewable(one); }, 20s);
    // The window manager hides the old workspace's windows before it shows the new one's.
    bool followed = pump_until([&] { return viewable(all); }, 20s);
    // Goes back to the first workspace before the results are checked, so that the tests after
    // this one do not start on the second.
    ASSERT_EQ(std::system("xdotool set_desktop 0"), 0);
    EXPECT_TRUE(left_behind);
    EXPECT_TRUE(followed);
}

TEST_F(Panels, AWindowAlreadyShownGetsItsHintsWhenConverted) {
    HostWindow* w = window("dot", true);
    app->platform().convert_to_panel(*w, PanelKind::FloatPanel);
    ASSERT_TRUE(mapped(w)) << "a shown window stays shown";
    // The desktop is polled because the window manager applies it with some delay; once it has
    // arrived the other two properties are read a single time.
    EXPECT_TRUE(pump_until([&] { return has(xprop(w, "_NET_WM_DESKTOP"), "4294967295"); }));
    EXPECT_TRUE(has(xprop(w, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_UTILITY"));
    EXPECT_TRUE(has(xprop(w, "WM_HINTS"), "input focus: False"));
}

TEST_F(Panels, AFloatPanelNeverTakesTheFocusEvenWhenShownAsKey) {
    HostWindow* other = window("settings", true);
    gtk_window_present(other->gtk_window());
    // Another window must be active first, otherwise there would be no focus to lose and the
    // checks below would prove little.
    ASSERT_TRUE(becomes_active(other));
    HostWindow* p = panel("panel", PanelKind::FloatPanel);
    ASSERT_TRUE(app->platform().show_window_or_panel(*p, true));
    ASSERT_TRUE(mapped(p));
    // When the panel behaves, this uses up its full 1.5 s: the wait ends early only if the panel
    // becomes active.
    EXPECT_FALSE(becomes_active(p, 1500ms));
    EXPECT_TRUE(active(other));
    // Nor does a click give it the focus (a click before the window manager has put it on the screen would
    // prove nothing).
    ASSERT_TRUE(wait_shown(p->gtk_window()));
    GdkRectangle f{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(p->gtk_window())), &f);
    // The middle of the frame: a 320 x 200 panel is clicked 160 to the right of and 100 below its
    // top-left corner.
    click_at(f.x + f.width / 2, f.y + f.height / 2);
    EXPECT_FALSE(becomes_active(p, 1500ms));
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(p->gtk_window())));
}

TEST_F(Panels, AKeyPanelTakesTheFocusOnlyWhenShownAsKey) {
    HostWindow* other = window("settings", true);
    gtk_window_present(other->gtk_window());
    ASSERT_TRUE(becomes_active(other));
    HostWindow* p = panel("ocr", PanelKind::KeyPanel);
    // The same panel is shown twice, first without and then with the key request, so the focus can
    // only be put down to the second call.
    ASSERT_TRUE(app->platform().show_window_or_panel(*p, false));
    ASSERT_TRUE(mapped(p));
    EXPECT_FALSE(becomes_active(p, 1500ms)) << "brought to the front without the focus";
    ASSERT_TRUE(app->platform().show_window_or_panel(*p, true));
    EXPECT_TRUE(becomes_active(p));
}

TEST_F(Panels, ShowHideAndDestroyFromAWorkerRunOnTheMainThread) {
    HostWindow* p = panel("countdown", PanelKind::FloatPanel);
    GtkWidget* widget = GTK_WIDGET(p->gtk_window());

    // The thread is joined while the main loop stands still. That works only because the call
    // posts its step and returns; a call that waited for the main thread would hang here.
    std::thread([&] { EXPECT_TRUE(app->platform().show_window_or_panel(*p, false)); }).join();
    EXPECT_FALSE(gtk_widget_get_visible(widget)) << "nothing happens until the main loop runs the step";
    EXPECT_TRUE(mapped(p));

    std::thread([&] { app->platform().hide_window_or_panel(*p); }).join();
    // Still visible, as the hide step is queued and runs in the polling on the next line.
    EXPECT_TRUE(gtk_widget_get_visible(widget));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(widget); }, 20s));
    EXPECT_TRUE(panel_registered("countdown")) << "hiding keeps the panel";

    // The point is where the frame's top-left corner goes; the call also has to show the panel
    // again after the hide above.
    std::thread([&] { app->platform().show_window_at(*p, {300, 400}); }).join();
    ASSERT_TRUE(mapped(p));
    pump_for(100ms);
    GdkRectangle f{};
    gdk_window_get_frame_extents(gtk_widget_get_window(widget), &f);
    EXPECT_EQ(f.x, 300);
    EXPECT_EQ(f.y, 400);

    std::thread([&] { app->platform().destroy_window_or_panel(*p); }).join();
    // From here on the window is looked up by label: once the queued step has run, `p` and
    // `widget` may no longer be used.
    EXPECT_NE(app->host().find("countdown"), nullptr);
    EXPECT_TRUE(pump_until([&] { return app->host().find("countdown") == nullptr; }, 20s));
    EXPECT_FALSE(panel_registered("countdown"));
}

TEST_F(Panels, HidingAnOrdinaryWindowLeavesTheRegistryAlone) {
    HostWindow* pin = panel("pin-3", PanelKind::PinOneSpace);
    app->platform().destroy_window_or_panel(*pin);
    // Lets a destroy step that was queued run before the label is used again.
    pump_for(50ms);
    HostWindow* plain = window("pin-3", true); // an ordinary window that happens to reuse the label
    // The label alone is not enough: the new window is not the one that was recorded as a pin, so
    // it has no panel kind.
    EXPECT_EQ(panel_kind_of(plain->gtk_window(), "pin-3"), std::nullopt);
    app->platform().hide_window_or_panel(*plain);
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(plain->gtk_window())); }, 20s));
    EXPECT_FALSE(panel_registered("pin-3"));
}

TEST_F(Panels, AStepForAWindowDestroyedMeanwhileIsSkipped) {
    HostWindow* p = panel("long", PanelKind::FloatPanel);
    std::thread([&] {
        app->platform().show_window_or_panel(*p, true);
        app->platform().show_window_at(*p, {10, 10});
        app->platform().hide_window_or_panel(*p);
    }).join();
    // The three steps are queued but have not run, as the main loop was not pumped during the
    // join. They now refer to a window that is gone and must notice it before they touch `p`.
    app->host().destroy("long"); // before the main loop runs the three steps
    pump_for(100ms);
    EXPECT_EQ(app->host().find("long"), nullptr);
}

TEST_F(Panels, SetWindowFramePlacesTheWindowByItsTopLeftCorner) {
    HostWindow* p = panel("recframe", PanelKind::FloatPanel);
    ASSERT_TRUE(app->platform().show_window_or_panel(*p, false));
    ASSERT_TRUE(mapped(p));
    PResult<void> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = app->platform().set_window_frame(*p, {100, 120, 300, 180});
        done = true;
    });
    // set_window_frame waits for the main thread, so the loop has to run until the worker is done;
    // only then is it joined and `result` read.
    pump_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(result);
    GdkRectangle f{};
    // The call's success does not mean that the window manager has finished, so the frame is
    // polled until all four values match. `f` keeps the last reading for the failure message.
    ASSERT_TRUE(pump_until(
        [&] {
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(p->gtk_window())), &f);
            return f.x == 100 && f.y == 120 && f.width == 300 && f.height == 180;
        },
        3s))
        << f.x << "," << f.y << " " << f.width << "x" << f.height;
}

TEST_F(Panels, SetWindowFrameReportsATimeoutWhenTheMainThreadDoesNotAnswer) {
    HostWindow* p = panel("recbar", PanelKind::FloatPanel);
    PResult<void> result;
    std::thread worker([&] { result = app->platform().set_window_frame(*p, {10, 10, 200, 50}); });
    // Sleeping does not run the main loop, and neither does the join after it, so the posted step
    // cannot be answered before the worker gives up.
    std::this_thread::sleep_for(2500ms); // the main thread is busy elsewhere
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PlatformError::failed("timed out waiting on channel"));
    // Destroyed before the loop runs again, so the step left over from the timed-out call meets a
    // missing window.
    app->host().destroy("recbar");
    pump_for(100ms); // the late step finds its window gone and does nothing
}

TEST_F(Panels, ConvertOnMainMakesAKeyPanelFromAnyThread) {
    HostWindow* w = window("clips", false);
    Result<void> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = convert_on_main(app->platform(), *w);
        done = true;
    });
    // The conversion blocks the worker until the main thread has done it, which is why the loop is
    // pumped before the join.
    pump_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(panel_kind_of(w->gtk_window(), "clips"), PanelKind::KeyPanel);
}
