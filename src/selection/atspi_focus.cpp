#include "selection/atspi_focus.h"

#include "platform/linux/permission_probes.h"

#include <atspi/atspi.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace kr {
namespace {

// An answer waits for at most this long: a question makes up to four calls of 250 ms each.
constexpr auto kAnswerWait = std::chrono::milliseconds(1200);

struct Agent {
    GMainContext* context = nullptr;
    AtspiAccessible* focused = nullptr; // agent thread only
};

std::mutex g_start_mutex;
Agent* g_agent = nullptr; // set once, never destroyed (the thread runs for the life of the process)

void on_focus(AtspiEvent* event, void* user) {
    auto* agent = static_cast<Agent*>(user);
    if (!event->source)
        return;
    if (event->detail1) {
        if (agent->focused)
            g_object_unref(agent->focused);
        agent->focused = ATSPI_ACCESSIBLE(g_object_ref(event->source));
    } else if (agent->focused == event->source) {
        g_object_unref(agent->focused);
        agent->focused = nullptr;
    }
}

template <class R> std::optional<R> ask(std::function<R(Agent&)> fn) {
    Agent* agent = nullptr;
    {
        std::lock_guard lock(g_start_mutex);
        agent = g_agent;
    }
    if (!agent)
        return std::nullopt;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto* job = new std::function<void()>([promise, fn = std::move(fn), agent] { promise->set_value(fn(*agent)); });
    g_main_context_invoke_full(
        agent->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    if (future.wait_for(kAnswerWait) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// Agent thread: the focused element when it belongs to active_pid (any process when 0), with its pid.
AtspiAccessible* focused_of(Agent& agent, std::uint32_t active_pid, std::uint32_t& pid) {
    if (!agent.focused)
        return nullptr;
    GError* error = nullptr;
    pid = atspi_accessible_get_process_id(agent.focused, &error);
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    if (active_pid != 0 && pid != active_pid)
        return nullptr;
    // A focus-lost event can go missing (the program ended): trust the element only while it says so.
    AtspiStateSet* states = atspi_accessible_get_state_set(agent.focused);
    const bool still = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    if (states)
        g_object_unref(states);
    return still ? agent.focused : nullptr;
}

std::optional<std::pair<int, int>> selection_range(AtspiText* text) {
    GError* error = nullptr;
    const int n = atspi_text_get_n_selections(text, &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (n < 1)
        return std::pair{0, 0};
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    if (error || !range) {
        if (error)
            g_error_free(error);
        return std::nullopt;
    }
    std::pair out{range->start_offset, range->end_offset};
    g_free(range);
    if (out.first > out.second)
        std::swap(out.first, out.second);
    return out;
}

AtspiFocus read_focus(Agent& agent, std::uint32_t active_pid) {
    AtspiFocus out;
    std::uint32_t pid = 0;
    AtspiAccessible* element = focused_of(agent, active_pid, pid);
    if (!element)
        return out;
    out.focused = true;
    out.pid = pid;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    g_clear_error(&error);
    if (gchar* name = atspi_accessible_get_role_name(element, &error)) {
        out.role = name;
        g_free(name);
    }
    g_clear_error(&error);
    if (role == ATSPI_ROLE_PASSWORD_TEXT) {
        out.secure = true;
        return out;
    }
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text)
        return out;
    if (auto range = selection_range(text); range && range->second > range->first) {
        if (gchar* s = atspi_text_get_text(text, range->first, range->second, &error)) {
            out.selection = std::string(s);
            g_free(s);
        }
        g_clear_error(&error);
    }
    g_object_unref(text);
    return out;
}

CollapseOutcome collapse(Agent& agent, std::uint32_t active_pid) {
    std::uint32_t pid = 0;
    AtspiAccessible* element = focused_of(agent, active_pid, pid);
    if (!element)
        return CollapseOutcome::NoFocus;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    if (error) {
        g_error_free(error);
        return CollapseOutcome::Ignored;
    }
    if (role != ATSPI_ROLE_TEXT && role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_COMBO_BOX &&
        role != ATSPI_ROLE_PARAGRAPH)
        return CollapseOutcome::Ignored;
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text)
        return CollapseOutcome::NeedKey;
    CollapseOutcome outcome = CollapseOutcome::NeedKey;
    if (auto range = selection_range(text)) {
        if (range->second - range->first < 1) {
            outcome = CollapseOutcome::Ignored;
        } else {
            const gboolean moved = atspi_text_set_caret_offset(text, range->second, &error);
            g_clear_error(&error);
            if (moved)
                outcome = CollapseOutcome::Collapsed;
        }
    }
    g_object_unref(text);
    return outcome;
}

void agent_main(Agent* agent, std::promise<bool> ready) {
    g_main_context_push_thread_default(agent->context);
    if (atspi_init() > 1) {
        ready.set_value(false);
        return;
    }
    // After init: the bus connection then moves to this thread's context, off the program's main loop.
    atspi_set_main_context(agent->context);
    atspi_set_timeout(kAtspiTimeoutMs, kAtspiTimeoutMs);
    AtspiEventListener* listener = atspi_event_listener_new(on_focus, agent, nullptr);
    GError* error = nullptr;
    const bool ok = atspi_event_listener_register(listener, "object:state-changed:focused", &error);
    g_clear_error(&error);
    ready.set_value(ok);
    if (!ok)
        return;
    GMainLoop* loop = g_main_loop_new(agent->context, FALSE);
    g_main_loop_run(loop); // for the life of the process: no wake-ups without events
}

} // namespace

bool atspi_start() {
    std::lock_guard lock(g_start_mutex);
    if (g_agent)
        return true;
    static bool failed_once = false;
    if (failed_once || !accessibility_bus_reachable())
        return false;
    auto* agent = new Agent;
    agent->context = g_main_context_new();
    std::promise<bool> ready;
    auto started = ready.get_future();
    std::thread([agent, ready = std::move(ready)]() mutable { agent_main(agent, std::move(ready)); }).detach();
    if (started.wait_for(std::chrono::seconds(3)) != std::future_status::ready || !started.get()) {
        failed_once = true; // libatspi initialises once per process
        return false;
    }
    g_agent = agent;
    return true;
}

std::optional<AtspiFocus> atspi_focus(std::uint32_t active_pid) {
    if (!atspi_start())
        return std::nullopt;
    return ask<AtspiFocus>([active_pid](Agent& a) { return read_focus(a, active_pid); });
}

CollapseOutcome atspi_collapse(std::uint32_t active_pid) {
    if (!atspi_start())
        return CollapseOutcome::NoFocus;
    auto r = ask<CollapseOutcome>([active_pid](Agent& a) { return collapse(a, active_pid); });
    return r ? *r : CollapseOutcome::NoFocus;
}

} // namespace kr
