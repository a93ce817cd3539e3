/*
 * Maps the autostart calls to the library's numbers and replies; an entry state that cannot be
 * read counts as off.
 */
#include "login.h"

#include "commands/autostart.h"

namespace cvm {

std::int32_t login_get() {
    auto on = kr::autostart_is_on();
    return on && *on ? 1 : 0;
}

nlohmann::json login_set(bool on) {
    auto done = on ? kr::autostart_turn_on() : kr::autostart_turn_off();
    if (!done)
        return {{"ok", false}, {"message", done.error()}};
    return {{"ok", true}, {"on", login_get() == 1}};
}

} // namespace cvm
