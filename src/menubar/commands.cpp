#include "lib/application.h"
#include "menubar/menubar.h"

#include <chrono>
#include <thread>

namespace kr {

namespace {
// Long enough for the posted apply to have run on the main thread before the page reads the state.
constexpr auto kSettleWait = std::chrono::milliseconds(200);
} // namespace

Result<void> register_menubar_commands(Application& app) {
    auto& reg = app.commands();
    if (auto r = reg.add({"menubar_collapsed", CommandKind::Sync, Owner::Shell},
                         [](Invoke&& inv) { inv.responder.resolve(Json(menubar_collapsed())); });
        !r)
        return r;
    // Async handlers run on the blocking-work pool, so the wait holds no event-loop thread.
    return reg.add({"menubar_toggle", CommandKind::Async, Owner::Shell}, [&app](Invoke&& inv) {
        toggle_menubar(app);
        std::this_thread::sleep_for(kSettleWait);
        inv.responder.resolve(Json(menubar_collapsed()));
    });
}

} // namespace kr
