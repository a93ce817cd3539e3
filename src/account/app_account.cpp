/*
 * Keeps the current account behind a mutex and joins it to the application. Installing builds it
 * from a store and hooks into events, tray, language and service addresses, publishes it, then
 * restores the stored session. Callers get a shared pointer, so a replaced or uninstalled account
 * lives on until they let go. Until one is installed, permitted service calls answer 401 and the
 * account view is empty.
 */
#include "account/app_account.h"

#include "account/service_calls.h"
#include "account/sign_in.h"
#include "account/tray_avatar.h"

#include "commands/web_pages.h"
#include "lib/application.h"
#include "platform/linux/libraries.h"
#include "service/service_base.h"
#include "settings/state.h"
#include "texts/texts.h"
#include "tray/links.h"

#include "base/tasks.h"

#include <mutex>

namespace kr {
namespace {

std::mutex g_mutex;
std::shared_ptr<account::Account> g_account;

} // namespace

std::shared_ptr<account::Account> app_account() {
    std::lock_guard lock(g_mutex);
    return g_account;
}

std::shared_ptr<account::Account> install_account(Application& app, std::shared_ptr<account::SecretStore> store,
                                                  std::chrono::milliseconds wait) {
    account::AccountHooks hooks;
    // The hooks hold the application by reference, so it must outlive the account.
    hooks.emit_changed = [&app](const OrderedJson& status) { app.events().emit_all("account:changed", status); };
    hooks.rebuild_tray = [&app] { app.rebuild_tray(); };
    hooks.language = [&app] {
        return app.settings() ? app.settings()->current_ui_language() : ui_language("auto");
    };
    hooks.url = [](std::string_view path) { return service::api_url(path); };
    hooks.api_base = service::read_service_base().api;
    // Looks the account up when called: the account owns its hooks, and a shared pointer to itself
    // in one would keep it alive forever.
    hooks.update_tray_avatar = [] {
        if (auto a = app_account())
            account::update_tray_avatar(*a, a->hooks().api_base);
    };
    // The key style only: not worth loading the media library for, which would hold the status icon back.
    const Capabilities caps = capabilities_now(app.platform());
    hooks.device = std::string("desktop-") + (caps.key_style == KeyStyle::Mac ? "mac" : "pc") + "/" +
                   app.context().version;
    auto made = std::make_shared<account::Account>(std::move(store), std::move(hooks));
    {
        std::lock_guard lock(g_mutex);
        g_account = made;
    }
    // Weak, so these readers don't keep an uninstalled account alive; they then give no token and
    // a null member.
    std::weak_ptr<account::Account> weak = made;
    app.session_token = [weak]() -> std::optional<std::string> {
        auto a = weak.lock();
        return a ? a->session_token() : std::nullopt;
    };
    set_member_reader([weak]() -> Json {
        auto a = weak.lock();
        return a ? a->account_snapshot().member : Json();
    });
    // Comes after publishing, so hooks can find this account, and outside the lock, which
    // app_account() takes again.
    made->restore(wait);
    return made;
}

bool wait_account_restored(std::chrono::milliseconds limit) {
    auto a = app_account();
    return a && a->wait_restored(limit);
}

void start_account_refresh() {
    auto a = app_account();
    if (!a)
        return;
    // The first round looks at the stored session: it waits for its read on a thread of its own.
    kr::tasks::detach_thread([a] {
        (void)a->wait_restored(kRestoreWait);
        account::start_account_refresh_loop(a);
    });
}

void uninstall_account() {
    std::lock_guard lock(g_mutex);
    g_account.reset();
}

service::ApiResult<Json> api_call(std::string_view method, std::string_view path, const Json& query,
                                  const Json& body) {
    // Judged before the account is looked up, so a refused path gives the same error signed in or
    // out.
    if (account::api_path_refused(path))
        return std::unexpected(account::bad_path_error());
    if (auto a = app_account())
        return account::api_call(*a, method, path, query, body);
    return std::unexpected(service::ApiError{401, native_text(ui_language("auto"), "err.signIn")});
}

AccountView account_view() {
    auto a = app_account();
    if (!a)
        return {};
    AccountView view;
    // Copied in one with_state call, so flag, member and picture belong together; signed out, a
    // leftover picture isn't handed on.
    a->with_state([&](account::AccountState& s) {
        view.signed_in = s.secret.has_value();
        if (s.secret) {
            view.member = s.secret->member;
            view.avatar = s.tray_avatar;
        }
    });
    return view;
}

} // namespace kr
