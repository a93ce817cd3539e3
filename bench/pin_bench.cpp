// Pins on a test desktop:
//   bash scripts/test-session.sh build/bench/pin_bench [latency|memory]
// Latency: pin_image of a 1920 x 1080 PNG until the pin is mapped and its pixels are on the screen (the page
// reports ready; a pin shown by the 3 s fallback is counted apart). 3 warm-up runs, 20 measured; once with the
// next pin 0.5 s after a close, once 3 s after (time for the host to prepare the next pin's page).
// Zoom: one 1920 x 1080 image pin zoomed by wheel clicks to 1, 2, 4 and 8: PSS of this process and its web
// process, and the time the pin's page waits for pin_current (20 calls), at each.
// Memory: PSS of this process and its web process with 1, 11 and 21 open image pins, then text cards. Each
// memory phase starts after the host has let the web process go (30 s after the last pin closed) and that
// process has exited, so neither phase counts memory the earlier pins left in a kept process.
#include "e2e/harness.h"
#include "proc_memory.h"
#include "image/encode.h"
#include "lib/application.h"
#include "pin/pins.h"
#include "shortcuts/testing/settings_fixture.h"
#include "snip/snip_protocol.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <future>
#include <string>
#include <vector>

using namespace kr;
using namespace kr::e2e;
using Clock = std::chrono::steady_clock;
using kr::bench::pss_kb;
using kr::bench::tree_pss_kb;

namespace {

std::vector<std::uint8_t> full_hd_png(std::uint8_t shade) {
    const std::uint32_t w = 1920, h = 1080;
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = shade, p[3] = 255;
        }
    return *encode_png_rgba(bgra, w, h);
}

template <class F> void aside(F fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    pump_until([&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
               std::chrono::seconds(60));
}

bool mapped(Application& app, const std::string& label) {
    HostWindow* w = app.host().find(label);
    return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window()));
}

// One pixel of the screen as RGB. The watch reads only that pixel: a whole-screen grab on every turn took tens
// of milliseconds of the main thread that maps and draws the pin being timed.
std::array<int, 3> screen_pixel(int x, int y) {
    std::array<int, 3> rgb{-1, -1, -1};
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1)) {
        const guchar* px = gdk_pixbuf_get_pixels(pb);
        rgb = {px[0], px[1], px[2]};
        g_object_unref(pb);
    }
    return rgb;
}

// Every pin closed: no record and no window on screen (a hidden page kept for the next pin may stay).
void close_all(Application& app) {
    call(app, "pin_close_all");
    pump_until(
        [&] {
            if (!app.states().pin.windows.with([](std::vector<PinWindow>& l) { return l.empty(); }))
                return false;
            for (const auto& l : app.host().labels())
                if (mapped(app, l))
                    return false;
            return true;
        },
        std::chrono::seconds(10));
    pump_for(std::chrono::milliseconds(500));
}

// The window of the pin made last.
std::string newest_pin(Application& app) {
    return app.states().pin.windows.with(
        [](std::vector<PinWindow>& l) { return l.empty() ? std::string() : l.back().label; });
}

void settle() {
    pump_for(std::chrono::seconds(2));
}

// WebKit web processes below this one (the kernel cuts the name to 15 characters), and their PSS in kB.
int web_processes(long* pss = nullptr) {
    const long self = getpid();
    int n = 0;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            if (pid <= 0)
                continue;
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name != "WebKitWebProces")
                continue;
            for (long p = kr::bench::parent_of(pid); p > 1; p = kr::bench::parent_of(p))
                if (p == self) {
                    ++n;
                    if (pss)
                        *pss += pss_kb(pid);
                    break;
                }
        }
        closedir(proc);
    }
    return n;
}

long web_process_pss_kb() {
    long pss = 0;
    web_processes(&pss);
    return pss;
}

// Waits out the idle release of the kept web process and the exit of that process.
bool wait_for_web_process_exit() {
    return pump_until([] { return web_processes() == 0; }, std::chrono::seconds(90));
}

} // namespace

int main(int argc, char** argv) {
    // "latency" or "memory" runs that part alone.
    const std::string only = argc > 1 ? argv[1] : "";
    init_gtk();
    fresh_xdg_dirs("pin-bench");
    static AppContext context = build_context();
    Application app(context, platform());
    fakes::attach_settings(app, build_default_settings(Capabilities{}));
    if (!register_pin_feature(app))
        return 1;
    app.host().register_image_scheme(
        "snip", [&app](const std::string& p, const std::string&) { return snip_protocol(app, p); });

    const auto png = full_hd_png(200);
    // Pin after pin, each closed once its pixels are on screen; `pause` more between a close and the next pin.
    auto latency = [&](const char* what, std::chrono::milliseconds pause) {
        std::vector<double> page, fallback;
        for (int run = 0; run < 23; ++run) {
            auto t0 = Clock::now();
            aside([&] { (void)pin_image(app, png, Rect{0, 0, 960, 540}); });
            const std::string label = newest_pin(app);
            // Mapped, and the pixel at the pin's centre is the image's (x 100 -> blue 100, y 100 -> green 100).
            pump_until(
                [&] {
                    if (!mapped(app, label))
                        return false;
                    const auto p = screen_pixel(50, 50);
                    return p[0] == 200 && std::abs(p[1] - 100) < 4 && std::abs(p[2] - 100) < 4;
                },
                std::chrono::seconds(20));
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (run >= 3)
                (ms >= 3000 ? fallback : page).push_back(ms);
            close_all(app);
            pump_for(pause);
        }
        std::sort(page.begin(), page.end());
        if (!page.empty())
            std::printf("pin_image -> on screen, %s: p50 %.1f ms  p95 %.1f ms  (%zu runs; %zu shown by the "
                        "fallback)\n",
                        what, page[page.size() / 2],
                        page[std::min(page.size() - 1, std::size_t(page.size() * 0.95))], page.size(),
                        fallback.size());
    };
    if (only != "memory") {
        latency("the next pin 0.5 s after a close", std::chrono::milliseconds(0));
        latency("the next pin 3 s after a close", std::chrono::milliseconds(2500));
    }
    if (only == "latency")
        return 0;
    if (only == "zoom" || only.empty()) {
        close_all(app);
        aside([&] { (void)pin_image(app, png, Rect{0, 0, 1920, 1080}); });
        const std::string label = newest_pin(app);
        pump_until([&] { return mapped(app, label); }, std::chrono::seconds(20));
        WebKitWebView* view = app.host().find(label)->web_view();
        wait_page(view, "document.querySelector('img.image') && document.querySelector('img.image').complete");
        auto zoom_of = [&] {
            return app.states().pin.windows.with([&](std::vector<PinWindow>& l) {
                for (auto& w : l)
                    if (w.label == label) return w.zoom;
                return 0.0;
            });
        };
        xdotool({"mousemove", "400", "300"});
        std::string load;
        std::getline(std::ifstream("/proc/loadavg"), load);
        std::printf("\nzoom of a 1920x1080 image pin (load %s)\n", load.c_str());
        std::printf("%8s %12s %10s %16s %16s %16s\n", "zoom", "window", "PSS MB", "web process MB",
                    "pin_current p50", "pin_current max");
        for (double target : {1.0, 2.0, 4.0, 8.0}) {
            for (int i = 0; i < 80 && zoom_of() < target - 0.001; ++i) {
                const double was = zoom_of();
                xdotool({"click", "4"});
                pump_until([&] { return zoom_of() > was; }, std::chrono::seconds(30));
            }
            settle();
            std::vector<double> waits;
            for (int i = 0; i < 20; ++i) {
                Json ms = eval_async(view, "const t = performance.now(); await window.webkit.messageHandlers.kr.postMessage("
                                           "{cmd: 'pin_current', args: {}}); return performance.now() - t;");
                if (ms.is_number()) waits.push_back(ms.get<double>());
            }
            std::sort(waits.begin(), waits.end());
            GdkRectangle f{};
            if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(app.host().find(label)->gtk_window())))
                gdk_window_get_frame_extents(g, &f);
            char size[32];
            std::snprintf(size, sizeof size, "%dx%d", f.width, f.height);
            std::printf("%8.2f %12s %10.1f %16.1f %13.1f ms %13.1f ms\n", zoom_of(), size, tree_pss_kb() / 1024.0,
                        web_process_pss_kb() / 1024.0, waits.empty() ? -1 : waits[waits.size() / 2],
                        waits.empty() ? -1 : waits.back());
        }
        close_all(app);
        if (only == "zoom")
            return 0;
    }

    auto measure = [&](const char* what, const std::function<void()>& add_one) {
        close_all(app);
        if (!wait_for_web_process_exit())
            std::printf("%s: the web process was still running after 90 s\n", what);
        settle();
        std::vector<long> at, own, web;
        for (int n = 1; n <= 21; ++n) {
            add_one();
            if (n == 1 || n == 11 || n == 21) {
                settle();
                at.push_back(tree_pss_kb());
                own.push_back(kr::bench::self_pss_kb());
                web.push_back(web_process_pss_kb());
            }
        }
        std::printf("%s: PSS %ld / %ld / %ld MB with 1 / 11 / 21; per extra pin %.1f MB\n", what,
                    at[0] / 1024, at[1] / 1024, at[2] / 1024, double(at[2] - at[0]) / 20 / 1024);
        std::printf("%s: of which this process %.1f MB and the web process %.1f MB per extra pin\n", what,
                    double(own[2] - own[0]) / 20 / 1024, double(web[2] - web[0]) / 20 / 1024);
    };
    measure("image pins (1920x1080)", [&] {
        aside([&] { (void)pin_image(app, png, std::nullopt); });
        const std::string label = newest_pin(app);
        pump_until([&] { return mapped(app, label); }, std::chrono::seconds(20));
    });
    measure("text cards", [&] {
        aside(
            [&] { pin_text_card(app, "A card of text for the memory figure.\nSecond line.", std::nullopt); });
        const std::string label = newest_pin(app);
        pump_until([&] { return mapped(app, label); }, std::chrono::seconds(20));
    });
    close_all(app);
    return 0;
}
