#pragma once
// The settings commands of the pages and apply_settings, the one path by which a complete record becomes the
// current configuration.
#include "base/json.h"
#include "base/result.h"
#include "settings/settings.h"
#include "settings/state.h"

#include <string>
#include <variant>
#include <vector>

namespace kr {

class Application;

struct SettingsReply {
    Settings settings;
    std::vector<ShortcutError> shortcut_errors;
};

// Why a record was refused: the store's error text, or one shortcut problem.
struct StoreFailure {
    std::string message;
};
using SettingsError = std::variant<StoreFailure, ShortcutError>;

// {"settings":<compact record>,"shortcutErrors":[{"which":..,"reason":..}]}
std::string settings_reply_json(const SettingsReply& reply);
// {"code":"store","message":..} or {"code":"shortcut","error":{"reason":..,"which":..}}
Json settings_error_value(const SettingsError& error);

std::expected<SettingsReply, SettingsError> apply_settings(Application& app, Settings settings);

// get_settings, save_settings, default_settings.
Result<void> register_settings_commands(Application& app);

} // namespace kr
