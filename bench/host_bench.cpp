// The page bridge and the window host under load: the command round trip page → core → page, and the memory
// of the program with its WebKit processes (PSS) with one window and with six. Run it on a desktop, e.g.
//   bash scripts/test-session.sh build/bench/host_bench [--check]
// --check exits 1 when six windows cost more than 1.2 times the memory of one.
#include "e2e/harness.h"
#include "proc_memory.h"
#include "lib/setup.h"
#include "platform/linux/libraries.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

HostWindow* open(Application& app, const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.url = "index.html?view=" + label;
    o.width = 760;
    o.height = 560;
    HostWindow* w = app.host().create_window(o);
    wait_page(w->web_view(), "document.querySelector('#app') && document.querySelector('#app').children.length > 0");
    return w;
}

double round_trip_ms(HostWindow* w, int calls) {
    Json r = eval_async(w->web_view(),
                        "const n = " + std::to_string(calls) + "; const t0 = performance.now();"
                        "for (let i = 0; i < n; i++) JSON.parse(await window.webkit.messageHandlers.kr.postMessage("
                        "{cmd: 'platform_info', args: {}}));"
                        "return (performance.now() - t0) / n;",
                        60s);
    return r.is_number() ? r.get<double>() : -1;
}

} // namespace

int main(int argc, char** argv) {
    bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    init_gtk();
    AppContext ctx = build_context();
    Application app(ctx, platform());
    if (!app.install_commands()) return 2;

    // The media library's own cost in a process that already has GTK and WebKit: loaded here, before anything
    // asks for the capabilities.
    pump_for(1s);
    long before_media = kr::bench::self_pss_kb();
    auto t0 = std::chrono::steady_clock::now();
    bool media = load_media_library() != nullptr;
    double media_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    pump_for(1s);
    long media_kib = kr::bench::self_pss_kb() - before_media;
    load_settings(app);

    HostWindow* first = open(app, "settings");
    std::vector<double> trips;
    for (int i = 0; i < 7; ++i) trips.push_back(round_trip_ms(first, 300));
    std::sort(trips.begin(), trips.end());
    pump_for(2s);
    long one = kr::bench::tree_pss_kb();

    for (const char* label : {"pins", "feedback", "frame", "video", "convert"}) open(app, label);
    pump_for(2s);
    long six = kr::bench::tree_pss_kb();
    double ratio = one > 0 ? double(six) / double(one) : 0;

    std::printf("command round trip (platform_info, page -> core -> page): median %.3f ms, best %.3f ms\n",
                trips[trips.size() / 2], trips.front());
    std::printf("memory (PSS, program + WebKit processes): 1 window %.1f MiB, 6 windows %.1f MiB, ratio %.2f "
                "(target <= 1.20)\n",
                one / 1024.0, six / 1024.0, ratio);
    if (media)
        std::printf("media library: load %.1f ms, idle PSS +%.1f MiB (target <= +50 ms, <= +10 MiB)\n", media_ms,
                    media_kib / 1024.0);
    else
        std::printf("media library: not found\n");
    return check && ratio > 1.2 ? 1 : 0;
}
