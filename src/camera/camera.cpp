/*
 * Shows, hides and tracks the camera bubble through the platform layer, and carries the user's
 * changes on it back into the settings. CamState follows the outcome: a successful show records
 * owner and bounds, while a hide, a failed show or a close by the user clears both. Changes made
 * on the bubble arrive as events, are normalised and saved under the settings writer lock, and are
 * announced once that lock is released. wire_camera exposes the same functions as callbacks, among
 * them a refresh that repeats the last show with the current settings.
 */
#include "camera/camera.h"

#include "actions/action_targets.h"
#include "base/tasks.h"
#include "lib/application.h"
#include "settings/normalize.h"
#include "settings/state.h"
#include "texts/texts.h"

namespace kr {

std::string camera_text_key(std::string_view label_key) {
    if (label_key == "size.hint")
        return "cam.sizeHint";
    auto dot = label_key.find('.');
    if (dot == std::string_view::npos)
        return "cam." + std::string(label_key);
    // "shape.circle" has its dot at 5, so "shape" + "s" + ".circle" gives "cam.shapes.circle".
    return "cam." + std::string(label_key.substr(0, dot)) + "s" + std::string(label_key.substr(dot));
}

CameraLabels camera_labels(std::string_view lang) {
    CameraLabels labels;
    for (std::string_view key : kCameraLabelKeys) {
        std::string text_key = camera_text_key(key);
        std::string text = native_text(lang, text_key);
        // native_text answers "desktop.<key>" when no catalogue has the text: the label is then the key
        // itself.
        if (text == "desktop." + text_key)
            text = text_key;
        labels.texts[std::string(key)] = std::move(text);
    }
    return labels;
}

std::string camera_show_error(const PlatformError& error) {
    switch (error.kind) {
    case PlatformError::Kind::Unsupported:
        return "unsupported";
    case PlatformError::Kind::NoPermission:
        return "noCamera";
    case PlatformError::Kind::Failed:
        break;
    }
    return error.text;
}

std::optional<std::string> show_camera_overlay(Application& app, Rect bounds, std::uint8_t owner) {
    // The settings lock twice and the bubble's lock once, never two at a time; the library call between
    // waits for the main thread.
    SettingsState* settings = app.settings();
    CameraLook look = settings ? settings->clone_settings().record.cam : default_camera_look();
    std::string lang = settings ? settings->current_ui_language() : ui_language("auto");
    auto shown = app.platform().show_camera_bubble(look, bounds, camera_labels(lang));
    if (shown) {
        app.states().cam.with([&](CamState& s) {
            s.owner = owner;
            s.bounds = bounds;
        });
        return std::nullopt;
    }
    // An earlier show may still be on screen and on record, so a failure clears that too. If the
    // owner was already 0, this makes no library call.
    hide_camera_overlay(app);
    return camera_show_error(shown.error());
}

void hide_camera_overlay(Application& app) {
    // Reading and clearing the owner under one lock means that of two hides at once, one sees the
    // old owner and calls the library. That call comes after the lock is released.
    std::uint8_t was = app.states().cam.with([](CamState& s) {
        std::uint8_t owner = s.owner;
        s.owner = kCamNone;
        s.bounds.reset();
        return owner;
    });
    if (was != kCamNone)
        app.platform().hide_camera_bubble();
}

std::uint8_t camera_overlay_shown(Application& app) {
    return app.states().cam.with([](const CamState& s) { return s.owner; });
}

void apply_camera_event(Application& app, const CameraEvent& event) {
    std::optional<Settings> saved;
    if (SettingsState* settings = app.settings()) {
        // Held from the clone to the replace, so that another holder of this lock cannot save in
        // between and have its change overwritten by this copy.
        auto writer = settings->writer_lock();
        Settings copy = settings->clone_settings();
        copy.record.cam = normalize_camera_look(event.look);
        if (event.closed)
            copy.record.camera = false;
        // A failed save loses the change silently; a close still reaches the pages below.
        if (auto persisted = settings->persist_settings(copy)) {
            settings->replace(*persisted, settings->clone_shortcut_errors());
            saved = std::move(*persisted);
        }
    }
    if (event.closed) {
        // The bubble is already closed, so the record is cleared without calling the library back.
        // This comes before the event, so a listener that asks for the owner gets 0.
        app.states().cam.with([](CamState& s) {
            s.owner = kCamNone;
            s.bounds.reset();
        });
        app.events().emit_all("cam:closed", Json(event.error.value_or("")));
    }
    if (saved)
        app.settings()->emit_settings_changed(*saved);
}

void listen_for_camera_events(Application& app) {
    app.platform().listen_camera_events([&app](const CameraEvent& event) { apply_camera_event(app, event); });
}

void wire_camera(Application& app) {
    ActionTargets& t = app.action_targets();
    t.camera_overlay_mode = [](Application& a) { return camera_overlay_shown(a); };
    t.hide_camera_overlay = [](Application& a) { hide_camera_overlay(a); };
    t.show_camera_overlay = [](Application& a, Rect bounds, std::uint8_t owner) {
        return show_camera_overlay(a, bounds, owner);
    };
    app.refresh_camera_bubble = [&app] {
        auto [owner, bounds] =
            app.states().cam.with([](const CamState& s) { return std::pair(s.owner, s.bounds); });
        if (owner == kCamNone || !bounds)
            return;
        // The refresh may run on the main thread, where a show would wait for itself, hence the
        // worker.
        tasks::spawn_blocking(
            [&app, owner, bounds = *bounds] { (void)show_camera_overlay(app, bounds, owner); });
    };
}

} // namespace kr
