/*
 * Signs the user in and out and keeps the member record and balance current, through the service
 * itself or through a centre when one is configured. Login, activation and reset share one route:
 * get a token, save the secret, put it in the account state, refresh. Requests run outside the
 * with_state callbacks, so the state can change between a request and the write that follows it. A
 * background loop repeats the refresh, passing from a pool task to a main-context timer and back.
 */
#include "account/sign_in.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "service/api_client.h"
#include "texts/texts.h"

#include <glib.h>

#include <ctime>

namespace kr::account {
namespace {

std::string lang_of(const Account& account) {
    return account.hooks().language ? account.hooks().language() : std::string("en");
}

std::string url_of(const Account& account, std::string_view path) {
    return account.hooks().url ? account.hooks().url(path) : std::string(path);
}

// A POST to the service's own path: no query, no token, the UI language.
ApiResult<Json> post_service(const Account& account, std::string_view path, Json body) {
    service::ApiRequest req;
    req.url = url_of(account, path);
    req.method = "POST";
    req.language = lang_of(account);
    req.body = std::move(body);
    return service::send_api_request(req);
}

// The centre's code request and exchange, or the service path; then the sign-in.
ApiResult<AccountStatus> sign_in_through(Account& account, const char* center_path,
                                         std::string_view service_path, Json body,
                                         const std::optional<std::string>& ref) {
    auto config = account.center_config();
    // Three outcomes: an error ends the sign-in without trying the service path, an empty value
    // means there is no centre, and a value selects the centre.
    if (!config)
        return std::unexpected(config.error());
    if (*config) {
        auto code = account.request_center_code(**config, center_path, std::move(body), std::nullopt);
        if (!code)
            return std::unexpected(code.error());
        // The referral goes with the exchange, not with the code request above, whose body holds
        // only the caller's fields.
        auto data = account.exchange_center_code(*code, ref);
        if (!data)
            return std::unexpected(data.error());
        // The centre's session is kept beside the token; account_logout needs it to end the
        // session at the centre too.
        return apply_sign_in(account, *data, code->session_token);
    }
    // An empty referral counts as none: the key is left out, not sent as "".
    if (ref && !ref->empty())
        body["ref"] = *ref;
    auto data = post_service(account, service_path, std::move(body));
    if (!data)
        return std::unexpected(data.error());
    return apply_sign_in(account, *data, std::nullopt);
}

// Milliseconds since 1970: 2 s and 500000000 ns give 2500. A clock that fails or stands before
// 1970 gives 0, the same value a fresh sign-in starts from.
std::uint64_t now_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

ApiResult<AccountStatus> apply_sign_in(Account& account, const Json& data,
                                       const std::optional<std::string>& center_session) {
    // Points into data, so nothing is copied until the token is known to be a non-empty string.
    // Data that is not an object leaves it null and ends in the error below, before the member is
    // looked up.
    const Json* token = nullptr;
    if (data.is_object())
        if (auto it = data.find("token");
            it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            token = &*it;
    if (!token) {
        // The request itself succeeded but brought no usable token, so the error is built as for
        // an HTTP 200 with a bad reply.
        const auto lang = lang_of(account);
        return std::unexpected(service::http_error(
            200, lang, [](std::string_view l, std::string_view k) { return native_text(l, k); }));
    }
    Secret secret;
    secret.token = token->get<std::string>();
    secret.center_session = center_session;
    if (auto m = data.find("member"); m != data.end())
        secret.member = *m;
    // Must stay ahead of the state change, which moves the secret away.
    account.save_secret(secret);
    account.with_state([&](AccountState& s) {
        s.secret = std::move(secret);
        // Drops the balance of an earlier session. If the refresh below fails, the new user would
        // otherwise see the old figures.
        s.quota = nullptr;
        s.refreshed_at = 0;
    });
    (void)refresh_account(account);
    account.emit_account_changed();
    return account.account_snapshot();
}

ApiResult<AccountStatus> account_login(Account& account, const std::string& email,
                                       const std::string& password) {
    return sign_in_through(account, "/v1/auth/email/login", "/auth/login",
                           Json{{"email", email}, {"password", password}}, std::nullopt);
}

// Posts to the service even when a centre is configured, and hands back the reply's data without
// touching the state.
ApiResult<Json> account_register(Account& account, const std::string& email, const std::string& password) {
    return post_service(account, "/auth/register", Json{{"email", email}, {"password", password}});
}

ApiResult<Json> account_send_code(Account& account, const std::string& email, const std::string& scene) {
    return post_service(account, "/auth/code", Json{{"email", email}, {"scene", scene}});
}

ApiResult<AccountStatus> account_activate(Account& account, const std::string& email, const std::string& code,
                                          const std::string& password,
                                          const std::optional<std::string>& ref) {
    return sign_in_through(account, "/v1/auth/email/activate", "/auth/activate",
                           Json{{"email", email}, {"code", code}, {"password", password}}, ref);
}

ApiResult<AccountStatus> account_reset(Account& account, const std::string& email, const std::string& code,
                                       const std::string& password) {
    return sign_in_through(account, "/v1/auth/password/reset", "/auth/password/reset",
                           Json{{"email", email}, {"code", code}, {"password", password}}, std::nullopt);
}

AccountStatus account_logout(Account& account) {
    std::optional<std::string> token, center_session;
    // Copies both sessions out first, so the slow requests below run outside the callback.
    account.with_state([&](AccountState& s) {
        if (s.secret) {
            token = s.secret->token;
            center_session = s.secret->center_session;
        }
    });
    if (token) {
        service::ApiRequest req;
        req.url = url_of(account, "/auth/logout");
        req.method = "POST";
        req.language = lang_of(account);
        req.token = token;
        (void)service::send_api_request(req);
    }
    if (center_session) {
        // If the configuration cannot be had, the centre's sign-out is skipped and the local one
        // still follows.
        if (auto config = account.center_config(); config && *config) {
            service::ApiRequest req;
            req.url = (*config)->issuer + "/v1/auth/logout";
            req.method = "POST";
            req.language = lang_of(account);
            req.body = Json::object();
            req.token = center_session;
            (void)service::send_api_request(req);
        }
    }
    // Outside both branches, so it runs whatever the requests returned, and also when nobody was
    // signed in.
    account.clear_session();
    return account.account_snapshot();
}

ApiResult<AccountStatus> refresh_account(Account& account) {
    if (!account.session_token())
        return account.account_snapshot();
    // A failure here returns before the state is touched, so the old member, balance and time
    // stay.
    auto me = account.send_authorised_request("GET", "/me", nullptr, std::nullopt);
    if (!me)
        return std::unexpected(me.error());
    // Not checked at once: a failed or null quota only leaves the old balance in place, while the
    // member and the time are still updated.
    auto quota = account.send_authorised_request("GET", "/ai/quota", nullptr, std::nullopt);
    std::optional<Secret> before, after;
    account.with_state([&](AccountState& s) {
        // The session may have ended while the requests ran. Then nothing is stored, and "after"
        // stays empty so nothing is saved either.
        if (!s.secret)
            return;
        before = s.secret;
        if (me->is_object())
            if (auto m = me->find("member"); m != me->end())
                s.secret->member = *m;
        after = s.secret;
        if (quota && !quota->is_null())
            s.quota = *quota;
        s.refreshed_at = now_ms();
    });
    // Both copies are set in the same callback, so a filled "after" means "before" is filled too.
    if (after && !(*after == *before))
        account.save_secret(*after);
    return account.account_snapshot();
}

ApiResult<AccountStatus> account_refresh(Account& account) {
    auto status = refresh_account(account);
    if (status)
        account.emit_account_changed();
    return status;
}

namespace {

// The weak pointer lets the account go away between rounds; the loop ends at the first round that
// cannot lock it.
struct LoopTick {
    std::weak_ptr<Account> account;
    std::chrono::seconds every;
};

void refresh_round(LoopTick tick);

gboolean on_loop_timer(gpointer data) {
    // Copied because returning G_SOURCE_REMOVE makes GLib delete the original. The round itself
    // goes to the pool, since its requests would block the main context.
    LoopTick tick = *static_cast<LoopTick*>(data);
    tasks::spawn([tick] { refresh_round(tick); });
    return G_SOURCE_REMOVE;
}

void refresh_round(LoopTick tick) {
    {
        // Held only inside this block, so the loop does not keep the account alive during the
        // wait.
        auto account = tick.account.lock();
        if (!account)
            return;
        // A failed round sends no event, but the next timer is still set.
        if (refresh_account(*account))
            account->emit_account_changed();
    }
    // The wait is a timer of the main context: no thread sits in it.
    post_to_main([tick] {
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(tick.every.count()),
                                   on_loop_timer, new LoopTick(tick),
                                   [](gpointer p) { delete static_cast<LoopTick*>(p); });
    });
}

} // namespace

void start_account_refresh_loop(const std::shared_ptr<Account>& account, std::chrono::seconds every) {
    LoopTick tick{account, every};
    tasks::spawn([tick] {
        if (auto a = tick.account.lock())
            if (a->hooks().update_tray_avatar)
                a->hooks().update_tray_avatar();
        refresh_round(tick);
    });
}

} // namespace kr::account
