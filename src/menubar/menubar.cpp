#include "menubar/menubar.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "lib/application.h"
#include "platform/linux/linux_platform.h"
#include "tray/links.h"
#include "tray/tray.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kr {
namespace {

constexpr auto kRefreshDelay = std::chrono::milliseconds(150);

// Process-wide and never destroyed: the library may call back, and a refresh thread may still run, while
// the process exits.
struct Hider {
    std::atomic<bool> collapsed{false};
    std::mutex slot_mutex;
    CollapseListener slot;
    std::mutex source_mutex;
    std::function<const MediaApi*()> source = load_media_library;
};
Hider& hider() {
    static Hider* h = new Hider;
    return *h;
}

const MediaApi* library() {
    Hider& h = hider();
    std::function<const MediaApi*()> source;
    {
        std::lock_guard lock(h.source_mutex);
        source = h.source;
    }
    return source ? source() : nullptr;
}

} // namespace

void set_menubar_library(std::function<const MediaApi*()> source) {
    Hider& h = hider();
    std::lock_guard lock(h.source_mutex);
    h.source = std::move(source);
}

bool menubar_collapsed() {
    return hider().collapsed.load();
}

void apply_menubar(Application& app, std::optional<bool> collapsed) {
    const MenuBarCfg cfg = tray_settings(tray_links(app).inputs).menubar;
    const bool target = collapsed.value_or(menubar_collapsed());
    app.platform().configure_menubar_hider(cfg.divider, target, cfg.auto_collapse ? kAutoCollapseSeconds : 0,
                                           [&app](bool) { rebuild_tray(app); });
}

void apply_bar_state(bool enabled, bool collapsed, double seconds, CollapseListener listener) {
    Hider& h = hider();
    // The wrapper keeps the cached flag in step before the listener sees the new state.
    CollapseListener wrapper = [listener = std::move(listener)](bool state) {
        hider().collapsed = state;
        if (listener)
            listener(state);
    };
    const MediaApi* api = library();
    if (!api) {
        h.collapsed = false;
        return;
    }
    {
        std::lock_guard lock(h.slot_mutex);
        h.slot = std::move(wrapper);
    }
    // The library does not report the state set by the apply itself; it is read back instead.
    api->bar_apply(enabled ? 1 : 0, collapsed ? 1 : 0, seconds, on_bar_collapsed, nullptr);
    h.collapsed = api->bar_collapsed() != 0;
}

extern "C" void on_bar_collapsed(void*, std::int32_t collapsed) {
    Hider& h = hider();
    std::lock_guard lock(h.slot_mutex);
    if (h.slot)
        h.slot(collapsed != 0);
}

void toggle_menubar(Application& app) {
    const TrayLinks links = tray_links(app);
    const Settings settings = tray_settings(links.inputs);
    if (settings.menubar.divider) {
        apply_menubar(app, !menubar_collapsed());
        // The apply runs later on the main thread; the menu shows the new state once it has.
        kr::tasks::detach_thread([&app] {
            std::this_thread::sleep_for(kRefreshDelay);
            rebuild_tray(app);
        });
        return;
    }
    // Switched on from the menu or a page: saved as on (a failed save leaves it off), started expanded, and
    // the settings page shows the option.
    if (links.actions.update_settings)
        (void)links.actions.update_settings([](Settings& s) { s.menubar.divider = true; });
    apply_menubar(app, false);
    if (links.actions.open_settings_page)
        links.actions.open_settings_page("menubar");
    rebuild_tray(app);
}

// Posted, not awaited: the caller may hold the settings or be the main thread's own caller.
void LinuxPlatform::configure_menubar_hider(bool enabled, bool collapsed, double seconds,
                                            CollapseListener listener) {
    post_to_main([enabled, collapsed, seconds, listener = std::move(listener)]() mutable {
        apply_bar_state(enabled, collapsed, seconds, std::move(listener));
    });
}

bool LinuxPlatform::is_menubar_collapsed() {
    return menubar_collapsed();
}

} // namespace kr
