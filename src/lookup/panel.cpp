#include "lookup/panel.h"

#include "actions/action_targets.h"
#include "base/main_thread.h"
#include "base/tasks.h"
#include "base/utf8_repair.h"
#include "lib/application.h"
#include "lookup/lookup_windows.h"
#include "lookup/panel_layout.h"
#include "shortcuts/shortcuts.h"
#include "windows/monitors.h"
#include "windows/pointer.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <pthread.h>
#include <thread>

namespace kr {
namespace {

constexpr auto kMainWait = std::chrono::seconds(3);
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);

std::function<Result<HostWindow*>(Application&)> g_builder;

// Main thread: the panel window, built when it is missing; none when it cannot be built.
HostWindow* find_or_build_panel(Application& app) {
    if (HostWindow* w = app.host().find(kPanelLabel))
        return w;
    auto built = g_builder ? g_builder(app) : build_panel_window(app);
    return built ? *built : nullptr;
}

// Main thread: places and shows the panel; false when there is no window to show.
bool place_and_show(Application& app) {
    HostWindow* w = find_or_build_panel(app);
    if (!w)
        return false;
    const auto anchor = take_panel_anchor();
    const CursorAndMonitor cm = cursor_and_monitor(app);
    const PanelSpot spot = place_lookup_panel(Point{cm.x, cm.y}, cm.monitor, anchor);
    if (spot.placement)
        set_panel_placement(spot.placement);
    (void)app.platform().show_window_at(*w, spot.at);
    return true;
}

// The outside-press watcher: waits for left-button presses while the panel is meant to be visible and hides the
// panel on the first press outside it. It looks at the flags at least every period and ends once the panel is
// hidden.
// `seen` is the press count taken before the panel was shown: a press after the show counts however soon it
// comes, even before this thread runs.
void panel_watcher(Application& app, std::uint64_t seen) {
    pthread_setname_np(pthread_self(), "panel-watch"); // for diagnostics: its wake-ups can be counted
    PanelState& state = app.states().panel;
    const ModeFlags& f = app.action_targets().flags;
    for (;;) {
        const std::uint64_t count = app.platform().wait_left_press(seen, kWatchPeriod);
        if (!f.panel_visible.load()) {
            state.watching.store(false);
            // A show between the test and the clear saw the flag still set and started no watcher: go on.
            if (f.panel_visible.load() && !state.watching.exchange(true))
                continue;
            return;
        }
        const bool pressed = count != seen;
        seen = count;
        if (!pressed || f.panel_pinned.load())
            continue;
        if (!cursor_in_window(app.platform(), app.host(), kPanelLabel)) {
            hide_lookup_panel(app);
            state.watching.store(false);
            if (f.panel_visible.load() && !state.watching.exchange(true))
                continue; // shown again meanwhile
            return;
        }
    }
}

} // namespace

void show_lookup_panel(Application& app, ShortcutAction action, std::string_view text,
                       std::optional<std::string> from, std::optional<AppInfo> info,
                       std::optional<std::string> error) {
    PanelState& state = app.states().panel;
    ActionTargets& t = app.action_targets();
    if (info) {
        info->name = repair_utf8(info->name);
        if (info->title)
            info->title = repair_utf8(*info->title);
    }
    PanelPayload payload{state.seq.fetch_add(1) + 1,
                         action,
                         panel_text(text),
                         std::move(from),
                         std::move(info),
                         std::move(error)};
    const std::string json =
        panel_payload_json(payload).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    state.replace(std::move(payload));
    t.hide_dot_if_shown(app);
    app.events().emit_to(kPanelLabel, "panel:show", json);

    // Presses come as button events, however short; one made before the show is none of them.
    const std::uint64_t presses = app.platform().wait_left_press(0, std::chrono::milliseconds(0));
    // A step that outlasts the wait still runs; the window exists then, so it counts as shown.
    auto shown = post_to_main_and_wait([&app] { return place_and_show(app); }, kMainWait);
    if (shown && !*shown) {
        std::fprintf(stderr, "[lookup] the panel window cannot be built; nothing is shown\n");
        return;
    }
    t.flags.panel_visible.store(true);
    sync_escape_hotkey(app);
    if (!state.watching.exchange(true))
        kr::tasks::detach_thread([&app, presses] { panel_watcher(app, presses); });
}

void hide_lookup_panel(Application& app) {
    ModeFlags& f = app.action_targets().flags;
    f.panel_visible.store(false);
    f.panel_pinned.store(false);
    sync_escape_hotkey(app);
    post_to_main([&app] {
        if (HostWindow* w = app.host().find(kPanelLabel))
            app.platform().hide_window_or_panel(*w);
    });
    app.events().emit_to(kPanelLabel, "panel:hidden", std::string("null"));
}

void set_panel_pinned(Application& app, bool on) {
    app.action_targets().flags.panel_pinned.store(on);
    sync_escape_hotkey(app);
}

void panel_resize(Application& app, double height) {
    (void)post_to_main_and_wait(
        [&app, height] {
            HostWindow* w = app.host().find(kPanelLabel);
            if (!w || !w->gtk_window())
                return;
            GtkWindow* gw = w->gtk_window();
            const auto frame = window_frame(app.host(), kPanelLabel);
            const auto monitor = window_monitor(gw);
            const PanelResize r =
                resize_panel(height, frame ? std::optional(Point{frame->x, frame->y}) : std::nullopt, monitor,
                             panel_placement());
            const int h = int(std::lround(r.height));
            // The window is not resizable by the user: its size request is its size.
            gtk_widget_set_size_request(GTK_WIDGET(gw), int(kPanelWidth), h);
            gtk_window_resize(gw, int(kPanelWidth), h);
            if (!frame || !monitor)
                return;
            set_panel_placement(r.placement);
            if (r.move_to)
                gtk_window_move(gw, int(std::lround(r.move_to->x)), int(std::lround(r.move_to->y)));
        },
        kMainWait);
}

void set_panel_window_builder(std::function<Result<HostWindow*>(Application&)> builder) {
    g_builder = std::move(builder);
}

void wire_lookup_panel(Application& app) {
    ActionTargets& t = app.action_targets();
    t.show_lookup_panel = [](Application& a, LookupFailure f) {
        const auto action =
            f.action < kActionCount ? static_cast<ShortcutAction>(f.action) : ShortcutAction::Lookup;
        auto word = [](std::string s) { return s.empty() ? std::nullopt : std::optional(std::move(s)); };
        show_lookup_panel(a, action, f.text, word(std::move(f.source)), std::nullopt,
                          word(std::move(f.error)));
    };
    t.hide_lookup_panel = [](Application& a) { hide_lookup_panel(a); };
}

} // namespace kr
