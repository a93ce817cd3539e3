#pragma once
// The program's account: made by the set-up hook, reached by the other features through these entry points.
#include "account/account.h"
#include "service/envelope.h"

#include <chrono>
#include <memory>

namespace kr {

class Application;
struct AccountView;

// The process's account; null before install_account.
std::shared_ptr<account::Account> app_account();

// How long start-up waits, at most, for the stored session's read from the Secret Service.
inline constexpr std::chrono::milliseconds kRestoreWait{2000};

// Makes the account on `store` (the Secret Service by default) with the program's hooks ("account:changed" to
// every window, the tray rebuilt, the UI language, api_url), sets Application::session_token and the member
// reader of open_web, then restores the stored session, waiting at most `wait` for the Secret Service.
std::shared_ptr<account::Account> install_account(Application& app, std::shared_ptr<account::SecretStore> store,
                                                  std::chrono::milliseconds wait = kRestoreWait);

// Waits at most `limit` for the stored session's read begun by install_account; true when signed in.
bool wait_account_restored(std::chrono::milliseconds limit);

// The background refresh of the installed account (the tray picture first); started once by the set-up hook,
// after the stored session's read has answered (or its time is up).
void start_account_refresh();

// Drops the process's account (tests, before their Application goes away).
void uninstall_account();

// A call of the service's programming interface with the user's session, as the pages' api_call makes it:
// {-1, "bad path"} for a refused path, 401 when signed out (both without traffic), else the envelope's data or
// the client's error. Blocks: call it on the task pool.
service::ApiResult<Json> api_call(std::string_view method, std::string_view path, const Json& query = nullptr,
                                  const Json& body = nullptr);

// The tray's account line: signed in or not, the member record, the picture.
AccountView account_view();

} // namespace kr
