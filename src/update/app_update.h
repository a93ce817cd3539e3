#pragma once
// The updater as the running program uses it: events, the tray, the exit path with the restart code, and the
// three commands. Created by the set-up hook, which also starts the background check.
#include "base/result.h"
#include "update/facility.h"
#include "update/restart.h"
#include "update/updater.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kr {

class Application;

class AppUpdate final : public update::UpdateHost {
public:
    AppUpdate(Application& app, update::SavedLaunch launch);
    // Wakes the background task from its sleep and waits for it to leave: it uses this object and the updater.
    ~AppUpdate() override;

    update::Updater& updater() { return *m_updater; }
    const update::SavedLaunch& launch() const { return m_launch; }

    // The background task: first check after 20 s (3 s with KR_DESKTOP_UPDATE), then every 24 h.
    void start_background_check();

    void emit_update_status(const OrderedJson& payload) override;
    void rebuild_tray() override;
    void stop_recording_on_exit() override;
    void request_restart() override;
    // Sleeps unless the object is going away; false then.
    bool sleep_for(std::chrono::seconds duration) override;

private:
    Application& m_app;
    update::SavedLaunch m_launch;
    std::unique_ptr<update::NetFacility> m_facility;
    std::unique_ptr<update::Updater> m_updater;
    std::mutex m_task_mutex;
    std::condition_variable m_task_changed;
    bool m_stopping = false;
    bool m_task_running = false;
};

// update_status (sync), update_check and update_install (async).
Result<void> register_update_commands(Application& app);

// The launch saved by run() at the very start, before anything can replace the install tree.
const update::SavedLaunch& saved_launch();
void remember_launch(int argc, char** argv);

} // namespace kr
