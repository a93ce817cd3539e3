#pragma once
// The bubble's hop to the program's main thread: the thread that owns GLib's default main context. Called
// there (or while no loop runs at all) the work runs inline; from any other thread it is handed over with
// g_main_context_invoke and the caller waits for it, without a time limit (the work is short and the
// program's main thread never waits for a caller of the camera exports).
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace cvm {

inline void run_on_main(const std::function<void()>& work) {
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_acquire(ctx)) {
        try {
            work();
        } catch (...) {
            g_main_context_release(ctx);
            throw;
        }
        g_main_context_release(ctx);
        return;
    }
    struct Hop {
        std::function<void()> work;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto hop = std::make_shared<Hop>();
    hop->work = work;
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& h = **static_cast<std::shared_ptr<Hop>*>(p);
            try {
                h.work();
            } catch (...) {
            }
            std::lock_guard lock(h.m);
            h.done = true;
            h.cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Hop>(hop), [](gpointer p) { delete static_cast<std::shared_ptr<Hop>*>(p); });
    std::unique_lock lock(hop->m);
    hop->cv.wait(lock, [&] { return hop->done; });
}

} // namespace cvm
