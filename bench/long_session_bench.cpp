// The scrolling capture's real pipeline on a test desktop:
//   bash scripts/test-session.sh build/bench/long_session_bench
// A GTK document window (kr-test-windows "scroll": 10 screens of 1000 pixels under a fixed header and footer)
// is scrolled by wheel clicks, captured and stitched, 5 times. Per run: whether the result holds every row
// exactly once (duplicated and missing rows), seconds per screen and this process's CPU time over the run;
// then the medians.
#include "e2e/harness.h"
#include "fixtures/test_windows_client.h"
#include "image/decode.h"
#include "lib/application.h"
#include "long/session.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/testing/fake_backend.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/commands.h"
#include "snip/session.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using Clock = std::chrono::steady_clock;

namespace {

// The document is 500 rows of 20 pixels. Both figures also go into the check in row_errors, which
// expects each row number on exactly kRowHeight lines of the result.
constexpr int kRows = 500, kRowHeight = 20; // 10 000 pixels
constexpr int kViewport = 1000;

// User plus system time of all this process's threads since it started. Child processes are not
// counted. The value only grows, so a run's cost is the difference of two readings.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Position and size of a window's client area in root coordinates.
Rect client_rect(std::uint32_t xid) {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XWindowAttributes a{};
    XGetWindowAttributes(d, xid, &a);
    int x = 0, y = 0;
    Window child;
    // The attributes give x and y relative to the parent window, so the window's own origin is
    // translated to the root window instead.
    XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {double(x), double(y), double(a.width), double(a.height)};
}

// Duplicated and missing document rows, read from each result row's left strip.
std::pair<int, int> row_errors(const RgbaImage& img) {
    // Document row number to the count of result lines that carry it.
    std::map<int, int> seen;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + 4) * 4;
        // Blue near 200 marks a document row; other lines, such as a fixed header, are skipped.
        // Red holds the low byte of the row number and green, less 16, the high part: red 44 and
        // green 17 give 44 + 1 * 256 = row 300.
        if (std::abs(p[2] - 200) <= 2 && p[1] >= 16)
            ++seen[p[0] + (p[1] - 16) * 256];
    }
    // Counted in document rows, not pixel lines: a row seen on 19 lines is missing, one seen on 21
    // is duplicated, and no row is counted as both.
    int duplicated = 0, missing = 0;
    for (int i = 0; i < kRows; ++i) {
        auto it = seen.find(i);
        if (it == seen.end() || it->second < kRowHeight)
            ++missing;
        else if (it->second > kRowHeight)
            ++duplicated;
    }
    return {duplicated, missing};
}

// Takes a copy, so the caller's order stays. Five values give v[2]; an even count gives the upper
// of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main() {
    init_gtk();
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        setenv("AT_SPI_BUS_ADDRESS", bus, 1); // any reachable bus stands in for the accessibility bus
    AppContext context = build_context();
    Application app(context, platform());
    fakes::attach_settings(app, build_default_settings(Capabilities{}));
    fakes::install_fake_hotkeys(app.hotkeys());
    if (!register_snip_commands(app) || !register_long_commands(app))
        return 1;
    app.action_targets().show_lookup_panel = [](Application&, LookupFailure) {};
    app.action_targets().hide_ocr_panel = [](Application&) {};

    // The window is 70 pixels taller than the viewport. Overlay scrollbars are turned off because
    // they fade in and out over the content, which would change pixels between frames.
    kr::testing::TestWindows tw({"scroll:doc:0,0,700," + std::to_string(kViewport + 70) +
                                 ":undecorated:rows=" + std::to_string(kRows)},
                                {"GTK_OVERLAY_SCROLLING=0"});
    if (!tw.ready())
        return 2;
    const Rect region = client_rect(tw.xid("doc"));
    // The scroll back to the top is posted at this point, inside the document window.
    const Point centre{region.x + region.w / 2, region.y + region.h / 2};
    LongState& st = app.states().long_shot;

    std::vector<double> per_screen, cpu_share;
    int exact = 0;
    for (int run = 0; run < 5; ++run) {
        (void)app.platform().post_scroll(centre, -400); // back to the top
        start_capture_session(app, SnipPurpose::Shot, SnipStart::Select);
        // The selection must be on screen before it can be answered. The current session is tested
        // first, as there may be none yet.
        if (!pump_until([&] {
                return app.states().snip.session.with([](const SessionSlot& s) { return s.current && s.current->shown; });
            }))
            return 3;
        // Copied out because the command below must name this very session and needs its display's
        // origin.
        const auto [seq, display] = app.states().snip.session.with(
            [](const SessionSlot& s) { return std::pair(s.current->seq, s.current->displays[0].rect); });
        // Both clocks start here, so opening the selection is not part of the figures.
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        // The command takes the region relative to display 0, not to the root: a region at x 2000
        // on a display that starts at 1920 is sent as 80.
        auto got = call(app, "snip_long",
                        Json{{"i", 0}, {"seq", seq}, {"x", region.x - display.x}, {"y", region.y - display.y},
                             {"w", region.w}, {"h", region.h}});
        if (!got.first)
            return 4;
        // Both conditions are needed: the phase has left "running" and no worker thread remains,
        // so the result and the CPU time are read at rest.
        pump_until([&] {
            return st.threads.load() == 0 && st.update.with([](const LongUpdate& u) { return u.phase != "running"; });
        }, std::chrono::seconds(300));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - c0;
        const LongUpdate u = st.update.with([](const LongUpdate& x) { return x; });
        SharedBytes png = st.full.with([](const SharedBytes& b) { return b; });
        // With no image, or one that cannot be decoded, both counts become -1, so the run is
        // printed but not taken as exact.
        auto img = png ? decode_image(*png) : Result<RgbaImage>(fail(std::string("no image")));
        const auto [dup, miss] = img ? row_errors(*img) : std::pair(-1, -1);
        // 10 000 pixels over a viewport of 1000 make 10 screens, so a run of 30 s is 3 s per
        // screen.
        const double screens = double(kRows * kRowHeight) / kViewport;
        // CPU time over wall time: 100 % is one core kept busy, and several threads can pass it.
        std::printf("run %d: reason %s, %ux%u, duplicated %d, missing %d, %.3f s/screen, CPU %.0f %%\n", run,
                    u.reason.value_or("?").c_str(), u.width, u.height, dup, miss, seconds / screens,
                    100 * cpu / seconds);
        per_screen.push_back(seconds / screens);
        cpu_share.push_back(100 * cpu / seconds);
        exact += dup == 0 && miss == 0;
        (void)call(app, "long_close");
        // Lets the main loop handle what closing left behind before the next run scrolls and
        // captures the same window.
        pump_for(std::chrono::milliseconds(200));
    }
    std::printf("median: %.3f s/screen, CPU %.0f %% of one core; exact %d of 5\n", median(per_screen),
                median(cpu_share), exact);
    for (const auto& l : app.host().labels())
        app.host().destroy(l);
    return 0;
}
