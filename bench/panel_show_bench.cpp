// The look-up panel from lookup_text to the panel mapped at its place with "panel:show" delivered to its page
// (window built ahead), and the outside-press watcher's wake-ups while the panel is shown and hidden.
// Needs a desktop:
//   bash scripts/test-session.sh build/bench/panel_show_bench [shows]
#include "actions/action_targets.h"
#include "e2e/harness.h"
#include "lib/application.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel.h"
#include "lookup/panel_layout.h"
#include "shortcuts/testing/settings_fixture.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// Sequence number of the last "panel:show" the page reported. The bench_seen handler in main
// writes it and the timing loop polls it.
std::atomic<std::uint64_t> g_seen{0};

// Asks the X server instead of GTK's own flag. The window's origin is translated to root
// coordinates because a window manager may have put it inside a frame, and XWindowAttributes gives
// x and y relative to the parent.
bool mapped_at(GtkWindow* w, int x, int y) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk)
        return false;
    Display* d = GDK_WINDOW_XDISPLAY(gdk);
    XWindowAttributes a;
    // IsViewable also requires every ancestor to be mapped, so a window inside a still unmapped
    // frame does not count.
    if (!XGetWindowAttributes(d, GDK_WINDOW_XID(gdk), &a) || a.map_state != IsViewable)
        return false;
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d, GDK_WINDOW_XID(gdk), DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
    return rx == x && ry == y;
}

// Voluntary context switches of the watcher threads now running (each wake-up from its sleep is one).
long watcher_switches() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "panel-watch")
            continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        // The prefix is 24 characters long, colon included, and stol skips the blank after it.
        // Matching at the line start keeps out "nonvoluntary_ctxt_switches:".
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stol(line.substr(24));
    }
    return total;
}

// Difference of two counter readings, with the main loop running in between: 40 switches over 2000
// ms give 20 per second.
double wakeups_per_second(std::chrono::milliseconds span) {
    const long before = watcher_switches();
    pump_for(span);
    return double(watcher_switches() - before) * 1000.0 / double(span.count());
}

} // namespace

int main(int argc, char** argv) {
    const int shows = argc > 1 ? std::atoi(argv[1]) : 50;
    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    if (!app.install_commands())
        return 1;
    fakes::attach_settings(app, build_default_settings(Capabilities{}));
    // The page reports each payload it receives back to the core.
    (void)app.commands().add({"bench_seen", CommandKind::Sync, Owner::Text}, [](Invoke&& inv) {
        // A payload without arguments or without "seq" is stored as 0.
        g_seen = inv.args() ? inv.args()->value("seq", std::uint64_t{0}) : 0;
        inv.responder.resolve_null();
    });
    auto built = build_panel_window(app);
    if (!built || !wait_page((*built)->web_view(), "window.__KR__ !== undefined"))
        return 1;
    HostWindow* w = *built;
    // Listens for the event first, then wraps emit. The report is posted before the original emit
    // runs, so the time covers delivery to the page and not what its listeners do. bind keeps
    // `this` for the original.
    eval_async(w->web_view(), R"(
        JSON.parse(await window.webkit.messageHandlers.kr.postMessage({host: 'event|listen', args: {event: 'panel:show'}}));
        const o = window.__KR__.emit.bind(window.__KR__);
        window.__KR__.emit = (n, p) => {
            if (n === 'panel:show') window.webkit.messageHandlers.kr.postMessage({cmd: 'bench_seen', args: {seq: p.seq}});
            o(n, p);
        };
        return true;)");

    std::vector<double> ms;
    // Three extra rounds warm up: 50 shows make 53 rounds and 50 samples.
    for (int i = 0; i < shows + 3; ++i) {
        hide_lookup_panel(app);
        // The panel must be unmapped first, or the next wait could be met by the window of the
        // previous show.
        if (!pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }, 5s))
            return 2;
        pump_for(50ms);
        // The x changes on every round, so a panel left at its last place cannot pass. For i = 7
        // the pointer goes to 700,400 and the panel is expected at 712,416.
        const int px = 300 + (i % 5) * 200, py = 300 + (i % 3) * 100; // below the band: (px + 12, py + 16)
        xdotool({"mousemove", std::to_string(px), std::to_string(py)});
        pump_for(20ms);
        const auto t0 = std::chrono::steady_clock::now();
        (void)call(app, "lookup_text", Json{{"text", "word " + std::to_string(i)}});
        // Read after the call, and compared for equality below, so a late report of an earlier
        // show does not end the wait.
        const std::uint64_t seq = app.states().panel.seq.load();
        if (!pump_until([&] { return g_seen.load() == seq && mapped_at(w->gtk_window(), px + 12, py + 16); },
                        5s)) {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
            int rx = -1, ry = -1;
            Window child;
            XTranslateCoordinates(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk),
                                  DefaultRootWindow(GDK_WINDOW_XDISPLAY(gdk)), 0, 0, &rx, &ry, &child);
            std::fprintf(stderr, "show %d did not arrive: seen %llu of %llu, at %d,%d for %d,%d, mapped %d\n",
                         i, (unsigned long long)g_seen.load(), (unsigned long long)seq, rx, ry, px + 12,
                         py + 16, int(gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()))));
            if (auto pl = panel_placement())
                std::fprintf(stderr, "placed at %.1f,%.1f\n", pl->x, pl->y);
            return 3;
        }
        const double d =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (i >= 3) // warm-up
            ms.push_back(d);
    }
    std::sort(ms.begin(), ms.end());
    // Picks from the sorted samples by rank: with 50, p50 is index 25 and p95 is index 47. The min
    // keeps q = 1 inside the vector.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
    std::printf("lookup_text -> mapped at place + panel:show seen, %zu shows: p50 %.1f ms, p95 %.1f ms, max "
                "%.1f ms\n",
                ms.size(), at(0.5), at(0.95), ms.back());

    // The last round leaves the panel shown, which this figure relies on.
    std::printf("watcher wake-ups while shown: %.1f /s\n", wakeups_per_second(2000ms));
    hide_lookup_panel(app);
    // Waits for the watching flag to clear so that the watcher's winding down stays out of the
    // hidden figure. After a timeout the figure is still printed, with the flag beside it.
    pump_until([&] { return !app.states().panel.watching.load(); }, 5s);
    std::printf("watcher wake-ups while hidden: %.1f /s (watching %d)\n", wakeups_per_second(3000ms),
                int(app.states().panel.watching.load()));
    for (const auto& l : app.host().labels())
        app.host().destroy(l);
    // Lets the main loop handle the windows' teardown before app and context are destroyed.
    pump_for(100ms);
    return 0;
}
