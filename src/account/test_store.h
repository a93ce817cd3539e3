#pragma once
// Test double of the Secret Service item: a text in memory, or a store that cannot be reached.
#include "account/secret_store.h"

#include <mutex>

namespace kr::account {

class MemoryStore final : public SecretStore {
public:
    Result<std::optional<std::string>> load() override {
        std::lock_guard l(m);
        if (unreachable) return fail(std::string("unreachable"));
        return item;
    }
    Result<void> save(const std::string& text) override {
        std::lock_guard l(m);
        if (unreachable) return fail(std::string("unreachable"));
        item = text;
        ++saves;
        return {};
    }
    Result<void> remove() override {
        std::lock_guard l(m);
        if (unreachable) return fail(std::string("unreachable"));
        item.reset();
        return {};
    }
    std::optional<std::string> current() {
        std::lock_guard l(m);
        return item;
    }
    std::mutex m;
    std::optional<std::string> item;
    bool unreachable = false;
    int saves = 0;
};

} // namespace kr::account
