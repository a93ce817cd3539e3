// The session in a real Secret Service (gnome-keyring started by the test session), and without one.
#include "account/account.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace kr::account {
namespace {

namespace fs = std::filesystem;

// Only whether the variable is set counts, so even an empty value turns the keyring tests on.
bool keyring_expected() { return std::getenv("KR_TEST_KEYRING") != nullptr; }

// An item of this test process alone: tests running side by side never see each other's session.
std::shared_ptr<SecretStore> own_store() {
    // Each call builds a separate store, yet within one process the process id gives the same
    // "account" attribute, so a second store finds what the first one saved. The limit is 30
    // seconds instead of the default 5, which leaves a slow keyring more time.
    return keyring_store(std::chrono::seconds(30), "test-" + std::to_string(::getpid()));
}

TEST(Keyring, SavedSessionIsRestoredByANewAccountAndClearedOnSignOut) {
    if (!keyring_expected())
        GTEST_SKIP() << "no gnome-keyring in this session (run through scripts/test-session.sh)";
    auto store = own_store();
    // Process ids are reused, so an item left by an earlier run could carry the same name.
    // Removing when there is no item also counts as success.
    ASSERT_TRUE(store->remove());
    Secret secret{"tok-keyring", std::string("cs-1"), Json{{"id", 42}, {"email", "k@example.com"}}};
    {
        auto account = std::make_shared<Account>(store, AccountHooks{});
        account->with_state([&](AccountState& s) { s.secret = secret; });
        account->save_secret(secret);
    }
    // Reading through the store and not through an account checks the exact text of the item.
    auto loaded = store->load();
    // There are two layers to check: a false result is an error of the store, and an empty
    // optional inside a good result means no item. The message tells the two apart.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no item" : loaded.error());
    EXPECT_EQ(**loaded, secret_json(secret));
    // A restart: a fresh store and account read the item back.
    auto restarted = std::make_shared<Account>(own_store(), AccountHooks{});
    EXPECT_TRUE(restarted->restore(std::chrono::seconds(30)));
    EXPECT_EQ(restarted->session_token(), "tok-keyring");
    EXPECT_EQ(restarted->account_snapshot().member, secret.member);
    restarted->clear_session();
    // The reading itself must succeed, and only then does an empty optional prove that the item is
    // gone; an error would prove nothing.
    auto after = store->load();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
}

TEST(Keyring, UnreadableItemOrEmptyTokenStartsSignedOut) {
    if (!keyring_expected())
        GTEST_SKIP() << "no gnome-keyring in this session";
    auto store = own_store();
    // parse_secret turns both texts down for different reasons: the first is not JSON, the second
    // is a well-formed record whose token is empty.
    for (const char* text : {"{not json", R"({"token":"","centerSession":null,"member":null})"}) {
        ASSERT_TRUE(store->save(text));
        auto account = std::make_shared<Account>(store, AccountHooks{});
        EXPECT_FALSE(account->restore(std::chrono::seconds(30))) << text;
        EXPECT_FALSE(account->session_token()) << text;
    }
    // The item would otherwise stay in the keyring after the test process ends.
    ASSERT_TRUE(store->remove());
}

bool folder_holds(const fs::path& root, const std::string& needle) {
    std::error_code ec;
    if (!fs::exists(root, ec))
        return false;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file(ec))
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Run with a session bus address that leads nowhere (its own ctest entry).
TEST(NoSecretService, SessionLivesInMemoryOnlyAndNeverInAFile) {
    if (!std::getenv("KR_TEST_NO_KEYRING"))
        GTEST_SKIP() << "runs as its own test with no Secret Service";
    auto store = keyring_store();
    auto account = std::make_shared<Account>(store, AccountHooks{});
    EXPECT_FALSE(account->restore(std::chrono::seconds(30)));
    const std::string token = "tok-never-on-disk-5f1c";
    Secret secret{token, std::nullopt, Json{{"id", 1}}};
    account->with_state([&](AccountState& s) { s.secret = secret; });
    account->save_secret(secret);
    EXPECT_EQ(account->session_token(), token);
    // An error is expected here, not a good result without an item, because load() tells an
    // unreachable service from an empty one.
    EXPECT_FALSE(store->load().has_value());
    // Variables that are not set are skipped. The token is an unusual string, so a match in these
    // folders would hardly be chance.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"})
        if (const char* dir = std::getenv(var))
            EXPECT_FALSE(folder_holds(dir, token)) << var;
}

} // namespace
} // namespace kr::account
