#pragma once
// The running program: the built-in context, the platform, the window host, the command table and the
// managed states. One per process; created on the main thread by run() (tests make their own).
#include "base/lifeline.h"
#include "context/app_context.h"
#include "lib/commands.h"
#include "lib/states.h"
#include "platform/host/web_host.h"
#include "platform/platform.h"

#include <memory>
#include <optional>

namespace kr {

class HotkeyFacility;
struct ActionTargets;
class AppUpdate;
class KvStore;
class SettingsState;

class Application {
public:
    Application(const AppContext& context, Platform& platform);
    ~Application();

    // Registers every command of every feature; a name registered twice is fatal.
    Result<void> install_commands();

    const AppContext& context() const { return m_context; }
    Platform& platform() { return m_platform; }
    WebHost& host() { return *m_host; }
    Events& events() { return *m_host; }
    CommandRegistry& commands() { return m_commands; }
    States& states() { return m_states; }
    // Threads that reach the application after the call that started them returns hold a pass of this; the
    // destructor waits for them before anything they reach ends.
    Lifeline& lifeline() { return m_lifeline; }
    // The global-shortcut facility (src/shortcuts) and what actions hand their work to (src/actions).
    HotkeyFacility& hotkeys() { return *m_hotkeys; }
    ActionTargets& action_targets() { return *m_action_targets; }
    // The settings store and state (src/settings); null until the set-up hook has loaded them.
    SettingsState* settings() { return m_settings.get(); }
    KvStore* store() { return m_store.get(); }
    void set_settings(std::shared_ptr<KvStore> store, std::unique_ptr<SettingsState> state);

    // The updater (src/update); null until the set-up hook has made it.
    AppUpdate* update() { return m_update.get(); }
    void set_update(std::unique_ptr<AppUpdate> update);

    // Rebuilds the tray menu from the current states; the tray sets the hook when it exists.
    void rebuild_tray() {
        if (rebuild_tray_hook) rebuild_tray_hook();
    }
    std::function<void()> rebuild_tray_hook;
    // Set by the account feature: the sign-in token, when signed in.
    std::function<std::optional<std::string>()> session_token;
    // Set by the recording feature: shows a shown camera bubble again with the current look (on its own thread).
    std::function<void()> refresh_camera_bubble;

    // Ends the program with this status after finishing what must be finished (a recording).
    void request_exit(int code);
    static constexpr int kRestartCode = 2147483647;

    // Set by run(): what the exit path calls to leave the event loop.
    std::function<void(int)> on_exit;
    // Set by the recording feature: finishes a running recording (waiting for its file) before the process ends.
    std::function<void()> stop_recording_on_exit;

private:
    Lifeline m_lifeline;
    const AppContext& m_context;
    Platform& m_platform;
    CommandRegistry m_commands;
    States m_states;
    std::unique_ptr<WebHost> m_host;
    std::unique_ptr<ActionTargets> m_action_targets;
    std::unique_ptr<HotkeyFacility> m_hotkeys;
    std::shared_ptr<KvStore> m_store;
    std::unique_ptr<SettingsState> m_settings;
    std::unique_ptr<AppUpdate> m_update;
};

} // namespace kr
