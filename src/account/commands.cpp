/*
 * Registers the commands with which pages reach the service and the account, and turns each
 * outcome into a resolve or a reject on the call's responder. Handlers that take arguments reject
 * bad ones first, and only then look for the account. api_call and feedback_submit move their
 * Invoke to the service's call threads, while the sign-in handlers run the account function inside
 * the handler. account_get is synchronous and reads a snapshot.
 */
#include "account/commands.h"

#include "account/app_account.h"
#include "account/service_calls.h"
#include "account/sign_in.h"
#include "lib/application.h"
#include "lib/args.h"
#include "service/api_client.h"
#include "service/call_pool.h"
#include "service/service_base.h"
#include "settings/state.h"
#include "texts/texts.h"

namespace kr {
namespace {

// Settings can be absent, in which case the language is resolved from "auto".
std::string app_language(Application& app) {
    return app.settings() ? app.settings()->current_ui_language() : ui_language("auto");
}

// Gives the call its one answer. An error is rejected as JSON with its code and message, so a page
// can tell a 401 from a network failure.
void answer(const Invoke& inv, const service::ApiResult<Json>& result) {
    if (result)
        inv.responder.resolve(*result);
    else
        inv.responder.reject(service::api_error_json(result.error()));
}

// Runs a service call of a page on the service's own threads and answers with its result: the shared task pool
// is not held while the call waits on the network.
template <class Call> void on_call_thread(Invoke&& inv, Call call) {
    // Shared between the queued lambda and the refusal below: if spawn_call declines, the lambda
    // does not run and the responder is still at hand to answer, so the page gets one answer
    // either way.
    auto held = std::make_shared<Invoke>(std::move(inv));
    if (!service::spawn_call([held, call = std::move(call)] { answer(*held, call()); }))
        held->responder.reject(service::api_error_json(service::too_many_calls_error()));
}

// Like answer, but for the account's status: it goes through account_state_json, so sign-in
// commands resolve to the same shape as account_get.
void answer_status(const Invoke& inv, const service::ApiResult<account::AccountStatus>& result) {
    if (result)
        inv.responder.resolve(account::account_state_json(*result));
    else
        inv.responder.reject(service::api_error_json(result.error()));
}

// The account commands need the account the set-up hook makes; without it they answer as the service would
// to a request that cannot be sent.
std::shared_ptr<account::Account> need_account(const Invoke& inv) {
    // On null the rejection has already been sent from here. Callers must simply return, since
    // another answer would be a second one for the same call.
    auto a = app_account();
    if (!a)
        inv.responder.reject(service::api_error_json(service::network_error(
            ui_language("auto"), [](std::string_view l, std::string_view k) { return native_text(l, k); })));
    return a;
}

// Adds the commands from a table, all asynchronous, and returns the first registration error. The
// handlers capture nothing and look up the account when they run, so registration may come before
// install_account.
Result<void> register_sign_in_commands(CommandRegistry& reg) {
    struct Cmd {
        const char* name;
        std::function<void(Invoke&&)> run;
    };
    const Cmd cmds[] = {
        {"account_login",
         [](Invoke&& inv) {
             Args args(inv);
             auto got = args.required_strings({"email", "password"});
             // required_strings fails on a missing key or a value that is no string; on success
             // the values come in the order of the names given.
             if (!got)
                 return inv.responder.reject_message(got.error());
             auto& [email, password] = *got;
             if (auto a = need_account(inv))
                 answer_status(inv, account::account_login(*a, email, password));
         }},
        {"account_register",
         [](Invoke&& inv) {
             Args args(inv);
             auto got = args.required_strings({"email", "password"});
             if (!got)
                 return inv.responder.reject_message(got.error());
             auto& [email, password] = *got;
             // Registering yields plain JSON and not an account status, so the generic answer is
             // used.
             if (auto a = need_account(inv))
                 answer(inv, account::account_register(*a, email, password));
         }},
        {"account_send_code",
         [](Invoke&& inv) {
             Args args(inv);
             auto got = args.required_strings({"email", "scene"});
             if (!got)
                 return inv.responder.reject_message(got.error());
             auto& [email, scene] = *got;
             if (auto a = need_account(inv))
                 answer(inv, account::account_send_code(*a, email, scene));
         }},
        {"account_activate",
         [](Invoke&& inv) {
             Args args(inv);
             auto got = args.required_strings({"email", "code", "password"});
             // An absent ref is fine and reaches account_activate as an empty optional; a ref of
             // the wrong type is an error. Missing required keys are reported before it.
             auto ref = args.optional<std::string>("ref");
             if (!got)
                 return inv.responder.reject_message(got.error());
             auto& [email, code, password] = *got;
             if (!ref)
                 return inv.responder.reject_message(ref.error());
             if (auto a = need_account(inv))
                 answer_status(inv, account::account_activate(*a, email, code, password, *ref));
         }},
        {"account_reset",
         [](Invoke&& inv) {
             Args args(inv);
             auto got = args.required_strings({"email", "code", "password"});
             if (!got)
                 return inv.responder.reject_message(got.error());
             auto& [email, code, password] = *got;
             if (auto a = need_account(inv))
                 answer_status(inv, account::account_reset(*a, email, code, password));
         }},
        {"account_logout",
         [](Invoke&& inv) {
             // need_account is bypassed on purpose: with no account there is nothing to sign out
             // of, so the command resolves with the default signed-out status instead of
             // rejecting.
             auto a = app_account();
             inv.responder.resolve(
                 account::account_state_json(a ? account::account_logout(*a) : account::AccountStatus{}));
         }},
        {"account_refresh",
         [](Invoke&& inv) {
             if (auto a = need_account(inv))
                 answer_status(inv, account::account_refresh(*a));
         }},
    };
    for (const auto& c : cmds)
        if (auto r = reg.add({c.name, CommandKind::Async, Owner::Text}, c.run); !r)
            return r;
    return {};
}

} // namespace

// Stops at the first command that cannot be added and returns its error. The feedback handler
// keeps app by reference, so app must outlive the registered commands.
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
                             // raw gives a null pointer for an absent key, which becomes a null
                             // Json below.
                             const Json* query = args.raw("query");
                             const Json* body = args.raw("body");
                             // std::move is only a cast here. The Invoke is emptied inside
                             // on_call_thread, after the lambda has copied its arguments out. A
                             // missing method is passed on as an empty string.
                             on_call_thread(std::move(inv), [method = method->value_or(""), path = *path,
                                                             query = query ? *query : Json(),
                                                             body = body ? *body : Json()] {
                                 return api_call(method, path, query, body);
                             });
                         });
        !r)
        return r;
    if (auto r = reg.add({"feedback_submit", CommandKind::Async, Owner::Text},
                         [&app](Invoke&& inv) {
                             Args args(inv);
                             auto got = args.required_strings({"title", "content", "contact"});
                             if (!got)
                                 return inv.responder.reject_message(got.error());
                             auto& [title, content, contact] = *got;
                             // The lambda holds its own shared pointer, so the account stays alive
                             // while the call waits in the queue, even if uninstall_account runs
                             // meanwhile.
                             if (auto account = app_account())
                                 return on_call_thread(std::move(inv), [account, title, content, contact] {
                                     return account::feedback_submit(*account, title, content, contact);
                                 });
                             // No account made (a run without the set-up hook): signed out.
                             service::ApiRequest req;
                             // Built in full before the hand-over and captured by value, so the
                             // call thread does not touch app or its settings.
                             req.url = service::api_url("/feedback");
                             req.method = "POST";
                             req.language = app_language(app);
                             req.body = account::feedback_body(title, content, contact);
                             on_call_thread(std::move(inv), [req] { return service::send_api_request(req); });
                         });
        !r)
        return r;
    if (auto r = register_sign_in_commands(reg); !r)
        return r;
    // Reads only the account's snapshot, or a default status without an account.
    return reg.add({"account_get", CommandKind::Sync, Owner::Text}, [](Invoke&& inv) {
        auto account = app_account();
        inv.responder.resolve(
            account::account_state_json(account ? account->account_snapshot() : account::AccountStatus{}));
    });
}

} // namespace kr
