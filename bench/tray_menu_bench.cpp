// Core memory over settings saves that change what the tray menu shows (needs a desktop):
//   bash scripts/test-session.sh build/bench/tray_menu_bench [saves] [shortcut|lang]
// Each save goes through the save_settings command, as the settings page sends it, and alternates two values
// of one shortcut (or of the interface language), so every save replaces the tray's menu. A stand-in panel
// has the icon registered and reads each new menu, as a
// real tray host does. Prints the RSS after a warm-up of 50 saves and every
// 500 saves after it (default 2,000), with the machine's load.
#include "e2e/harness.h"
#include "lib/application.h"
#include "lib/setup.h"
#include "proc_memory.h"
#include "tray/testing/bus_client.h"
#include "tray/tray.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv) {
    const int saves = argc > 1 ? std::atoi(argv[1]) : 2000;
    const bool lang = argc > 2 && std::strcmp(argv[2], "lang") == 0;
    init_gtk();
    fresh_xdg_dirs("tray-menu-bench");
    tray_testing::FakeWatcher watcher;
    if (!watcher.owned()) {
        std::fprintf(stderr, "no session bus for the stand-in panel\n");
        return 1;
    }
    AppContext context = build_context();
    Application app(context, platform());
    if (!app.install_commands())
        return 1;
    load_settings(app);
    if (!create_tray(app) || !pump_until([&] { return !watcher.items().empty(); })) {
        std::fprintf(stderr, "the tray icon did not register\n");
        return 1;
    }
    const auto [dest, item] = watcher.items()[0];
    const std::string menu_path = std::string(kTrayObjectPath) + "/Menu";
    auto [ok, text] = call(app, "get_settings");
    if (!ok)
        return 1;
    Json settings = Json::parse(text);
    int done = 0;
    auto save = [&] {
        if (lang)
            settings["uiLang"] = done % 2 ? "ja" : "en";
        else
            settings["shortcuts"]["snip"] = done % 2 ? "Alt+Shift+A" : "Alt+A";
        ++done;
        const bool saved = call(app, "save_settings", Json{{"settings", settings}}).first;
        // Back to the main loop between saves, as the program is: the panel's calls are answered there. The
        // panel reads the new menu, as a real one does when told the layout changed.
        pump_for(2ms);
        return saved && !tray_testing::menu_layout(dest, menu_path).empty();
    };
    for (int i = 0; i < 50; ++i)
        if (!save())
            return 1;
    pump_for(200ms);
    const long warm = bench::rss_kb();
    std::printf("tray menu over %d saves alternating %s; load %s\n", saves, lang ? "the language" : "a shortcut",
                load_average().c_str());
    std::printf("  after 50 warm-up saves: RSS %ld kB\n", warm);
    for (int i = 1; i <= saves; ++i) {
        if (!save())
            return 1;
        if (i % 500 == 0 || i == saves) {
            pump_for(100ms);
            const long rss = bench::rss_kb();
            std::printf("  after %5d saves: RSS %ld kB (%+ld kB, %+.2f kB a save)\n", i, rss, rss - warm,
                        double(rss - warm) / i);
        }
    }
    std::printf("  load %s\n", load_average().c_str());
    destroy_tray();
    for (const auto& l : app.host().labels())
        app.host().destroy(l);
    pump_for(50ms);
    return 0;
}
