#pragma once
// The settings as every subsystem sees them: the current record and the last shortcut problems under one
// lock, the store file behind them, and the write rule. Thread-safe; never held across a store write, an
// emit, a shortcut registration or a call into another subsystem.
#include "actions/shortcut_action.h"
#include "base/result.h"
#include "lib/events.h"
#include "platform/capabilities.h"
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

// What normalisation needs to know of the machine; the program passes the platform's
// platform_capabilities(), tests a fixed record.
using CapabilitiesSource = std::function<Capabilities()>;

class SettingsState {
  public:
    // Without a capabilities source, records are normalised for a machine without the optional features
    // (Capabilities{}), which would turn a stored on-device translation setting into cloud: the program must
    // pass one.
    SettingsState(KvStore& store, Events& events, Settings initial, std::vector<ShortcutError> errors = {},
                  CapabilitiesSource capabilities = {});

    [[nodiscard]] Settings clone_settings() const;
    [[nodiscard]] std::vector<ShortcutError> clone_shortcut_errors() const;

    // Normalises a copy and writes it under "settings"; answers the written record or the store's error text.
    // Neither reads nor changes the state. A failed write leaves the store's memory as it was.
    Result<Settings> persist_settings(const Settings& settings);

    // "settings:changed" with the compact form, to every window.
    void emit_settings_changed(const Settings& settings);

    // The write rule for single-field writers: copy, change, persist, swap, emit. Writers are serialised, so
    // concurrent writers lose no change; a failed persist changes nothing. Do not call while holding
    // writer_lock().
    Result<Settings> update(const std::function<void(Settings&)>& change);

    // Swaps in a record that has already been persisted, with the new shortcut problems (apply_settings).
    void replace(Settings settings, std::vector<ShortcutError> errors);

    // The settings-writer lock that update() holds across copy, persist and swap. apply_settings holds it
    // from its snapshot to its swap (and releases it before emitting), so that it and the single-field
    // writers never overwrite each other's change.
    [[nodiscard]] std::unique_lock<std::mutex> writer_lock() { return std::unique_lock(m_writer); }

    // "settings:changed" with the record current at the moment of sending. Writers emit after releasing the
    // writer lock, so two writers' events may race; sending the current record keeps the last event equal to
    // the state.
    void emit_current_settings();

    // "zh-CN", "ja" or "en" for the current uiLang.
    [[nodiscard]] std::string current_ui_language() const;

    KvStore& store() { return m_store; }

  private:
    KvStore& m_store;
    Events& m_events;
    CapabilitiesSource m_capabilities;
    mutable std::mutex m_mutex; // guards the two values below
    std::mutex m_writer;        // serialises writers across copy, persist and swap
    std::mutex m_emit;          // orders emit_current_settings: read the state and send as one step
    Settings m_settings;
    std::vector<ShortcutError> m_errors;
};

// The record the set-up hook starts with: "settings" read in its stored form and normalised, or the
// normalised defaults when the key is missing or its value cannot be read. An unreadable value is first kept
// aside beside the store file (KvStore::keep_aside), so the first save cannot destroy the user's settings.
Settings read_settings_at_start(KvStore& store, const Capabilities& caps);

} // namespace kr
