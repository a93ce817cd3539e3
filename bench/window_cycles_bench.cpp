// Resident memory of the core over settings-window open/close cycles (needs a desktop):
//   bash scripts/test-session.sh build/bench/window_cycles_bench [cycles]
// Prints the RSS after a warm-up of 20 cycles and after the given number more (default 1000), and how many of
// the closed windows' views and windows were finalized.
#include "e2e/harness.h"
#include "proc_memory.h"
#include "lib/application.h"
#include "shortcuts/testing/settings_fixture.h"
#include "windows/window_opener.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace kr;
using namespace kr::e2e;
using namespace std::chrono_literals;

namespace {

// Closed windows whose web view and window were finalized (nothing of ours or GTK's holds them).
int g_views_gone = 0, g_windows_gone = 0, g_opened = 0;

bool cycle(Application& app) {
    const std::string label(window_kind_info(WindowKind::Settings).label);
    open_window(app, WindowKind::Settings, std::nullopt);
    HostWindow* w = nullptr;
    if (!pump_until([&] { return (w = app.host().find(label)) != nullptr; }))
        return false;
    if (!wait_page(w->web_view(), "window.__KR__ && document.querySelector('#app') && "
                                  "document.querySelector('#app').children.length > 0"))
        return false;
    ++g_opened;
    g_object_weak_ref(G_OBJECT(w->web_view()), [](gpointer, GObject*) { ++g_views_gone; }, nullptr);
    g_object_weak_ref(G_OBJECT(w->gtk_window()), [](gpointer, GObject*) { ++g_windows_gone; }, nullptr);
    app.host().destroy(label);
    return pump_until([&] { return app.host().find(label) == nullptr; });
}

} // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    init_gtk();
    AppContext context = build_context();
    Application app(context, platform());
    if (!app.install_commands())
        return 1;
    Settings s = build_default_settings(Capabilities{});
    s.ui_lang = "en";
    fakes::attach_settings(app, s);
    for (int i = 0; i < 20; ++i)
        if (!cycle(app))
            return 1;
    pump_for(500ms);
    const long warm = kr::bench::rss_kb();
    for (int i = 1; i <= cycles; ++i) {
        if (!cycle(app))
            return 1;
        if (i % 100 == 0)
            std::printf("after %d cycles: %ld KB\n", i, kr::bench::rss_kb());
    }
    pump_for(500ms);
    std::printf("settings window cycles: rss after warm-up %ld KB; after %d more %ld KB (growth %ld KB)\n", warm,
                cycles, kr::bench::rss_kb(), kr::bench::rss_kb() - warm);
    // Closed windows' views are kept for the next windows (WebHost::retire_view), so few of them end.
    std::printf("finalized after closing: %d of %d web views (%zu kept for reuse), %d of %d windows\n",
                g_views_gone, g_opened, app.host().spare_views(), g_windows_gone, g_opened);
    return 0;
}
