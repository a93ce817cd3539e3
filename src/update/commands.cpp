/*
 * Maps the updater's results to the JSON replies of the commands.
 */
#include "update/commands.h"

namespace kr::update {

OrderedJson update_status(Updater& updater) {
    return to_json(updater.status_snapshot());
}

OrderedJson update_check(Updater& updater) {
    UpdateStatus now = updater.status_snapshot();
    // Answers from the snapshot already taken, so no check is started on top of a running install.
    if (install_running(now.phase))
        return to_json(now);
    return to_json(updater.check_update());
}

Result<std::optional<OrderedJson>> update_install(Updater& updater) {
    auto outcome = updater.install_update_with_progress();
    if (!outcome)
        return fail(outcome.error());
    // The empty optional is a success without a reply, distinct from the JSON null below.
    if (*outcome == InstallOutcome::Restarting)
        return std::optional<OrderedJson>{};
    return std::optional<OrderedJson>{OrderedJson(nullptr)};
}

} // namespace kr::update
