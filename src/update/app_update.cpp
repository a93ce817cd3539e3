/*
 * Connects the update engine to the running application. The constructor builds the facility and
 * the updater from the configuration and the saved launch, and the updater calls back through the
 * host methods, which forward to the application. The background task and the destructor meet
 * through m_task_mutex, m_stopping and m_task_running, so the object outlives the task that uses
 * it. The three commands look the updater up on each call and reject while there is none.
 */
#include "update/app_update.h"

#include "base/tasks.h"
#include "lib/application.h"
#include "update/commands.h"
#include "update/install.h"

namespace kr {
namespace {
// No lock guards this, so remember_launch must have returned before another thread calls
// saved_launch, which hands out a reference to this very object.
update::SavedLaunch g_launch;
} // namespace

void remember_launch(int argc, char** argv) { g_launch = update::save_launch(argc, argv); }
const update::SavedLaunch& saved_launch() { return g_launch; }

AppUpdate::AppUpdate(Application& app, update::SavedLaunch launch) : m_app(app), m_launch(std::move(launch)) {
    const auto& cfg = app.context().updater;
    update::NetFacilityConfig net{
        update::SignaturePolicy{cfg.pubkey, cfg.require_signed_version},
        update::install_layout_for(m_launch.exe),
        app.context().main_binary + "/" + app.context().version,
    };
    // The layout error is copied out before net is moved into the facility. A bad layout does not
    // stop construction: the updater receives the reason instead.
    std::optional<std::string> not_updatable;
    if (!net.layout)
        not_updatable = net.layout.error();
    m_facility = std::make_unique<update::NetFacility>(std::move(net));
    update::UpdateConfig config{app.context().version, cfg.endpoints};
    m_updater = std::make_unique<update::Updater>(std::move(config), *this, *m_facility, std::move(not_updatable));
}

AppUpdate::~AppUpdate() {
    std::unique_lock lock(m_task_mutex);
    m_stopping = true;
    m_task_changed.notify_all();
    // The wait gives up the mutex, which the task needs to clear m_task_running; with no task
    // running it returns at once.
    m_task_changed.wait(lock, [this] { return !m_task_running; });
}

bool AppUpdate::sleep_for(std::chrono::seconds duration) {
    std::unique_lock lock(m_task_mutex);
    // wait_for returns the predicate's value, so a timeout gives true and stopping gives false,
    // without any sleep if m_stopping was already set.
    return !m_task_changed.wait_for(lock, duration, [this] { return m_stopping; });
}

void AppUpdate::start_background_check() {
    {
        std::lock_guard lock(m_task_mutex);
        if (m_stopping || m_task_running)
            return;
        // Set before the spawn, so a second call cannot start a second task and the destructor
        // already waits for this one.
        m_task_running = true;
    }
    tasks::spawn([this, layout = update::install_layout_for(m_launch.exe)] {
        if (layout)
            update::remove_stale_staging(layout->root); // left by a crash mid-unpack
        m_updater->run_auto_task();
        // Notifying under the lock keeps the destructor from finishing, and destroying
        // m_task_changed, while notify_all still runs.
        std::lock_guard lock(m_task_mutex);
        m_task_running = false;
        m_task_changed.notify_all();
    });
}

void AppUpdate::emit_update_status(const OrderedJson& payload) { m_app.events().emit_all("update:status", payload); }
void AppUpdate::rebuild_tray() { m_app.rebuild_tray(); }
void AppUpdate::stop_recording_on_exit() {
    if (m_app.stop_recording_on_exit) m_app.stop_recording_on_exit();
}
void AppUpdate::request_restart() { m_app.request_exit(Application::kRestartCode); }

Result<void> register_update_commands(Application& app) {
    auto& reg = app.commands();
    // A null return means the call has already been rejected, so callers must not answer it again.
    auto with_updater = [&app](Invoke& inv) -> update::Updater* {
        if (AppUpdate* u = app.update()) return &u->updater();
        inv.responder.reject_message("updates are not ready");
        return nullptr;
    };
    if (auto r = reg.add({"update_status", CommandKind::Sync, Owner::Shell},
                         [with_updater](Invoke&& inv) {
                             if (auto* u = with_updater(inv)) inv.responder.resolve(update::update_status(*u));
                         });
        !r)
        return r;
    if (auto r = reg.add({"update_check", CommandKind::Async, Owner::Shell},
                         [with_updater](Invoke&& inv) {
                             if (auto* u = with_updater(inv)) inv.responder.resolve(update::update_check(*u));
                         });
        !r)
        return r;
    return reg.add({"update_install", CommandKind::Async, Owner::Shell}, [with_updater](Invoke&& inv) {
        auto* u = with_updater(inv);
        if (!u) return;
        auto result = update::update_install(*u);
        if (!result) return inv.responder.reject_message(result.error());
        if (!*result) {
            // Restarting: the page goes away with the process, so the call is left unanswered on purpose
            // (a dropped responder would answer with an error).
            new Responder(std::move(inv.responder));
            return;
        }
        inv.responder.resolve(**result);
    });
}

} // namespace kr
