/*
 * Keeps one signed-in session in memory and in a SecretStore, and sends requests that carry its
 * token. A request refused with code 401 goes through renew, which gets a code from the sign-in
 * centre, exchanges it at the service for a new token and saves that before the request is sent a
 * second time. One mutex guards the state and another lets one renewal run at a time; the renewal
 * mutex is taken first. At start-up a worker thread reads the stored session, and a shared slot
 * settles whether a waiting caller or the worker applies the answer.
 */
#include "account/account.h"

#include "base/tasks.h"
#include "service/api_client.h"
#include "texts/texts.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

namespace kr::account {
namespace {

// A refusal this soon after a renewal attempt ends the session instead of renewing again, so a
// token that keeps being refused cannot cause an endless run of renewals.
constexpr auto kRenewQuiet = std::chrono::seconds(60);

std::string b64url(const unsigned char* data, std::size_t size) {
    // The libsodium length counts the closing NUL: 32 bytes need 44 here, and the resize below
    // cuts the string back to 43 characters.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

} // namespace

std::string make_verifier() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom can be interrupted or return fewer bytes than asked for, so the loop continues
    // from `got` until all 32 are filled.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort(); // no random source: a guessable verifier would be worse than stopping
        got += static_cast<std::size_t>(n);
    }
    return b64url(bytes, sizeof bytes);
}

// Hashes the verifier as text, its 43 base64url characters, not the 32 bytes they stand for; the
// receiver sees only the text and must reach the same digest.
std::string s256(const std::string& verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return b64url(digest, sizeof digest);
}

OrderedJson account_state_json(const AccountStatus& s) {
    OrderedJson j;
    j["signedIn"] = s.signed_in;
    // A plain dump throws on invalid UTF-8. With `replace`, bad bytes become the replacement
    // character, so odd text from the service cannot stop the event from being sent.
    j["member"] = OrderedJson::parse(s.member.dump(-1, ' ', false, Json::error_handler_t::replace));
    j["quota"] = OrderedJson::parse(s.quota.dump(-1, ' ', false, Json::error_handler_t::replace));
    j["refreshedAt"] = s.refreshed_at;
    return j;
}

Account::Account(std::shared_ptr<SecretStore> store, AccountHooks hooks)
    : m_store(std::move(store)), m_hooks(std::move(hooks)) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and several accounts can be made in one process.
    if (sodium_init() < 0)
        std::abort();
}

std::string Account::language() const { return m_hooks.language ? m_hooks.language() : std::string("en"); }

ApiError Account::text_error(std::int64_t code, std::string_view key) const {
    return ApiError{code, native_text(language(), key)};
}

// Returns a copy, so the caller can use the token in a request without holding the state lock.
std::optional<std::string> Account::session_token() const {
    std::lock_guard lock(m_state_mutex);
    if (!m_state.secret)
        return std::nullopt;
    return m_state.secret->token;
}

// All fields are read under one lock, so they belong to the same moment. When signed out, the
// defaults are returned whatever else the state still holds.
AccountStatus Account::account_snapshot() const {
    std::lock_guard lock(m_state_mutex);
    if (!m_state.secret)
        return {};
    return AccountStatus{true, m_state.secret->member, m_state.quota, m_state.refreshed_at};
}

// The result is dropped on purpose of flow: when the store fails, the session goes on in memory.
void Account::save_secret(const Secret& secret) {
    if (m_store)
        (void)m_store->save(secret_json(secret));
}

// The stored item is removed before the state lock is taken, and the event is sent after it is
// released. The cached centre configuration stays, as it does not depend on who is signed in.
void Account::clear_session() {
    if (m_store)
        (void)m_store->remove();
    {
        std::lock_guard lock(m_state_mutex);
        m_state.secret.reset();
        m_state.quota = nullptr;
        m_state.refreshed_at = 0;
        m_state.tray_avatar.reset();
        m_state.tray_avatar_key.clear();
    }
    emit_account_changed();
}

// Must be called without the state lock: account_snapshot takes that non-recursive mutex. The
// event carries the state at the time of sending, not at the time of the change that led to it.
void Account::emit_account_changed() {
    if (m_hooks.emit_changed)
        m_hooks.emit_changed(account_state_json(account_snapshot()));
    if (m_hooks.rebuild_tray)
        m_hooks.rebuild_tray();
    if (m_hooks.update_tray_avatar)
        tasks::spawn(m_hooks.update_tray_avatar);
}

struct Account::RestoreSlot {
    std::mutex mutex;
    std::condition_variable done;
    bool arrived = false;
    int waiting = 0; // waiters in wait_restored: an answer that comes while one waits is theirs to apply
    std::optional<Secret> secret;
};

bool Account::restore(std::chrono::milliseconds wait) {
    begin_restore();
    return wait_restored(wait);
}

// Only the first call starts a read; later calls find m_restore set and return. The worker holds
// the slot and the store by shared pointer but the account only weakly, so a slow read does not
// keep the account alive.
void Account::begin_restore() {
    if (m_restore)
        return;
    auto slot = std::make_shared<RestoreSlot>();
    m_restore = slot;
    std::weak_ptr<Account> self = weak_from_this();
    kr::tasks::detach_thread([slot, self, store = m_store] {
        std::optional<Secret> secret;
        if (store)
            if (auto text = store->load(); text && *text)
                secret = parse_secret(**text);
        bool late = false;
        {
            std::lock_guard lock(slot->mutex);
            slot->arrived = true;
            slot->secret = secret;
            // Decided under the slot mutex, together with `arrived`: either a waiter is counted
            // and takes the answer, or none is and the worker applies it below.
            late = slot->waiting == 0;
            slot->done.notify_all();
        }
        if (!late || !secret)
            return;
        auto account = self.lock();
        if (!account)
            return;
        // The check and the assignment share one lock, so a sign-in finished during the read is
        // not overwritten by the older stored session.
        bool applied = account->with_state([&](AccountState& s) {
            if (s.secret)
                return false;
            s.secret = std::move(secret);
            return true;
        });
        if (applied)
            account->emit_account_changed();
    });
}

bool Account::wait_restored(std::chrono::milliseconds limit) {
    const auto slot = m_restore;
    if (!slot)
        return session_token().has_value();
    std::unique_lock lock(slot->mutex);
    if (!slot->arrived) {
        ++slot->waiting;
        const bool came = slot->done.wait_for(lock, limit, [&] { return slot->arrived; });
        // Still under the slot mutex. After a timeout the count drops before the worker can look
        // at it, so an answer that comes later counts as late and is applied with an event.
        --slot->waiting;
        if (!came)
            return false;
        // Taken here, in time: applied by this waiter without "account:changed", as nothing has shown the
        // signed-out state yet.
        if (slot->secret)
            with_state([&](AccountState& s) {
                if (!s.secret)
                    s.secret = std::move(slot->secret);
            });
    }
    return session_token().has_value();
}

// Sends a single request with the token it is given. It neither reads nor changes the session, so
// the caller decides what a refusal means.
ApiResult<Json> Account::attempt(const std::string& method, const std::string& path, const Json& query,
                                 const std::optional<Json>& body, const std::string& token) {
    service::ApiRequest req;
    req.url = m_hooks.url ? m_hooks.url(path) : path;
    req.method = method;
    req.language = language();
    req.query = query;
    req.body = body;
    req.token = token;
    return service::send_api_request(req);
}

// Sends at most two requests: one with the current token and, after a 401, one with the token that
// renew left behind. Other errors are returned as they are and leave the session alone.
ApiResult<Json> Account::send_authorised_request(const std::string& method, const std::string& path,
                                                 const Json& query, const std::optional<Json>& body) {
    auto token = session_token();
    if (!token)
        return std::unexpected(text_error(401, "err.signIn"));
    auto first = attempt(method, path, query, body, *token);
    if (first || first.error().code != 401)
        return first;
    if (auto renewed = renew(*token); !renewed)
        return std::unexpected(renewed.error());
    // Read again because the token has changed, and because a sign-out may have come in between;
    // then there is nothing to retry with.
    auto again = session_token();
    if (!again)
        return std::unexpected(text_error(401, "err.expired"));
    auto second = attempt(method, path, query, body, *again);
    if (!second && second.error().code == 401) {
        clear_session();
        return std::unexpected(text_error(401, "err.expired"));
    }
    return second;
}

// Returns Retry when the caller should send again with the current token. Apart from a network
// failure, an unsuccessful renewal signs out. `failed_token` is the token the service refused,
// which tells a stale refusal from a new one.
std::expected<Account::Renewal, ApiError> Account::renew(const std::string& failed_token) {
    std::lock_guard renewal(m_renewal_mutex);
    std::string token;
    std::optional<std::string> center_session;
    std::optional<std::int64_t> id;
    bool recent = false;
    {
        std::lock_guard lock(m_state_mutex);
        if (!m_state.secret)
            return std::unexpected(text_error(401, "err.expired"));
        token = m_state.secret->token;
        center_session = m_state.secret->center_session;
        id = member_id(m_state.secret->member);
        recent = m_state.renew_attempt_at && std::chrono::steady_clock::now() - *m_state.renew_attempt_at < kRenewQuiet;
    }
    // Two threads refused with T1 both arrive here: the first changes it to T2, the second then
    // sees T2 and just retries. This must precede the `recent` test, since the first thread has
    // just set renew_attempt_at and the second would end the new session.
    if (token != failed_token)
        return Renewal::Retry;
    auto end_session = [this] {
        clear_session();
        return std::unexpected(text_error(401, "err.expired"));
    };
    if (!center_session || recent)
        return end_session();
    with_state([](AccountState& s) { s.renew_attempt_at = std::chrono::steady_clock::now(); });

    // A network failure keeps the session and lets the next refusal try again at once.
    auto failed = [&](const ApiError& e) -> std::expected<Renewal, ApiError> {
        if (e.code == service::kNetworkCode) {
            with_state([](AccountState& s) { s.renew_attempt_at.reset(); });
            return std::unexpected(e);
        }
        return end_session();
    };
    auto config = center_config();
    if (!config)
        return failed(config.error());
    if (!*config)
        return end_session();
    auto code = request_center_code(**config, "/v1/auth/session/code", Json::object(), center_session);
    if (!code)
        return failed(code.error());
    auto data = exchange_center_code(*code, std::nullopt);
    if (!data)
        return failed(data.error());

    const Json* new_member = nullptr;
    if (data->is_object())
        if (auto m = data->find("member"); m != data->end())
            new_member = &*m;
    // With stored id 7, a reply with id 8 or with no member ends the session. A reply without a
    // member passes only if the stored member has no id either.
    if ((new_member ? member_id(*new_member) : std::nullopt) != id)
        return end_session();
    const Json* new_token = nullptr;
    if (data->is_object())
        if (auto t = data->find("token"); t != data->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
            new_token = &*t;
    if (!new_token)
        return end_session();

    std::optional<Secret> copy;
    // If a sign-out happened during the requests, the secret stays empty, nothing is saved, and
    // the caller finds no token to retry with.
    with_state([&](AccountState& s) {
        if (!s.secret)
            return;
        s.secret->token = new_token->get<std::string>();
        s.secret->center_session = code->session_token;
        if (new_member)
            s.secret->member = *new_member;
        copy = s.secret;
    });
    if (copy)
        save_secret(*copy);
    return Renewal::Retry;
}

ApiResult<std::optional<CenterConfig>> Account::center_config() {
    // Only a usable configuration is cached. A failure, or a reply that is disabled or incomplete,
    // is asked for again on the next call.
    if (auto cached = with_state([](AccountState& s) { return s.center_config; }))
        return cached;
    service::ApiRequest req;
    req.url = m_hooks.url ? m_hooks.url("/auth/center/config") : std::string();
    req.language = language();
    auto data = service::send_api_request(req);
    if (!data)
        return std::unexpected(data.error());
    auto text = [&](const char* key) -> const std::string* {
        if (!data->is_object())
            return nullptr;
        auto it = data->find(key);
        if (it == data->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return nullptr;
        return &it->get_ref<const std::string&>();
    };
    const std::string* issuer = text("issuer");
    const std::string* client = text("clientId");
    bool enabled = false;
    if (data->is_object())
        if (auto it = data->find("enabled"); it != data->end() && it->is_boolean())
            enabled = it->get<bool>();
    if (!issuer || !client || !enabled)
        return std::optional<CenterConfig>{};
    CenterConfig config{*issuer, *client};
    // Paths are appended with their own leading slash, so "host//" becomes "host" and not a
    // doubled separator.
    while (config.issuer.ends_with('/'))
        config.issuer.pop_back();
    with_state([&](AccountState& s) { s.center_config = config; });
    return std::optional<CenterConfig>{config};
}

// The centre gets only the challenge; the verifier stays in the result for exchange_center_code,
// which sends it to the service with the code.
ApiResult<CenterCode> Account::request_center_code(const CenterConfig& config, const std::string& path, Json body,
                                                   const std::optional<std::string>& center_session) {
    CenterCode out;
    out.verifier = make_verifier();
    if (!body.is_object())
        body = Json::object();
    body["clientId"] = config.client_id;
    body["device"] = m_hooks.device;
    body["codeChallenge"] = s256(out.verifier);
    body["codeChallengeMethod"] = "S256";
    service::ApiRequest req;
    req.url = config.issuer + path;
    req.method = "POST";
    req.language = language();
    req.body = std::move(body);
    req.token = center_session;
    auto data = service::send_api_request(req);
    if (!data)
        return std::unexpected(data.error());
    auto code = data->is_object() ? data->find("code") : data->end();
    if (!data->is_object() || code == data->end() || !code->is_string() || code->get_ref<const std::string&>().empty())
        return std::unexpected(service::http_error(200, req.language, [](std::string_view l, std::string_view k) {
            return native_text(l, k);
        }));
    out.code = code->get<std::string>();
    // When the centre sends no new session token, the one used for this request is kept, so that a
    // later renewal still has one.
    if (auto s = data->find("sessionToken"); s != data->end() && s->is_string())
        out.session_token = s->get<std::string>();
    else
        out.session_token = center_session;
    return out;
}

// Carries no session token: the code and its verifier stand for the sign-in. An empty `ref` is
// left out of the body.
ApiResult<Json> Account::exchange_center_code(const CenterCode& code, const std::optional<std::string>& ref) {
    Json body{{"code", code.code}, {"codeVerifier", code.verifier}};
    if (ref && !ref->empty())
        body["ref"] = *ref;
    service::ApiRequest req;
    req.url = m_hooks.url ? m_hooks.url("/auth/center/exchange") : std::string();
    req.method = "POST";
    req.language = language();
    req.body = std::move(body);
    return service::send_api_request(req);
}

} // namespace kr::account
