/*
 * Builds the program's long-lived parts, connects them by callbacks and takes them down in a fixed
 * order. A page call enters through the web host, whose callback passes it to the command table
 * that install_commands fills. The settings and the updater arrive later through their setters, so
 * code here copes with settings that are still null. On the way out, request_exit runs the hooks
 * and the destructor stops background work before the windows go.
 */
#include "lib/application.h"

#include "actions/action_targets.h"
#include "camera/camera.h"
#include "clips/clips.h"
#include "commands/window_commands.h"
#include "countdown/countdown.h"
#include "frame/commands.h"
#include "lib/shell_commands.h"
#include "long/session.h"
#include "lookup/panel.h"
#include "menubar/menubar.h"
#include "ocr_panel/ocr_panel.h"
#include "pin/pins.h"
#include "record/recording.h"
#include "selection/trigger.h"
#include "shortcuts/hotkey_facility.h"
#include "shortcuts/shortcuts.h"
#include "settings/commands.h"
#include "settings/state.h"
#include "settings/store.h"
#include "account/commands.h"
#include "service/commands.h"
#include "shot/commands.h"
#include "snip/commands.h"
#include "texts/texts.h"
#include "translate/commands.h"
#include "update/app_update.h"
#include "video/convert_commands.h"
#include "video/commands.h"
#include "video/player.h"

#include <cstdio>

namespace kr {

// The context and platform are kept as references and must outlive this object. The callbacks
// capture this, so the object must stay at one address. The table is still empty here: until
// install_commands runs, dispatch returns false for any name.
Application::Application(const AppContext& context, Platform& platform)
    : m_context(context), m_platform(platform),
      m_host(std::make_unique<WebHost>(context, [this](Invoke&& inv) { return m_commands.dispatch(std::move(inv)); })),
      m_action_targets(std::make_unique<ActionTargets>()),
      m_hotkeys(std::make_unique<HotkeyFacility>([this](std::uint32_t id, bool pressed) { on_shortcut(*this, id, pressed); })) {
    // The language is looked up on each call, so a later change of settings is picked up without
    // setting the source again.
    m_host->set_text_source([this](std::string_view key) {
        return native_text(m_settings ? m_settings->current_ui_language() : ui_language("auto"), key);
    });
}

Application::~Application() {
    // The clipboard watcher reads the settings, switches and store below: it ends before any of them.
    stop_clip_watcher(*this);
    remove_selection_monitor(*this);
    // Threads holding a pass may still use the host, settings and store, so this wait comes before
    // the host is reset and before the members end.
    m_lifeline.end();
    // A conversion still running reaches the windows and settings: end it while they exist.
    converter_queue(*this)->shutdown(std::chrono::seconds(10));
    // Windows first, while everything their pages and handlers may reach still exists.
    m_host.reset();
}

// The state is replaced before the store, so on a second call the old state ends while this object
// still holds the old store. Pointers taken earlier from settings() are then dangling.
void Application::set_settings(std::shared_ptr<KvStore> store, std::unique_ptr<SettingsState> state) {
    m_settings = std::move(state);
    m_store = std::move(store);
}

void Application::set_update(std::unique_ptr<AppUpdate> update) { m_update = std::move(update); }

// Stops at the first failure and returns that error unchanged. Nothing is rolled back: features
// registered before it stay in the table, and later ones are neither registered nor wired.
Result<void> Application::install_commands() {
    if (auto r = register_dispatcher_commands(*this); !r) return r;
    if (auto r = register_update_commands(*this); !r) return r;
    if (auto r = register_settings_commands(*this); !r) return r;
    if (auto r = register_window_commands(*this); !r) return r;
    if (auto r = register_menubar_commands(*this); !r) return r;
    if (auto r = register_shortcut_commands(*this); !r) return r;
    if (auto r = register_translate_commands(*this); !r) return r;
    if (auto r = register_snip_commands(*this); !r) return r;
    if (auto r = register_shot_commands(*this); !r) return r;
    if (auto r = register_frame_commands(*this); !r) return r;
    if (auto r = register_long_commands(*this); !r) return r;
    if (auto r = register_ocr_panel_commands(*this); !r) return r;
    wire_countdown(*this);
    if (auto r = register_video_commands(*this); !r) return r;
    if (auto r = register_player_commands(*this); !r) return r;
    if (auto r = register_convert_commands(*this); !r) return r;
    if (auto r = register_clip_commands(*this); !r) return r;
    if (auto r = register_lookup_commands(*this); !r) return r;
    wire_lookup_panel(*this);
    if (auto r = register_selection(*this); !r) return r;
    if (auto r = register_pin_feature(*this); !r) return r;
    if (auto r = register_service_commands(*this); !r) return r;
    if (auto r = register_account_commands(*this); !r) return r;
    wire_camera(*this);
    if (auto r = register_record_commands(*this); !r) return r;
    wire_recording(*this);
    return {};
}

// The recording is finished first because on_exit leaves the event loop. An unset hook is skipped,
// so without on_exit this call simply returns and the program runs on.
void Application::request_exit(int code) {
    if (stop_recording_on_exit) stop_recording_on_exit();
    if (on_exit) on_exit(code);
}

} // namespace kr
