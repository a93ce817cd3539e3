/*
 * Changes the settings by normalising a copy, writing it to the store and only then swapping it
 * into memory, so memory never runs ahead of the file. Readers get copies made under a short lock.
 * The writer lock and the emit lock are each taken before the state lock, never the other way
 * round.
 */
#include "settings/state.h"

#include "settings/normalize.h"
#include "settings/settings_json.h"
#include "settings/settings_read.h"
#include "settings/store.h"
#include "texts/texts.h"

namespace kr {

// `initial` is neither normalised nor written here, so the caller passes a finished record, such
// as the one read_settings_at_start returns.
SettingsState::SettingsState(KvStore& store, Events& events, Settings initial,
                             std::vector<ShortcutError> errors, CapabilitiesSource capabilities)
    : m_store(store), m_events(events), m_capabilities(std::move(capabilities)),
      m_settings(std::move(initial)), m_errors(std::move(errors)) {}

Settings SettingsState::clone_settings() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

std::vector<ShortcutError> SettingsState::clone_shortcut_errors() const {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

Result<Settings> SettingsState::persist_settings(const Settings& settings) {
    // Asked again at each write, before any lock of this class is needed.
    const Capabilities caps = m_capabilities ? m_capabilities() : Capabilities{};
    Settings normalized = normalize_settings(settings, caps);
    if (auto written = m_store.set_and_save("settings", settings_to_value(normalized)); !written)
        return fail(written.error());
    return normalized;
}

void SettingsState::emit_settings_changed(const Settings& settings) {
    m_events.emit_all("settings:changed", settings_to_json(settings));
}

void SettingsState::emit_current_settings() {
    std::lock_guard order(m_emit);
    emit_settings_changed(clone_settings());
}

Result<Settings> SettingsState::update(const std::function<void(Settings&)>& change) {
    Result<Settings> written;
    {
        std::lock_guard writer(m_writer);
        // The state lock is free again once the copy is made, so `change` may read the state, but
        // calling update() from it would lock m_writer twice.
        Settings copy = clone_settings();
        change(copy);
        written = persist_settings(copy);
        if (!written)
            return written;
        std::lock_guard lock(m_mutex);
        m_settings = *written; // the shortcut problems stay
    }
    // Another writer may have swapped by now; the event then carries its record, while the caller
    // still gets its own.
    emit_current_settings();
    return written;
}

void SettingsState::replace(Settings settings, std::vector<ShortcutError> errors) {
    std::lock_guard lock(m_mutex);
    m_settings = std::move(settings);
    m_errors = std::move(errors);
}

std::string SettingsState::current_ui_language() const {
    std::string setting;
    {
        std::lock_guard lock(m_mutex);
        setting = m_settings.ui_lang;
    }
    return ui_language(setting);
}

Settings read_settings_at_start(KvStore& store, const Capabilities& caps) {
    const std::optional<Json> stored = store.get("settings");
    if (!stored)
        return normalize_settings(build_default_settings(caps), caps);
    auto read = deserialize_settings_store(*stored, caps);
    if (!read) {
        // Must come before any save, and this function itself writes no settings.
        store.keep_aside("the stored settings cannot be read (" + read.error() + ")");
        return normalize_settings(build_default_settings(caps), caps);
    }
    return normalize_settings(std::move(*read), caps);
}

} // namespace kr
