#pragma once
// The clipboard history: its store, the watcher thread and the history commands. Entry points for other
// features (paste back, the popup, the image scheme, the selection reader) are here.
#include "base/result.h"
#include "clips/clip_store.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kr {

class Application;

// Creates the store in the application data folder's "clips" (else "./clips") and registers clips_status,
// clips_list, clips_pin, clips_delete and clips_clear.
Result<void> register_clip_commands(Application& app);

// The store, or null before register_clip_commands.
std::shared_ptr<ClipStore> clip_store(Application& app);

// A copy of the "clip" settings group (the defaults before the settings are loaded).
ClipCfg read_clip_cfg(Application& app);

// The pause switch (also read by the tray menu). Setting it wakes the watcher.
bool clips_paused(Application& app);
void set_clips_paused_flag(Application& app, bool paused);

// For paste back and the popup: the clip's content, and "used now".
std::optional<ClipContent> get_clip(Application& app, std::int64_t id);
void touch_clip(Application& app, std::int64_t id);

// What the watcher loop reaches; the program's come from the Application, tests give their own.
struct WatcherLinks {
    std::function<ClipCfg()> read_cfg;
    std::function<bool()> paused;
    std::function<std::shared_ptr<ClipStore>()> store;
    std::function<ClipPoll(std::int64_t last_change_count)> snapshot;
    std::function<std::string()> app_name; // "" when none or this program
    const std::atomic<bool>* stop = nullptr; // checked after each wake
};
// The watcher loop: sleeps until the clipboard changes owner, wake_clip_watcher, or the hourly prune.
void run_clip_watcher(const WatcherLinks& links);

// The watcher thread's name (as /proc and debuggers show it).
inline constexpr const char* kClipWatcherThreadName = "clip watcher";

// The watcher thread of one application. It reaches the application's settings, switches and store, so it
// ends, and is waited for, before any of them does.
class ClipWatcher {
public:
    explicit ClipWatcher(WatcherLinks links);
    ~ClipWatcher();
    ClipWatcher(const ClipWatcher&) = delete;
    ClipWatcher& operator=(const ClipWatcher&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Starts the application's watcher (once; later calls do nothing). It runs until stop_clip_watcher.
void start_clip_watcher(Application& app);
// Ends the application's watcher and waits for its thread; the application's destructor calls it first.
void stop_clip_watcher(Application& app);
// Makes the watcher look at the settings and the pause switch now (after a settings change).
void wake_clip_watcher();

} // namespace kr
