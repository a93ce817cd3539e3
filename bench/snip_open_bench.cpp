// Opening the capture overlay at 1920 x 1080, phase by phase, on a test desktop:
//   bash scripts/test-session.sh build/bench/snip_open_bench
// Each run: start a session (capture and PNG of the screen, payload; the overlay window exists, as after a
// first use), the overlay page fetches and decodes its frozen display (what the overlay page does before it
// reports ready), the page reports ready and the overlay is mapped; then the session ends. 3 warm-up runs, 30
// measured; median and p95 per phase. SNIP_BENCH_SPLIT=1 also prints the page's transfer and decode times.
// Then the real page (SNIP_BENCH_REAL_ONLY=1: only it, and first the first use after start): the snip shortcut (Alt+A) pressed through XTest, through
// the program's real key grab, to the dimmed frozen image seen on the screen; Escape, also through XTest, hides it.
// SNIP_BENCH_ESCAPE_PAUSE_MS=N waits N ms before each Escape, as a user would.
// The first use (SNIP_BENCH_FIRST_RUNS=N runs, default 8): no overlay page and no web process exist; the
// shortcut to the dimmed frozen image on the screen, then until the page holds the keyboard; the overlay window
// is destroyed and its web process left to end before the next run.
// The peer runs in the same process's loop: `flameshot gui` as a new process each run, then against its daemon.
// Memory: PSS of this process and its web process with the overlay made, before and after 10 and 30 captures,
// at once and 5 s later (the web process's allocator gives freed images back a few seconds after).
#include "capture/grab.h"
#include "e2e/harness.h"
#include "proc_memory.h"
#include "fixtures/test_windows_client.h"
#include "lib/application.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/commands.h"
#include "snip/session.h"
#include "snip/snip_shell.h"
#include "snip/snip_state.h"
#include "shortcuts/shortcuts.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>
#include <atomic>
#include <mutex>
#include <thread>
// After the C++ headers: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace kr;
using namespace kr::e2e;
using Clock = std::chrono::steady_clock;
using kr::bench::pss_kb;
using kr::bench::tree_pss_kb;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The main loop as the program runs it: blocking in poll, not the test harness's 1 ms naps (which would add a
// nap to every chunk the web process reads from the scheme). A 2 ms heartbeat re-checks the condition.
void loop_for(const std::function<bool()>& done, std::chrono::milliseconds limit);
void loop_until(const std::function<bool()>& done) {
    loop_for(done, std::chrono::seconds(20));
}

void loop_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    guint beat = g_timeout_add(2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(beat);
}

void js(WebKitWebView* view, const char* body) {
    bool finished = false;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr))
                g_object_unref(v);
            *static_cast<bool*>(data) = true;
        },
        &finished);
    loop_until([&] { return finished; });
}

void report(const char* name, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%-28s no runs\n", name);
        return;
    }
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2];
    double p95 = v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.95))];
    std::printf("%-28s median %7.1f ms   p95 %7.1f ms\n", name, median, p95);
}

using Rgb = std::array<int, 3>;

bool near(const Rgb& a, const Rgb& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 6)
            return false;
    return true;
}

// Watches one screen pixel from its own thread and X connection, every millisecond, and notes when it first
// matches. Polling from the main loop would take the program's own main thread away from it.
class PixelWatch {
public:
    PixelWatch(int x, int y) : m_x(x), m_y(y), m_thread([this] { run(); }) {}
    ~PixelWatch() {
        m_stop = true;
        m_thread.join();
    }
    Rgb now() {
        m_asked = true;
        while (m_asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_last;
    }
    // From now on, waits for a pixel near `colour` (or, with Want::Other, any pixel not near it).
    enum class Want { Near, Other };
    void expect(Rgb colour, Want want) {
        std::lock_guard lock(m_mutex);
        m_colour = colour;
        m_want = want;
        m_hit = false;
        m_armed = true;
    }
    bool hit() const { return m_hit; }
    Clock::time_point at() {
        std::lock_guard lock(m_mutex);
        return m_at;
    }

private:
    void run() {
        Display* d = XOpenDisplay(nullptr);
        while (d && !m_stop) {
            XImage* img = XGetImage(d, DefaultRootWindow(d), m_x, m_y, 1, 1, AllPlanes, ZPixmap);
            auto t = Clock::now();
            if (img) {
                unsigned long p = XGetPixel(img, 0, 0);
                XDestroyImage(img);
                Rgb c{int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
                m_last = c;
                m_asked = false;
                std::lock_guard lock(m_mutex);
                if (m_armed && near(c, m_colour) == (m_want == Want::Near)) {
                    m_at = t;
                    m_armed = false;
                    m_hit = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (d)
            XCloseDisplay(d);
    }
    int m_x, m_y;
    std::mutex m_mutex;
    Rgb m_colour{};
    Want m_want = Want::Near;
    bool m_armed = false;
    std::atomic<bool> m_hit{false}, m_stop{false}, m_asked{false};
    Rgb m_last{};
    Clock::time_point m_at;
    std::thread m_thread;
};

// The whole path with the real overlay page: it fetches and decodes the frozen display and reports ready by
// itself; timed from the start until the screen shows a full-screen test window under the 32 % dim, then
// until it shows it plain again after the end.
// One key chord through XTest, as a user's keyboard would send it.
void press(Display* d, std::initializer_list<KeySym> chord) {
    for (KeySym k : chord)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    XFlush(d);
    for (auto k = std::rbegin(chord); k != std::rend(chord); ++k)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, CurrentTime);
    XFlush(d);
}

// The peer: from the start of `flameshot gui` until its overlay changes the pixel; Escape ends it.
std::vector<double> peer_runs(PixelWatch& watch, const Rgb& plain, int runs);

// WebKit's helper processes started by this one.
int web_processes() {
    int n = 0;
    const std::string me = std::to_string(getpid());
    DIR* dir = opendir("/proc");
    if (!dir)
        return 0;
    while (dirent* e = readdir(dir)) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::string rest = stat.substr(close + 2);
        auto sp = rest.find(' ');
        std::string ppid = rest.substr(sp + 1, rest.find(' ', sp + 1) - sp - 1);
        if (ppid == me && comm.rfind("WebKit", 0) == 0)
            ++n;
    }
    closedir(dir);
    return n;
}

// The first use: no overlay page, no web process.
void first_use_runs(Application& app, Display* xtest, PixelWatch& watch, const Rgb& plain) {
    const char* env = std::getenv("SNIP_BENCH_FIRST_RUNS");
    const int runs = env ? std::atoi(env) : 8;
    Rgb dimmed;
    for (int i = 0; i < 3; ++i)
        dimmed[i] = int(plain[i] * 0.68 + 0.5);
    std::vector<double> shown, page;
    int lingering = 0;
    for (int run = 0; run < runs; ++run) {
        for (const auto& label : app.host().labels())
            if (label.rfind("snip-", 0) == 0)
                app.host().destroy(label);
        loop_for([] { return web_processes() == 0; }, std::chrono::seconds(15));
        if (web_processes() != 0)
            ++lingering;
        watch.expect(dimmed, PixelWatch::Want::Near);
        auto t0 = Clock::now();
        press(xtest, {XK_Alt_L, XK_a});
        loop_until([&] { return watch.hit(); });
        if (!watch.hit()) {
            std::printf("first use: run %d never showed the dimmed image\n", run);
            return;
        }
        auto t1 = watch.at();
        loop_until([&] {
            HostWindow* w = app.host().find("snip-0");
            return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())) &&
                   gtk_window_has_toplevel_focus(w->gtk_window());
        });
        auto t2 = Clock::now();
        shown.push_back(ms(t1 - t0));
        page.push_back(ms(t2 - t0));
        watch.expect(plain, PixelWatch::Want::Near);
        press(xtest, {XK_Escape});
        loop_for([&] { return watch.hit() && !app.action_targets().flags.snip_active; }, std::chrono::seconds(5));
        if (app.action_targets().flags.snip_active) {
            end_snip_session(app);
            loop_until([&] { return !app.action_targets().flags.snip_active; });
        }
    }
    std::printf("first use after start, Alt+A by XTest (%zu runs; web process still running before %d of them)\n",
                shown.size(), lingering);
    report("first use: key to drawn", shown);
    report("first use: key to page", page);
}

void real_page_runs(Application& app, bool first_use) {
    // The real key grab, as the program registers its shortcuts (the snip shortcut is Alt+A).
    auto backend = make_x11_hotkey_backend();
    if (!backend) {
        std::printf("real page: no key grab: %s\n", backend.error().c_str());
        return;
    }
    app.hotkeys().use_backend(std::move(*backend));
    if (auto r = register_shortcuts(app, Shortcuts{}); !r || !r->empty()) {
        std::printf("real page: the snip shortcut could not be registered\n");
        return;
    }
    Display* xtest = XOpenDisplay(nullptr);
    if (!xtest) {
        std::printf("real page: no XTest connection\n");
        return;
    }
    // The pointer rests on the small window, so the overlay's hover box is there and the big one is dimmed.
    kr::testing::TestWindows windows(
        {"pattern:full:0,0,1920,1080:color=ff8040", "pattern:under-pointer:60,800,200,150:color=2060c0"});
    if (!windows.ready()) {
        std::printf("real page: test window did not start\n");
        return;
    }
    if (std::system("xdotool mousemove 160 875") != 0)
        std::printf("real page: pointer not moved\n");
    const double px = 1500, py = 300; // away from the pointer's crosshair and the tip
    pump_for(std::chrono::milliseconds(500));
    PixelWatch watch{int(px), int(py)};
    const Rgb plain = watch.now();
    Rgb dimmed;
    for (int i = 0; i < 3; ++i)
        dimmed[i] = int(plain[i] * 0.68 + 0.5);
    if (first_use)
        first_use_runs(app, xtest, watch, plain);
    std::vector<double> shown, hidden, stored_at, mapped_at;
    int escape_missed = 0, second_missed = 0;
    for (int run = 0; run < 33; ++run) {
        std::uint64_t before = app.states().snip.seq_counter.load();
        std::optional<Clock::time_point> stored, mapped;
        watch.expect(dimmed, PixelWatch::Want::Near);
        auto t0 = Clock::now();
        press(xtest, {XK_Alt_L, XK_a});
        loop_until([&] {
            auto now = Clock::now();
            if (!stored && app.states().snip.session.with([&](const SessionSlot& s) {
                    return s.current && s.current->seq > before;
                }))
                stored = now;
            HostWindow* w = app.host().find("snip-0");
            if (!mapped && w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())))
                mapped = now;
            return watch.hit();
        });
        bool ok = watch.hit();
        auto t1 = watch.at();
        // Once the overlay holds the keyboard, its page takes the Escape and cancels.
        loop_until([&] {
            HostWindow* w = app.host().find("snip-0");
            return w && gtk_window_has_toplevel_focus(w->gtk_window());
        });
        if (const char* pause = std::getenv("SNIP_BENCH_ESCAPE_PAUSE_MS"))
            pump_for(std::chrono::milliseconds(std::atoi(pause)));
        watch.expect(plain, PixelWatch::Want::Near);
        auto escaped = Clock::now();
        press(xtest, {XK_Escape});
        auto ended = [&] { return watch.hit() && !app.action_targets().flags.snip_active; };
        loop_for(ended, std::chrono::seconds(2));
        auto t2 = watch.at();
        bool missed = !ended();
        if (missed) {
            // Counted; a second Escape shows whether only the first press was lost, else it ends directly.
            ++escape_missed;
            watch.expect(plain, PixelWatch::Want::Near);
            press(xtest, {XK_Escape});
            loop_for(ended, std::chrono::seconds(2));
            if (!ended()) {
                ++second_missed;
                end_snip_session(app);
                loop_until(ended);
            }
        }
        if (!ok) {
            Rgb seen = watch.now();
            std::printf("real page: run %d never showed the dimmed image (plain %d,%d,%d; seen %d,%d,%d)\n", run,
                        plain[0], plain[1], plain[2], seen[0], seen[1], seen[2]);
            return;
        }
        if (run >= 3) {
            shown.push_back(ms(t1 - t0));
            if (!missed)
                hidden.push_back(ms(t2 - escaped));
            stored_at.push_back(stored ? ms(*stored - t0) : 0);
            mapped_at.push_back(mapped ? ms(*mapped - t0) : 0);
        }
    }
    XCloseDisplay(xtest);
    std::printf("real page, Alt+A by XTest to dimmed frozen image on screen (%zu runs, colour %d,%d,%d)\n",
                shown.size(), plain[0], plain[1], plain[2]);
    report("key to session stored", stored_at); // capture, encoding, payload
    report("key to overlay mapped", mapped_at);  // + the page's fetch and decode, the reveal
    report("key to drawn", shown);                // + the first frame on screen
    report("Escape to hidden", hidden);
    std::printf("Escape not taken by the overlay page in %d of 33 runs (a second Escape not taken either: %d)\n",
                escape_missed, second_missed);

    auto ratio = [&](const char* name, std::vector<double> peer) {
        if (shown.empty() || peer.empty())
            return;
        report(name, peer);
        std::sort(shown.begin(), shown.end());
        std::sort(peer.begin(), peer.end());
        std::printf("median ratio to the peer: %.2f\n", shown[shown.size() / 2] / peer[peer.size() / 2]);
    };
    ratio("flameshot gui, new process", peer_runs(watch, plain, 13));
    // The warm figure: the peer's daemon runs already; each `flameshot gui` only asks it to capture.
    pid_t daemon = -1;
    char d0[] = "flameshot";
    char* dargv[] = {d0, nullptr};
    if (posix_spawnp(&daemon, "flameshot", nullptr, nullptr, dargv, environ) != 0) {
        std::printf("peer: flameshot daemon not started\n");
        return;
    }
    pump_for(std::chrono::seconds(3));
    ratio("flameshot gui, warm daemon", peer_runs(watch, plain, 13));
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
}

std::vector<double> peer_runs(PixelWatch& watch, const Rgb& plain, int runs) {
    std::vector<double> peer;
    for (int run = 0; run < runs; ++run) {
        pid_t pid = -1;
        char arg0[] = "flameshot", arg1[] = "gui";
        char* argv[] = {arg0, arg1, nullptr};
        watch.expect(plain, PixelWatch::Want::Other);
        auto t0 = Clock::now();
        if (posix_spawnp(&pid, "flameshot", nullptr, nullptr, argv, environ) != 0) {
            std::printf("peer: flameshot not started\n");
            return {};
        }
        loop_until([&] { return watch.hit(); });
        bool ok = watch.hit();
        auto t1 = watch.at();
        watch.expect(plain, PixelWatch::Want::Near);
        if (std::system("xdotool key Escape") != 0)
            std::printf("peer: Escape not sent\n");
        loop_until([&] { return watch.hit(); });
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (!ok) {
            std::printf("peer: run %d never drew its overlay\n", run);
            return {};
        }
        if (run >= 3)
            peer.push_back(ms(t1 - t0));
    }
    return peer;
}
} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    init_gtk();
    static AppContext context = build_context();
    Application app(context, platform());
    fakes::attach_settings(app, build_default_settings(Capabilities{}));
    fakes::install_fake_hotkeys(app.hotkeys());
    if (!register_snip_commands(app))
        return 1;
    app.action_targets().hide_ocr_panel = [](Application&) {};

    // Nothing is made ahead: the first use comes first.
    if (std::getenv("SNIP_BENCH_REAL_ONLY")) {
        real_page_runs(app, true);
        return 0;
    }
    (void)app.states().snip.shell->build_overlay(0);
    wait_page(app.host().find("snip-0")->web_view(), "!!window.__KR__");
    auto mapped = [&] {
        HostWindow* w = app.host().find("snip-0");
        return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
    };
    std::vector<double> capture, decode, reveal, total;
    auto run_once = [&](bool keep) {
        auto seq_now = [&] {
            return app.states().snip.session.with(
                [](const SessionSlot& s) { return s.current ? s.current->seq : std::uint64_t{0}; });
        };
        std::uint64_t before = app.states().snip.seq_counter.load();
        auto t0 = Clock::now();
        start_capture_session(app, SnipPurpose::Shot, SnipStart::Select);
        loop_until([&] { return seq_now() > before; });
        auto t1 = Clock::now();
        HostWindow* w = nullptr;
        loop_until([&] { return (w = app.host().find("snip-0")) != nullptr; });
        auto t2 = Clock::now();
        js(w->web_view(), "const r = await fetch('snip://localhost/screen%2F0');"
                          "const b = await createImageBitmap(await r.blob()); b.close(); return 1;");
        auto t3 = Clock::now();
        call(app, "snip_ready", {{"i", 0}, {"seq", seq_now()}});
        loop_until(mapped);
        auto t4 = Clock::now();
        end_snip_session(app);
        loop_until([&] { return !mapped(); });
        if (keep) {
            capture.push_back(ms(t1 - t0));
            decode.push_back(ms(t3 - t2));
            reveal.push_back(ms(t4 - t3));
            total.push_back(ms(t4 - t0));
        }
    };
    for (int i = 0; i < 3; ++i)
        run_once(false);
    if (std::getenv("SNIP_BENCH_SPLIT")) {
        // Where the page's time goes: the scheme transfer, then the decode.
        start_capture_session(app, SnipPurpose::Shot, SnipStart::Select);
        loop_until([&] { return app.states().snip.session.with([](const SessionSlot& s) { return s.current.has_value(); }); });
        HostWindow* w = app.host().find("snip-0");
        js(w->web_view(), R"(
            const t0 = performance.now();
            const r = await fetch('snip://localhost/screen%2F0');
            const buf = await r.arrayBuffer();
            const t1 = performance.now();
            const b = await createImageBitmap(new Blob([buf], {type: r.headers.get('content-type')}));
            const t2 = performance.now();
            b.close();
            window.__split = [buf.byteLength, t1 - t0, t2 - t1];)");
        Json j = eval_async(w->web_view(), "return window.__split;");
        std::printf("bytes, transfer ms, decode ms: %s\n", j.dump().c_str());
        end_snip_session(app);
    }
    pump_for(std::chrono::milliseconds(500));
    long idle_before = tree_pss_kb(), own_before = pss_kb(getpid());
    long after_10 = 0, after_10_settled = 0;
    for (int i = 0; i < 30; ++i) {
        run_once(true);
        if (i == 9) {
            // The issue's check: idle memory after 10 captures, at once and once the allocators have settled.
            pump_for(std::chrono::milliseconds(500));
            after_10 = tree_pss_kb();
            pump_for(std::chrono::seconds(5));
            after_10_settled = tree_pss_kb();
        }
    }
    pump_for(std::chrono::milliseconds(500));
    long idle_after = tree_pss_kb(), own_after = pss_kb(getpid());
    pump_for(std::chrono::seconds(5));
    long idle_settled = tree_pss_kb();
    std::printf("capture overlay open at 1920 x 1080, %zu runs\n", total.size());
    report("capture + encode + payload", capture);
    report("page fetch + decode", decode);
    report("ready to mapped", reveal);
    report("total", total);
    std::printf("idle PSS before %ld kB, after 10 captures %ld kB (%+ld kB), 5 s later %ld kB (%+ld kB)\n",
                idle_before, after_10, after_10 - idle_before, after_10_settled, after_10_settled - idle_before);
    std::printf("idle PSS after 30 captures %ld kB (%+ld kB), 5 s later %ld kB (%+ld kB)\n", idle_after,
                idle_after - idle_before, idle_settled, idle_settled - idle_before);
    std::printf("of which this process: before %ld kB, after %ld kB (%+ld kB)\n", own_before, own_after,
                own_after - own_before);
    real_page_runs(app, false);
    return 0;
}
