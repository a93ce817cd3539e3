/*
 * Registers a synchronous command that answers from the address kept for the process, so repeated
 * calls agree.
 */
#include "service/commands.h"

#include "lib/application.h"
#include "service/service_base.h"

namespace kr {

Result<void> register_service_commands(Application& app) {
    return app.commands().add({"api_base", CommandKind::Sync, Owner::Text},
                              [](Invoke&& inv) { inv.responder.resolve(Json(service::read_service_base().api)); });
}

} // namespace kr
