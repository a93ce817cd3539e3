#pragma once
// The one sign-in session of the application: AccountState behind its lock, the Secret Service item, the
// snapshot the pages and the tray see, local sign-out, requests that need the session (with the renewal of an
// expired session through the sign-in centre), and the centre client itself.
//
// Every network call blocks its thread: call them on the task pool (kr::tasks), never on the main thread.
// Locks: the renewal lock is always taken before the state lock; neither is held across a request, a
// Secret Service call or an event.
#include "account/secret.h"
#include "account/secret_store.h"
#include "base/json.h"
#include "platform/platform.h"
#include "service/envelope.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr::account {

using service::ApiError;
using service::ApiResult;

struct CenterConfig {
    std::string issuer; // without trailing "/"
    std::string client_id;
    bool operator==(const CenterConfig&) const = default;
};

struct CenterCode {
    std::string code;
    std::string verifier;
    std::optional<std::string> session_token;
};

struct AccountState {
    std::optional<Secret> secret; // none: signed out
    std::optional<CenterConfig> center_config;
    std::optional<RgbaImage> tray_avatar;
    std::string tray_avatar_key; // what tray_avatar was made from
    std::optional<std::chrono::steady_clock::time_point> renew_attempt_at;
    Json quota = nullptr;
    std::uint64_t refreshed_at = 0;
};

struct AccountStatus {
    bool signed_in = false;
    Json member = nullptr;
    Json quota = nullptr;
    std::uint64_t refreshed_at = 0;
};

// {"signedIn","member","quota","refreshedAt"} in that order.
OrderedJson account_state_json(const AccountStatus& status);

// What the account needs of the rest of the program; tests install their own.
struct AccountHooks {
    std::function<void(const OrderedJson& status)> emit_changed; // "account:changed" to all windows
    std::function<void()> rebuild_tray;
    std::function<void()> update_tray_avatar; // started in the background, not awaited
    std::function<std::string()> language;    // the current UI language
    std::function<std::string(std::string_view path)> url; // api_url
    std::string api_base;                                   // for relative avatar addresses
    std::string device = "desktop-pc/0.1.18";
};

// 43 characters of base64url from 32 random bytes, and its S256 challenge.
std::string make_verifier();
std::string s256(const std::string& verifier);

class Account : public std::enable_shared_from_this<Account> {
public:
    // Made with std::make_shared: start-up hands a reference to its worker.
    Account(std::shared_ptr<SecretStore> store, AccountHooks hooks);

    std::optional<std::string> session_token() const;
    AccountStatus account_snapshot() const;
    // Reads or changes the state under the state lock (for the sign-in and refresh commands).
    template <class F> auto with_state(F&& f) {
        std::lock_guard lock(m_state_mutex);
        return f(m_state);
    }

    void save_secret(const Secret& secret);
    void clear_session();
    void emit_account_changed();

    // Start-up: reads the item on a worker and waits at most `wait` for it. A Secret with a token signs in;
    // an answer that comes later is applied then, with "account:changed", unless a session exists by then.
    // True when signed in on return.
    bool restore(std::chrono::milliseconds wait);
    // The same in two steps, so the status icon need not wait for the Secret Service: begin_restore starts the
    // read and returns at once (an answer nobody waits for is applied as a late one, above); wait_restored
    // waits at most `limit` for the read begun (none begun: returns at once). True when signed in on return.
    void begin_restore();
    bool wait_restored(std::chrono::milliseconds limit);

    ApiResult<Json> send_authorised_request(const std::string& method, const std::string& path, const Json& query,
                                            const std::optional<Json>& body);

    // The sign-in centre.
    ApiResult<std::optional<CenterConfig>> center_config();
    ApiResult<CenterCode> request_center_code(const CenterConfig& config, const std::string& path, Json body,
                                              const std::optional<std::string>& center_session);
    ApiResult<Json> exchange_center_code(const CenterCode& code, const std::optional<std::string>& ref);

    const AccountHooks& hooks() const { return m_hooks; }

private:
    enum class Renewal { Retry };
    std::expected<Renewal, ApiError> renew(const std::string& failed_token);
    ApiResult<Json> attempt(const std::string& method, const std::string& path, const Json& query,
                            const std::optional<Json>& body, const std::string& token);
    ApiError text_error(std::int64_t code, std::string_view key) const;
    std::string language() const;

    std::shared_ptr<SecretStore> m_store;
    struct RestoreSlot;
    std::shared_ptr<RestoreSlot> m_restore; // the read begun at start-up; set once, before any waiter
    AccountHooks m_hooks;
    mutable std::mutex m_state_mutex;
    AccountState m_state;
    std::mutex m_renewal_mutex;
};

} // namespace kr::account
