#include "base/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace kr {
namespace {
std::atomic<std::thread::id> g_main_id{};

gboolean run_posted(gpointer data) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}
} // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // Not g_main_context_invoke: it runs the step on the calling thread when nobody owns the context yet.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace kr
