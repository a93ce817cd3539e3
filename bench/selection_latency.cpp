// Selection trigger and selection look-up latencies against a GTK program on the test desktop:
//   release of an XTest drag -> the dot mapped at its place (icon mode)
//   release -> the panel shown with the text (auto mode)
//   look-up shortcut -> the panel with the text, through PRIMARY and through the Ctrl+C copy
// and the mouse monitor's wake-ups per second without input. Needs a desktop:
//   bash scripts/test-session.sh build/bench/selection_latency [runs]
#include "actions/action_targets.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel.h"
#include "selection/atspi_focus.h"
#include "selection/dot_window.h"
#include "selection/mouse_monitor.h"
#include "selection/trigger.h"
#include "shortcuts/testing/settings_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <functional>
#include <unistd.h>
#include <vector>

// Runs the application in this process and drives a separate GTK fixture program with synthetic
// pointer events and text commands, timing how long the dot or the panel takes to show. The main
// thread both measures and pumps the GTK loop, so nearly all waits go through pump_until or
// pump_for; a plain sleep would stall the windows being timed. The fixture reports its state
// through a file that is polled, and window visibility is asked of the X server. Each loop
// restores the hidden state before its next run, since a window left showing would end the next
// wait at once.
extern char** environ;

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The fixture process, spawned on construction and asked to quit on destruction. Commands go down
// a pipe to its stdin; answers come back as key=value lines in the state file.
struct Program {
    pid_t pid = 0;
    int in = -1;
    std::string state;
    Program(const char* mode, bool accessible) {
        state = "/tmp/selection-bench-" + std::to_string(::getpid()) + "-" + mode;
        int p[2];
        if (::pipe(p) != 0)
            std::exit(1);
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, p[0], 0);
        // NO_AT_BRIDGE is dropped from the inherited environment and added back only when
        // accessible is false, so the caller's own setting can't decide which kind of program is
        // measured.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("NO_AT_BRIDGE=", 0) != 0)
                env.emplace_back(*e);
        if (!accessible)
            env.emplace_back("NO_AT_BRIDGE=1");
        // These pointers aim into env's strings, so env must not grow or change from here until
        // the spawn.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string exe = std::string(KR_BINARY_DIR) + "/src/selection/selection_fixture";
        char* argv[] = {const_cast<char*>(exe.c_str()), state.data(), const_cast<char*>(mode), nullptr};
        posix_spawn(&pid, exe.c_str(), &a, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&a);
        ::close(p[0]);
        in = p[1];
    }
    ~Program() {
        (void)!::write(in, "quit\n", 5);
        ::close(in);
        // Up to 100 polls of 20 ms give the program about 2 s to exit by itself, with the GTK loop
        // still running meanwhile.
        for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i)
            pump_for(20ms);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
    }
    // Reads the file afresh on each call, so it can be used as a polling condition. A missing file
    // or key gives an empty string, which callers take as not there yet. The "=" is part of the
    // match, so one key can't match a longer one that starts the same.
    std::string get(const std::string& key) {
        std::ifstream f(state);
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(key + "=", 0) == 0)
                return line.substr(key.size() + 1);
        return "";
    }
    void send(const std::string& s) { (void)!::write(in, (s + "\n").data(), s.size() + 1); }
};

Display* dpy() { return gdk_x11_get_default_xdisplay(); }
// The sync makes the server process the move before the call returns, so a button event sent next
// happens at the new position.
void warp(int x, int y) {
    XWarpPointer(dpy(), None, DefaultRootWindow(dpy()), 0, 0, 0, 0, x, y);
    XSync(dpy(), False);
}
// Returns once the mouse monitor has read a further event, or after 5 s. The count is taken before
// the event is sent; taken afterwards, it could already include the event and the wait would run
// to its limit.
void button(bool down) {
    const auto before = mouse_events_read().load();
    XTestFakeButtonEvent(dpy(), 1, down, 0);
    XSync(dpy(), False);
    pump_until([&] { return mouse_events_read().load() > before; }, 5s);
}
// Asks the server rather than GTK, because a widget can count as shown before its window is
// mapped. A null or not yet realized window is simply not viewable.
bool viewable(GtkWindow* w) {
    GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (!g)
        return false;
    XWindowAttributes a;
    return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(g), GDK_WINDOW_XID(g), &a) && a.map_state == IsViewable;
}

// A drag of 40 pixels in the entry; returns right after the release reached the server.
void drag_in_entry(int x, int y) {
    warp(x, y);
    pump_for(30ms);
    button(true);
    // The pointer moves in steps, to x+1, 9, 17, 25 and 33 and then x+40, with the loop pumped in
    // between, so the drag arrives as a series of motions and not one jump.
    for (int i = 1; i <= 40; i += 8) {
        warp(x + i, y);
        pump_for(5ms);
    }
    warp(x + 40, y);
    // Sent directly and not through button(), which would pump the loop until the monitor had read
    // the release and so spend part of the latency before the caller starts its clock.
    XTestFakeButtonEvent(dpy(), 1, False, 0);
    XSync(dpy(), False);
}

// Takes the samples by value because it sorts them. A quantile is the sample at index q*n, rounded
// down: with 50 samples p50 is index 25 and p95 is index 47 (from 47.5). The min keeps the index
// inside the vector.
void report(const char* name, std::vector<double> ms, double target) {
    if (ms.empty()) {
        std::printf("%-44s no samples\n", name);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    std::printf("%-44s n=%zu p50 %.1f ms  p95 %.1f ms  max %.1f ms  (target p95 <= %.0f)\n", name, ms.size(), at(0.5),
                at(0.95), ms.back(), target);
}

// Sums the voluntary context switches of this process's threads with the given name; a thread that
// blocks and is woken again adds one, so the growth over a time approximates its wake-ups. The
// name must equal the kernel's comm text, which holds at most 15 characters, and a name that
// matches nothing gives 0.
long switches(const char* thread) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != thread)
            continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stol(line.substr(24));
    }
    return total;
}

// The top-left of the window with this title.
std::pair<int, int> window_origin(const std::string& title) {
    Display* d = dpy();
    std::pair<int, int> out{-1, -1};
    // Depth-first search from the root that stops descending once a match has set a non-negative
    // x. The result stays -1,-1 when no window has the title, so callers can poll until the window
    // appears.
    std::function<void(Window)> walk = [&](Window w) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            if (title == name) {
                Window child;
                XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &out.first, &out.second, &child);
            }
            XFree(name);
        }
        Window r, p, *kids = nullptr;
        unsigned k = 0;
        if (out.first < 0 && XQueryTree(d, w, &r, &p, &kids, &k)) {
            for (unsigned i = 0; i < k && out.first < 0; ++i)
                walk(kids[i]);
            if (kids)
                XFree(kids);
        }
    };
    walk(DefaultRootWindow(d));
    return out;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

} // namespace

int main(int argc, char** argv) {
    // An argument that isn't a number becomes 0 runs: the loops are skipped and the reports say
    // there are no samples.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    fakes::attach_settings(app, build_default_settings(Capabilities{}));
    Settings settings = build_default_settings(Capabilities{});
    // Captured by reference, so changing settings.trigger further down switches the mode for later
    // reads without rebuilding the application.
    app.action_targets().current_settings = [&settings](Application&) { return settings; };
    if (!app.install_commands())
        return 1;
    HostWindow* panel = *build_panel_window(app);
    GtkWindow* dot = (*build_dot_window(app))->gtk_window();
    install_selection_monitor(app);
    // AT-SPI is started on its own thread while this one keeps pumping, for 10 s at most. The flag
    // may be captured by reference because main doesn't return after this point.
    std::atomic<bool> started{false};
    std::thread([&] { atspi_start(); started = true; }).detach();
    pump_until([&] { return started.load(); }, 10s);
    (void)panel;

    // Taken before any fixture program or synthetic input exists. Six more switches over the 3 s,
    // for example, would be reported as 2.00 wake-ups/s.
    const long idle_before = switches("mouse-monitor");
    pump_for(3s);
    const double idle = double(switches("mouse-monitor") - idle_before) / 3.0;

    std::vector<double> dot_ms, auto_ms, primary_ms, copy_ms;
    {
        Program text("text", true);
        pump_until([&] { return text.get("focus") == "entry"; }, 20s);
        pump_for(500ms);
        std::pair<int, int> at{-1, -1};
        pump_until([&] { return (at = window_origin("selection-text")).first >= 0; }, 10s);
        const int x = at.first + 15, y = at.second + 12; // the entry is the first row
        for (int i = 0; i < runs; ++i) {
            drag_in_entry(x, y);
            // The release has already reached the server here. A run that times out adds no
            // sample, so an n below the requested runs in the report means the dot failed to show
            // in time.
            const auto t0 = Clock::now();
            if (pump_until([&] { return viewable(dot); }, 5s))
                dot_ms.push_back(ms_since(t0));
            // A click away from the entry dismisses the dot, and the wait below confirms it is
            // gone before the next drag.
            warp(x + 200, y + 200);
            pump_for(30ms);
            button(true);
            button(false);
            pump_until([&] { return !viewable(dot); }, 5s);
            pump_for(450ms); // no double click with the next press
        }
        settings.trigger = TriggerMode::Auto;
        for (int i = 0; i < runs; ++i) {
            // The number of the look-up shown before the drag, or 0 if there was none. The wait
            // requires a different one, so state left from the previous run can't pass as the new
            // result.
            const auto seq = app.states().panel.current() ? app.states().panel.current()->seq : 0;
            drag_in_entry(x, y);
            const auto t0 = Clock::now();
            if (pump_until([&] {
                    auto p = app.states().panel.current();
                    return p && p->seq != seq && viewable(panel->gtk_window());
                }, 5s))
                auto_ms.push_back(ms_since(t0));
            hide_lookup_panel(app);
            pump_until([&] { return !viewable(panel->gtk_window()); }, 5s);
            pump_for(450ms);
        }
        settings.trigger = TriggerMode::Icon;
        // The focused element read through AT-SPI: the entry with its selection, then the password field.
        text.send("select-entry 0 5");
        pump_until([&] { return text.get("entry") == "0,5"; }, 5s);
        // The first pass probes with the entry selected; the second moves the focus to the
        // password field and lets it settle before timing.
        for (const char* step : {"entry", "password"}) {
            if (std::string(step) == "password") {
                text.send("select-password");
                pump_until([&] { return text.get("focus") == "password"; }, 5s);
                pump_for(300ms);
            }
            std::vector<double> times;
            for (int i = 0; i < runs; ++i) {
                std::atomic<bool> done{false};
                double took = 0;
                std::thread([&] {
                    const auto t0 = Clock::now();
                    (void)app.platform().probe_focused_element();
                    took = ms_since(t0);
                    done = true;
                }).detach();
                pump_until([&] { return done.load(); }, 5s);
                times.push_back(took);
            }
            std::string name = std::string("probe of the focused ") + step;
            report(name.c_str(), times, 10);
        }
        text.send("select-entry 0 5");
        pump_until([&] { return text.get("entry") == "0,5"; }, 5s);
        for (int i = 0; i < runs; ++i) {
            text.send("select-entry 0 5");
            pump_until([&] { return text.get("entry") == "0,5"; }, 5s);
            const auto seq = app.states().panel.current() ? app.states().panel.current()->seq : 0;
            // The look-up is started by a direct call, so delivery of the shortcut's key press is
            // not part of the figure.
            const auto t0 = Clock::now();
            spawn_selection_lookup(app, false);
            if (pump_until([&] {
                    auto p = app.states().panel.current();
                    // The first five characters of the entry are the expected text. A panel with
                    // other text doesn't end this wait, which goes on until the right one shows or
                    // 5 s pass.
                    return p && p->seq != seq && p->text == "alpha" && viewable(panel->gtk_window());
                }, 5s))
                primary_ms.push_back(ms_since(t0));
            hide_lookup_panel(app);
            pump_until([&] { return !viewable(panel->gtk_window()); }, 5s);
        }
    }
    {
        // Started without the accessibility bridge, and only after the block above has closed the
        // text program.
        Program copier("copier", false);
        pump_until([&] { return copier.get("focus") == "copier"; }, 20s);
        pump_for(500ms);
        for (int i = 0; i < runs; ++i) {
            const auto seq = app.states().panel.current() ? app.states().panel.current()->seq : 0;
            const auto t0 = Clock::now();
            spawn_selection_lookup(app, false);
            if (pump_until([&] {
                    auto p = app.states().panel.current();
                    // Unlike the PRIMARY loop, any new visible panel ends the wait; its text is
                    // checked afterwards, and a run with the wrong text is left out of the
                    // samples.
                    return p && p->seq != seq && viewable(panel->gtk_window());
                }, 5s) && app.states().panel.current()->text == "copied words")
                copy_ms.push_back(ms_since(t0));
            hide_lookup_panel(app);
            pump_until([&] { return !viewable(panel->gtk_window()); }, 5s);
        }
    }
    // The last argument is a p95 target in ms, printed beside the figures for comparison; missing
    // it doesn't change the exit status.
    report("release -> dot mapped (icon)", dot_ms, 150);
    report("release -> panel with text (auto)", auto_ms, 250);
    report("shortcut -> panel with text (PRIMARY)", primary_ms, 150);
    report("shortcut -> panel with text (Ctrl+C copy)", copy_ms, 600);
    std::printf("mouse monitor without input: %.2f wake-ups/s\n", idle);
    pump_until([&] { return !app.states().panel.watching.load(); }, 10s);
    pump_for(kDotLife);
    // _Exit doesn't flush stdio, so without this the report could be lost when stdout is a pipe or
    // a file.
    std::fflush(stdout);
    std::_Exit(0); // the application's threads may still sleep: leave without running destructors
}
