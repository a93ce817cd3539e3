/*
 * Registers three commands that answer from the Platform: its capabilities, its permission list,
 * and the opening of a privacy pane. Each handler answers through the responder of its own Invoke
 * before it returns. The first registration that fails ends the function with its error, and the
 * ones after it are not tried.
 */
#include "lib/shell_commands.h"

#include "lib/application.h"
#include "lib/args.h"

namespace kr {

Result<void> register_dispatcher_commands(Application& app) {
    auto& reg = app.commands();
    Platform& platform = app.platform();

    // The handlers hold the platform by reference, so it must outlive the command registry.
    if (auto r = reg.add({"platform_info", CommandKind::Sync, Owner::Shell},
                         [&platform](Invoke&& inv) {
                             inv.responder.resolve(platform_info_json(platform.platform_capabilities()));
                         });
        !r)
        return r;

    if (auto r = reg.add({"permissions", CommandKind::Sync, Owner::Shell},
                         [&platform](Invoke&& inv) {
                             // Ordered, so that each entry reaches the page with "id" before
                             // "granted"; no permissions gives an empty array, not null.
                             OrderedJson list = OrderedJson::array();
                             for (const auto& p : platform.permission_status())
                                 list.push_back(OrderedJson{{"id", p.id}, {"granted", p.granted}});
                             inv.responder.resolve(list);
                         });
        !r)
        return r;

    if (auto r = reg.add({"open_permission_settings", CommandKind::Sync, Owner::Shell},
                         [&platform](Invoke&& inv) {
                             auto id = Args(inv).required<std::string>("id");
                             if (!id) return inv.responder.reject_message(id.error());
                             auto opened = platform.open_privacy_pane(*id);
                             // This rejection carries the error's own JSON, while a bad "id" above
                             // is rejected with plain text.
                             if (!opened) return inv.responder.reject(opened.error().to_json());
                             inv.responder.resolve_null();
                         });
        !r)
        return r;
    return {};
}

} // namespace kr
