#pragma once
// A settings state for tests that open real pages: the pages ask for the settings as soon as they load. The
// store lives in a fresh temporary folder.
#include "lib/application.h"
#include "settings/state.h"
#include "settings/store.h"

#include <filesystem>
#include <string>
#include <unistd.h>

namespace kr::fakes {

inline SettingsState& attach_settings(Application& app, Settings settings) {
    static int n = 0;
    auto folder = std::filesystem::temp_directory_path() /
                  ("kr-settings-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(folder);
    auto store = KvStore::open_path(folder / "settings.json");
    auto state = std::make_unique<SettingsState>(*store, app.events(), std::move(settings));
    SettingsState& ref = *state;
    app.set_settings(std::move(store), std::move(state));
    return ref;
}

} // namespace kr::fakes
