// What WebKitGTK costs before any page of ours runs: the floor under a settings window opened cold, and under
// any page kept ready at idle. A bare GTK program with none of our code:
//  - opens: the engine's one-time set-up done ahead (as the tray program does after its icon), then a fresh
//    view in a 760×620 window loads a one-line page; view made → page loaded → two animation frames later.
//    Each open starts its own web process, as a cold open from the tray does. The last time is still before
//    the pixels reach the screen, so it is less than what a user sees.
//  - kept: one such view with the one-line page kept hidden, as a page kept ready would be; after 20 s of idle
//    the PSS and USS of the whole process tree, against the tray's idle budget.
// bench/footprint.sh runs it after its rounds, so its figures stand beside the peers' of the same run:
//   bash scripts/test-session.sh build/bench/engine_floor [opens]
#include "proc_memory.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace kr::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kBudgetPss = 120; // MiB, the tray's idle budget
constexpr double kBudgetUss = 80;  // MiB
constexpr const char* kPage = "<html><body><p>Hello</p></body></html>";

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Some conditions change with no event of ours (a child process reaped on GLib's own thread): a tick makes
// the loop look again.
template <class Done> bool pump_until(Done done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    const guint tick = g_timeout_add(20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool met = true;
    while (!done()) {
        if (Clock::now() > end) {
            met = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return met;
}

struct View {
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    double loaded_ms = -1, drawn_ms = -1;
    Clock::time_point made;
};

void on_drawn(GObject* view, GAsyncResult* result, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    v->drawn_ms = ms_since(v->made);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    v->loaded_ms = ms_since(v->made);
    webkit_web_view_evaluate_javascript(
        view, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))", -1, nullptr,
        nullptr, nullptr, on_drawn, v);
}

// The same engine settings as the program's.
void make(View& v, bool show) {
    v.made = Clock::now();
    v.context = webkit_web_context_new();
    webkit_web_context_set_cache_model(v.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", v.context, "settings", settings, nullptr));
    g_object_unref(settings);
    v.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(v.window), 760, 620);
    gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.view));
    g_signal_connect(v.view, "load-changed", G_CALLBACK(on_load), &v);
    webkit_web_view_load_html(v.view, kPage, "about:blank");
    if (show)
        gtk_widget_show_all(v.window);
    else
        gtk_widget_realize(v.window);
}

void destroy(View& v) {
    gtk_widget_destroy(v.window);
    g_object_unref(v.context);
    // Its web and network processes end with the context: the next open starts its own.
    pump_until([] { return tree_of(getpid()).size() == 1; }, std::chrono::seconds(30));
}

double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gtk_init(&argc, &argv);
    const int opens = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The one-time set-up the tray program does a few seconds after its icon.
    g_object_unref(webkit_web_context_new());
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));

    std::printf("engine floor: a fresh view's one-line page, %d opens (load %s)\n", opens, load().c_str());
    std::vector<double> loaded, drawn;
    for (int i = 0; i < opens; ++i) {
        View v;
        make(v, true);
        if (!pump_until([&] { return v.drawn_ms >= 0; }, std::chrono::seconds(60))) {
            std::printf("  open %d: no page after 60 s\n", i + 1);
            return 1;
        }
        std::printf("  open %d: loaded %.0f ms, drawn %.0f ms (load %s)\n", i + 1, v.loaded_ms, v.drawn_ms,
                    load().c_str());
        loaded.push_back(v.loaded_ms);
        drawn.push_back(v.drawn_ms);
        destroy(v);
    }
    std::printf("  median: loaded %.0f ms, drawn %.0f ms\n", median(loaded), median(drawn));

    const char* idle = std::getenv("ENGINE_FLOOR_IDLE_S");
    const int idle_s = idle && std::atoi(idle) > 0 ? std::atoi(idle) : 20;
    View kept;
    make(kept, false);
    if (!pump_until([&] { return kept.drawn_ms >= 0 || kept.loaded_ms >= 0; }, std::chrono::seconds(60))) {
        std::printf("  kept page: not loaded after 60 s\n");
        return 1;
    }
    const auto idle_end = Clock::now() + std::chrono::seconds(idle_s);
    pump_until([&] { return Clock::now() >= idle_end; }, std::chrono::seconds(idle_s + 1));
    const auto tree = tree_of(getpid());
    double pss = 0, uss = 0;
    std::string parts;
    for (long p : tree) {
        const Memory m = memory_kb(p);
        pss += m.pss / 1024.0;
        uss += m.uss / 1024.0;
        char part[160];
        std::snprintf(part, sizeof part, " %s %.0f/%.0f", comm_of(p).c_str(), m.pss / 1024.0, m.uss / 1024.0);
        parts += part;
    }
    std::printf("engine floor kept: one-line page kept hidden, after %d s: PSS %.1f MiB, USS %.1f MiB (budget %.0f / "
                "%.0f)%s; other WebKit processes on the machine: %d (load %s)\n",
                idle_s, pss, uss, kBudgetPss, kBudgetUss, parts.c_str(), other_webkit_processes(tree), load().c_str());
    return 0;
}
