#pragma once
// Signing in and out, and keeping the member record and the credit balance current. Every function sends
// requests and blocks its thread: run them on the task pool, never on the main thread.
#include "account/account.h"

#include <memory>
#include <optional>
#include <string>

namespace kr::account {

// The common end of every sign-in: the item is written before the state changes, the refresh is awaited
// (its failure ignored), then "account:changed".
ApiResult<AccountStatus> apply_sign_in(Account& account, const Json& data,
                                       const std::optional<std::string>& center_session);

ApiResult<AccountStatus> account_login(Account& account, const std::string& email,
                                       const std::string& password);
ApiResult<Json> account_register(Account& account, const std::string& email, const std::string& password);
ApiResult<Json> account_send_code(Account& account, const std::string& email, const std::string& scene);
ApiResult<AccountStatus> account_activate(Account& account, const std::string& email, const std::string& code,
                                          const std::string& password, const std::optional<std::string>& ref);
ApiResult<AccountStatus> account_reset(Account& account, const std::string& email, const std::string& code,
                                       const std::string& password);
// Never fails: the server-side sign-outs are best effort, the local one always happens.
AccountStatus account_logout(Account& account);

// "/me" then "/ai/quota" into the state; the item is written only when the Secret changed.
ApiResult<AccountStatus> refresh_account(Account& account);
// refresh_account, then "account:changed" on success only.
ApiResult<AccountStatus> account_refresh(Account& account);

// The background refresh: the tray picture once, then a refresh right away and 1800 s after each one ends,
// on a GLib timer of the main context (no thread waits). Runs while the account lives.
void start_account_refresh_loop(const std::shared_ptr<Account>& account,
                                std::chrono::seconds every = std::chrono::seconds(1800));

} // namespace kr::account
