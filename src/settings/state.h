#pragma once
// The settings as every subsystem sees them: the current record and the last shortcut problems under one lock,
// the store file behind them, and the write rule. Thread-safe; never held across a store write, an emit, a
// shortcut registration or a call into another subsystem.
#include "actions/shortcut_action.h"
#include "base/result.h"
#include "lib/events.h"
#include "settings/settings.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kr {

class KvStore; // the "settings.json" store (settings/store.h)

struct ShortcutError {
    ShortcutAction which;
    std::string reason; // "invalid", "duplicate" or "taken"
    bool operator==(const ShortcutError&) const = default;
};

class SettingsState {
public:
    SettingsState(KvStore& store, Events& events, Settings initial, std::vector<ShortcutError> errors = {});

    [[nodiscard]] Settings clone_settings() const;
    [[nodiscard]] std::vector<ShortcutError> clone_shortcut_errors() const;

    // Normalises a copy and writes it under "settings"; answers the written record or the store's error text.
    // Neither reads nor changes the state.
    Result<Settings> persist_settings(const Settings& settings);

    // "settings:changed" with the compact form, to every window.
    void emit_settings_changed(const Settings& settings);

    // The write rule for single-field writers: copy, change, persist, swap, emit. Writers are serialised, so
    // concurrent writers lose no change; a failed persist changes nothing.
    Result<Settings> update(const std::function<void(Settings&)>& change);

    // Swaps in a record that has already been persisted, with the new shortcut problems (apply_settings).
    void replace(Settings settings, std::vector<ShortcutError> errors);

    // "zh-CN", "ja" or "en" for the current uiLang.
    [[nodiscard]] std::string current_ui_language() const;

    KvStore& store() { return m_store; }

private:
    KvStore& m_store;
    Events& m_events;
    mutable std::mutex m_mutex;  // guards the two values below
    std::mutex m_writer;          // serialises writers across copy, persist and swap
    Settings m_settings;
    std::vector<ShortcutError> m_errors;
};

} // namespace kr
