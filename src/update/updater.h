#pragma once
// UpdateState and the update procedures: checks, the install with progress, the background task.
//
// Threading: every entry point may be called from any thread (task pool, background task); the status and
// the pending release each sit behind their own mutex, never held together and never across a network
// call, an emit or a host call. The host's methods are called without any update lock held.
#include "base/json.h"
#include "base/result.h"
#include "update/facility.h"
#include "update/manifest.h"
#include "update/status.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::update {

// `text` on one line: line breaks, tabs, other control characters and backslashes escaped, so a text from a
// manifest or a server cannot forge further diagnostic lines.
std::string single_line(std::string_view text);

// What the update code needs from the rest of the program. The shell implements it with the event bus,
// the tray and its exit path; tests with recorders.
class UpdateHost {
  public:
    virtual ~UpdateHost() = default;
    // "update:status" to every window; failures are the host's to drop.
    virtual void emit_update_status(const OrderedJson& payload) = 0;
    virtual void rebuild_tray() = 0;
    virtual void stop_recording_on_exit() = 0;
    // An exit request with the restart code; the exit path ends in restart_into() with the saved launch.
    virtual void request_restart() = 0;

    // Seams with real defaults. env: the variable's value, nothing when unset.
    virtual std::optional<std::string> env(const char* name);
    // Sleeps; false ends the background task (tests only: the real one sleeps and answers true).
    virtual bool sleep_for(std::chrono::seconds duration);
    // One diagnostic line; the default writes it with a line break to standard error.
    virtual void diagnostic(std::string_view line);
};

struct UpdateConfig {
    std::string current_version;        // the running version, e.g. "0.1.18"
    std::vector<std::string> endpoints; // the built-in manifest address(es)
    std::chrono::seconds check_timeout{30};
};

enum class InstallOutcome {
    AlreadyRunning, // another install was downloading or installing; nothing was done
    Restarting,     // installed; the restart has been requested
};

inline constexpr const char* kNothingToInstall = "没有可装的新版本";
// The two answers of a check that asks no server; the settings page knows both texts.
inline constexpr const char* kUpdatesNotSetUp = "updates are not set up in this build";
inline constexpr const char* kNotOwnInstall = "this copy does not update itself: it runs outside its install folder";
inline constexpr const char* kCheckFailedPrefix = "[update] 查更新失败：";
inline constexpr const char* kInstallFailedPrefix = "[update] 安装失败：";
inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kFirstCheckDelayOverride{3};
inline constexpr std::chrono::seconds kCheckInterval{86400};

class Updater {
  public:
    // not_updatable: why this copy cannot replace itself (it runs outside an install tree of its own), or
    // nothing when it can.
    Updater(UpdateConfig config, UpdateHost& host, UpdateFacility& facility,
            std::optional<std::string> not_updatable = std::nullopt);

    // update_status_snapshot: the status with "current" set to the running version.
    [[nodiscard]] UpdateStatus status_snapshot() const;
    // update_endpoint_override: KR_DESKTOP_UPDATE when set to non-empty valid UTF-8.
    [[nodiscard]] std::optional<std::string> endpoint_override() const;
    // A release address is known: built in, or given by KR_DESKTOP_UPDATE.
    [[nodiscard]] bool configured() const;

    // check_update: never fails; the outcome is in the returned status. Skipped (the snapshot is returned)
    // while an install is downloading or installing.
    UpdateStatus check_update();
    // install_update_with_progress. The only failure text without a status change is kNothingToInstall.
    Result<InstallOutcome> install_update_with_progress();

    // update_auto_task: first wait, then a pass every 24 h after the previous one ended. Returns only when
    // the host's sleep_for answers false.
    void run_auto_task();
    [[nodiscard]] std::chrono::seconds first_check_delay() const;
    void auto_task_pass();

  private:
    void emit_status();
    void finish_install_failure(const std::string& why);
    UpdateStatus refuse_check(const char* why);

    UpdateConfig m_config;
    std::optional<std::string> m_not_updatable;
    UpdateHost& m_host;
    UpdateFacility& m_facility;

    mutable std::mutex m_pending_mutex;
    std::optional<Release> m_pending;

    mutable std::mutex m_status_mutex;
    UpdateStatus m_status;
    std::atomic<bool> m_refusal_told{false};
};

} // namespace kr::update
