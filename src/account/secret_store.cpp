/*
 * Keeps one text item in the Secret Service through libsecret's blocking calls. Each store owns a
 * queue and a detached worker thread; load, save and remove wrap their call as a job, and run()
 * queues it and waits for the answer up to the store's limit. The queue and the answer's slot are
 * shared by pointer, so a job that hangs can outlast both its caller and the store. The first
 * failure or timeout in the process is reported on stderr.
 */
#include "account/secret_store.h"
#include "base/tasks.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kr::account {
namespace {

const SecretSchema* schema() {
    // Static because callers get a pointer to it; the null name ends the attribute list.
    static const SecretSchema s = {
        kSecretSchema,
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Said once per process: the session then lives in memory only.
void note_unreachable(const std::string& why) {
    // The atomic exchange lets just one thread see false, even when several stores fail at once.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "account: no Secret Service (%s); the session is kept in memory only\n", why.c_str());
}

// Takes ownership of the error and frees it. Null is allowed, since a save can fail without
// setting an error.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// One worker thread runs the jobs in order; it outlives the store when a job hangs.
struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
};

class KeyringStore final : public SecretStore {
public:
    KeyringStore(std::chrono::milliseconds limit, std::string account)
        : m_limit(limit), m_account(std::move(account)), m_queue(std::make_shared<Queue>()) {
        // The D-Bus types are registered here, before the thread: the keyring's first lookup and the tray's
        // first bus call, on two threads at once, deadlock inside GLib's type registration.
        g_type_ensure(G_TYPE_DBUS_CONNECTION);
        g_type_ensure(G_TYPE_DBUS_PROXY);
        g_type_ensure(G_TYPE_DBUS_OBJECT_MANAGER_CLIENT);
        // The thread captures the queue and not the store, so it never touches a destroyed object.
        kr::tasks::detach_thread([q = m_queue] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(q->mutex);
                    q->wake.wait(lock, [&] { return !q->jobs.empty(); });
                    // The job is moved out and the lock dropped before it runs; otherwise a
                    // hanging call would block run() and the destructor on the mutex.
                    job = std::move(q->jobs.front());
                    q->jobs.pop_front();
                }
                // An empty function is the sign to stop.
                if (!job)
                    return;
                job();
            }
        });
    }
    ~KeyringStore() override {
        std::lock_guard lock(m_queue->mutex);
        // Jobs queued earlier still run before the stop sign is reached, and nothing here waits
        // for the thread.
        m_queue->jobs.push_back(nullptr);
        m_queue->wake.notify_one();
    }

    Result<std::optional<std::string>> load() override {
        return run<std::optional<std::string>>([account = m_account]() -> Result<std::optional<std::string>> {
            GError* error = nullptr;
            gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "service", kSecretSchema, "account",
                                                      account.c_str(), nullptr);
            if (error)
                return fail(take_error(error));
            // Null without an error means there is no such item, which is a success with an empty
            // optional.
            if (!text)
                return std::optional<std::string>{};
            std::string out(text);
            secret_password_free(text);
            return std::optional<std::string>{std::move(out)};
        });
    }

    Result<void> save(const std::string& text) override {
        return run<void>([text, account = m_account]() -> Result<void> {
            GError* error = nullptr;
            gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Corvane Capture account",
                                                     text.c_str(), nullptr, &error, "service", kSecretSchema,
                                                     "account", account.c_str(), nullptr);
            if (error || !ok)
                return fail(take_error(error));
            return {};
        });
    }

    Result<void> remove() override {
        return run<void>([account = m_account]() -> Result<void> {
            GError* error = nullptr;
            // The return value is not used, because it is also false when nothing matched; only an
            // error makes the removal fail.
            secret_password_clear_sync(schema(), nullptr, &error, "service", kSecretSchema, "account", account.c_str(),
                                       nullptr);
            if (error)
                return fail(take_error(error));
            return {};
        });
    }

private:
    template <class T> Result<T> run(std::function<Result<T>()> call) {
        struct Slot {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Result<T>> result;
        };
        // Shared with the job, which may write its answer after the caller has given up.
        auto slot = std::make_shared<Slot>();
        {
            std::lock_guard lock(m_queue->mutex);
            m_queue->jobs.push_back([slot, call = std::move(call)] {
                Result<T> r = call();
                std::lock_guard l(slot->mutex);
                slot->result = std::move(r);
                slot->done.notify_all();
            });
            m_queue->wake.notify_one();
        }
        std::unique_lock lock(slot->mutex);
        // The limit also covers the time spent behind earlier jobs. With 5 seconds, a call queued
        // one second after one that hangs for 7 gives up at second 6, yet its job still runs at
        // second 7, so a save reported as failed may take effect later. The predicate catches an
        // answer that came before the wait began.
        if (!slot->done.wait_for(lock, m_limit, [&] { return slot->result.has_value(); })) {
            note_unreachable("no answer in time");
            return fail(std::string("the Secret Service did not answer in time"));
        }
        if (!*slot->result)
            note_unreachable(slot->result->error());
        return std::move(*slot->result);
    }

    std::chrono::milliseconds m_limit;
    std::string m_account;
    std::shared_ptr<Queue> m_queue;
};

} // namespace

std::shared_ptr<SecretStore> keyring_store(std::chrono::milliseconds limit, std::string account) {
    return std::make_shared<KeyringStore>(limit, std::move(account));
}

} // namespace kr::account
