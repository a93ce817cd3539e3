/*
 * Keeps settable state and an action log behind one mutex and exposes them as a TrayLinks. A test
 * edits state with change, lets the tray read it through the links, then compares take_log with
 * the actions it expects. The links capture `this`, so the FakeShell must outlive them and stay at
 * its address.
 */
#pragma once
// The other subsystems as the tray and the hider see them, in exact states a test sets, with a log of the
// actions the menu asks for.
#include "tray/links.h"

#include <mutex>
#include <string>
#include <vector>

namespace kr::tray_testing {

struct FakeShell {
    mutable std::mutex mutex;
    Settings settings;
    Capabilities caps;
    RecordingStatus recording;
    update::UpdateStatus update;
    AccountView account;
    std::vector<RecentLookup> recent;
    std::vector<std::string> colors;
    bool clips_paused = false;
    bool pins_through = false;
    std::vector<std::string> log;

    FakeShell() {
        // The capabilities come first because the default settings are built from them.
        caps.record = caps.video_convert = true;
        settings = build_default_settings(caps);
        settings.ui_lang = "en";
        update.current = "0.1.18";
    }

    // The mutex is not recursive: f must touch the fields directly, since calling note, take_log
    // or a link from inside it would deadlock.
    template <class F> void change(F&& f) {
        std::lock_guard lock(mutex);
        f(*this);
    }
    void note(std::string entry) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    }
    // Empties the log as it returns it, so a second call gives just the entries added since.
    std::vector<std::string> take_log() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }

    // Reads copy under the lock; actions only note what they were asked.
    TrayLinks links() {
        TrayLinks l;
        // Builds a getter from a member pointer; the inner lambda returns by value, so the copy is
        // finished before the lock is released. Each getter locks separately, so a change made
        // between two reads can show in one and not the other.
        auto read = [this](auto member) {
            return [this, member] {
                std::lock_guard lock(mutex);
                return this->*member;
            };
        };
        l.inputs.settings = read(&FakeShell::settings);
        l.inputs.capabilities = read(&FakeShell::caps);
        l.inputs.recording_status = read(&FakeShell::recording);
        l.inputs.update_status = read(&FakeShell::update);
        l.inputs.account = read(&FakeShell::account);
        l.inputs.recent_lookups = read(&FakeShell::recent);
        l.inputs.color_history = read(&FakeShell::colors);
        l.inputs.clips_paused = read(&FakeShell::clips_paused);
        l.inputs.any_pin_through = read(&FakeShell::pins_through);
        auto& a = l.actions;
        a.run_action = [this](ShortcutAction act) { note("run_action " + std::string(action_name(act))); };
        a.open_video_player = [this] { note("open_video_player"); };
        a.install_update = [this] { note("install_update"); };
        a.open_web = [this](const std::string& page) { note("open_web " + page); };
        a.toggle_recording_pause = [this] { note("toggle_recording_pause"); };
        // Leaves clips_paused as it was; a test that wants the menu to follow sets it through
        // change.
        a.set_clips_paused = [this](bool p) { note(p ? "set_clips_paused true" : "set_clips_paused false"); };
        a.clear_pins_through = [this] { note("clear_pins_through"); };
        a.open_last_save_dir = [this] { note("open_last_save_dir"); };
        // The two clear actions also empty their list, so the next rebuild sees it gone. change
        // and note run one after the other because each takes the lock itself.
        a.clear_color_history = [this] {
            change([](FakeShell& s) { s.colors.clear(); });
            note("clear_color_history");
        };
        a.clear_recent_lookups = [this] {
            change([](FakeShell& s) { s.recent.clear(); });
            note("clear_recent_lookups");
        };
        a.show_recent_lookup = [this](const std::string& word) { note("show_recent_lookup " + word); };
        a.stop_recording = [this] { note("stop_recording"); };
        a.open_settings_page = [this](const std::string& page) { note("open_settings_page " + page); };
        return l;
    }
};

} // namespace kr::tray_testing
