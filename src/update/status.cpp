/*
 * Turns an UpdateStatus into the JSON for the pages and the item for the tray. Both are computed
 * from the status alone, with nothing stored here.
 */
#include "update/status.h"

namespace kr::update {

std::string_view phase_name(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::Idle:
        return "idle";
    case UpdatePhase::Checking:
        return "checking";
    case UpdatePhase::Latest:
        return "latest";
    case UpdatePhase::Available:
        return "available";
    case UpdatePhase::Downloading:
        return "downloading";
    case UpdatePhase::Installing:
        return "installing";
    case UpdatePhase::Error:
        return "error";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "idle";
}

namespace {
// Both branches are wrapped because the conditional needs one common type.
template <class T> OrderedJson or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
} // namespace

OrderedJson to_json(const UpdateStatus& s) {
    // The assignment order below is the key order in the output, so keep it.
    OrderedJson j = OrderedJson::object();
    j["current"] = s.current;
    j["phase"] = std::string(phase_name(s.phase));
    j["latest"] = or_null(s.latest);
    j["notes"] = or_null(s.notes);
    j["percent"] = or_null(s.percent);
    j["error"] = or_null(s.error);
    return j;
}

std::optional<std::string> pending_update_version(const UpdateStatus& s) {
    if (s.phase != UpdatePhase::Available && !install_running(s.phase))
        return std::nullopt;
    // May still be empty, in which case the tray shows no item.
    return s.latest;
}

std::optional<UpdateMenuRow> update_menu_row(const UpdateStatus& s) {
    auto version = pending_update_version(s);
    if (!version)
        return std::nullopt;
    // Tests that a percentage is present, not that it is nonzero, so 0 is shown as "0".
    if (s.phase == UpdatePhase::Downloading && s.percent)
        return UpdateMenuRow{"updating", "{n}", std::to_string(*s.percent), false};
    if (install_running(s.phase))
        return UpdateMenuRow{"updatingNoPct", "", "", false};
    return UpdateMenuRow{"update", "{v}", *version, true};
}

} // namespace kr::update
