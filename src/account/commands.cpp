#include "account/commands.h"

#include "account/app_account.h"
#include "account/service_calls.h"
#include "lib/application.h"
#include "lib/args.h"
#include "service/api_client.h"
#include "service/service_base.h"
#include "settings/state.h"
#include "texts/texts.h"

namespace kr {
namespace {

std::string app_language(Application& app) {
    return app.settings() ? app.settings()->current_ui_language() : ui_language("auto");
}

void answer(const Invoke& inv, const service::ApiResult<Json>& result) {
    if (result)
        inv.responder.resolve(*result);
    else
        inv.responder.reject(service::api_error_json(result.error()));
}

} // namespace

Result<void> register_account_commands(Application& app) {
    auto& reg = app.commands();
    if (auto r = reg.add({"api_call", CommandKind::Async, Owner::Text},
                         [](Invoke&& inv) {
                             Args args(inv);
                             auto method = args.optional<std::string>("method");
                             auto path = args.required<std::string>("path");
                             if (!method)
                                 return inv.responder.reject_message(method.error());
                             if (!path)
                                 return inv.responder.reject_message(path.error());
                             const Json* query = args.raw("query");
                             const Json* body = args.raw("body");
                             answer(inv, api_call(method->value_or(""), *path, query ? *query : Json(),
                                                  body ? *body : Json()));
                         });
        !r)
        return r;
    if (auto r = reg.add({"feedback_submit", CommandKind::Async, Owner::Text},
                         [&app](Invoke&& inv) {
                             Args args(inv);
                             auto title = args.required<std::string>("title");
                             auto content = args.required<std::string>("content");
                             auto contact = args.required<std::string>("contact");
                             for (const auto* e : {&title, &content, &contact})
                                 if (!*e)
                                     return inv.responder.reject_message(e->error());
                             if (auto account = app_account())
                                 return answer(
                                     inv, account::feedback_submit(*account, *title, *content, *contact));
                             // No account made (a run without the set-up hook): signed out.
                             service::ApiRequest req;
                             req.url = service::api_url("/feedback");
                             req.method = "POST";
                             req.language = app_language(app);
                             req.body = account::feedback_body(*title, *content, *contact);
                             answer(inv, service::send_api_request(req));
                         });
        !r)
        return r;
    return reg.add({"account_get", CommandKind::Sync, Owner::Text}, [](Invoke&& inv) {
        auto account = app_account();
        inv.responder.resolve(
            account::account_state_json(account ? account->account_snapshot() : account::AccountStatus{}));
    });
}

} // namespace kr
