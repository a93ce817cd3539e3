#pragma once
// Where the session is kept between runs. The Secret Service item (libsecret) is the only store: without a
// reachable service the session lives in memory only; it is never written to a file.
#include "base/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kr::account {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The item's text; none when there is no item. An error when the store cannot be reached or answer in time.
    virtual Result<std::optional<std::string>> load() = 0;
    virtual Result<void> save(const std::string& text) = 0;
    virtual Result<void> remove() = 0;
};

inline constexpr const char* kSecretSchema = "net.velmor.corvanetools";
inline constexpr const char* kSecretAccount = "account";

// The Secret Service item (schema and "service" attribute net.velmor.corvanetools, "account" attribute
// "account"). Calls run one at a time on a worker thread of their own; a caller waits at most `limit` (an
// unlock prompt could hold a call for ever) and then gets an error while the call finishes unseen.
// `account` is the "account" attribute; tests pass their own so that parallel runs never share an item.
std::shared_ptr<SecretStore> keyring_store(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                           std::string account = kSecretAccount);

} // namespace kr::account
