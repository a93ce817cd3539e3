#pragma once
// Bodies of the three update commands of the settings page. The dispatcher runs update_status on its own
// thread and the other two as tasks on the pool; all three take no arguments.
#include "base/json.h"
#include "base/result.h"
#include "update/updater.h"

#include <optional>

namespace kr::update {

// update_status (synchronous): the snapshot.
[[nodiscard]] OrderedJson update_status(Updater& updater);

// update_check (asynchronous): the snapshot while an install runs, else the status after a check.
[[nodiscard]] OrderedJson update_check(Updater& updater);

// update_install (asynchronous). An error is the rejection text. A value of nullopt means "never answer":
// the program is restarting. A JSON null answers a request made while an install was already running.
[[nodiscard]] Result<std::optional<OrderedJson>> update_install(Updater& updater);

} // namespace kr::update
