#include "selection/atspi_focus.h"

#include "platform/linux/permission_probes.h"

#include <atspi/atspi.h>
#include <dlfcn.h>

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
    std::uint32_t searched_pid = 0;     // the program last searched for a focus held from before
};

std::mutex g_start_mutex;
thread_local GMainContext* t_agent_context = nullptr; // set on the agent thread only

} // namespace
} // namespace kr

// libatspi attaches its bus (in atspi_init) and every program's direct connection (when the program answers
// with its address) to the default main context, the program's main thread, whatever atspi_set_main_context
// said; the agent thread uses the same connections, so a program's exit was handled by both threads at once.
// libatspi calls this through its PLT: this definition takes its place and keeps, for calls made on the agent
// thread, every connection on the agent's context. Other callers (the toolkit's own bridge) are left as they ask.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    static const auto next = reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    if (kr::t_agent_context && (!context || context == g_main_context_default()))
        context = kr::t_agent_context;
    if (next)
        next(connection, context);
}

namespace kr {
namespace {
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

// Agent thread: the focused element of the program `pid`, asked of the program itself. It serves when no
// focus event has come since this thread started listening (the program had the focus before).
AtspiAccessible* search_focus(std::uint32_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return nullptr;
    GError* error = nullptr;
    AtspiAccessible* found = nullptr;
    const int n = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (int i = 0; i < n && !found; ++i) {
        AtspiAccessible* program = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!program)
            continue;
        if (atspi_accessible_get_process_id(program, &error) == pid && !error) {
            if (AtspiCollection* collection = atspi_accessible_get_collection_iface(program)) {
                GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
                AtspiStateType focused = ATSPI_STATE_FOCUSED;
                g_array_append_val(states, focused);
                AtspiStateSet* set = atspi_state_set_new(states);
                AtspiMatchRule* rule = atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr,
                                                            ATSPI_Collection_MATCH_NONE, nullptr,
                                                            ATSPI_Collection_MATCH_NONE, nullptr,
                                                            ATSPI_Collection_MATCH_NONE, FALSE);
                GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                               1, TRUE, &error);
                g_clear_error(&error);
                if (matches) {
                    if (matches->len > 0)
                        found = ATSPI_ACCESSIBLE(g_object_ref(g_array_index(matches, AtspiAccessible*, 0)));
                    for (guint k = 0; k < matches->len; ++k)
                        g_object_unref(g_array_index(matches, AtspiAccessible*, k));
                    g_array_free(matches, TRUE);
                }
                g_object_unref(rule);
                g_object_unref(set);
                g_array_free(states, TRUE);
                g_object_unref(collection);
            }
        }
        g_clear_error(&error);
        g_object_unref(program);
    }
    g_object_unref(desktop);
    return found;
}

// Agent thread: the element still holds the focus and belongs to active_pid (any process when 0).
bool holds_focus(AtspiAccessible* element, std::uint32_t active_pid, std::uint32_t& pid) {
    GError* error = nullptr;
    pid = atspi_accessible_get_process_id(element, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    if (active_pid != 0 && pid != active_pid)
        return false;
    // A focus-lost event can go missing (the program ended): trust the element only while it says so.
    AtspiStateSet* states = atspi_accessible_get_state_set(element);
    const bool still = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    if (states)
        g_object_unref(states);
    return still;
}

// Agent thread: the focused element of the program in front, with its pid. The events keep it; a program
// that had the focus before they could tell (or whose events were missed) is asked once while in front.
AtspiAccessible* focused_of(Agent& agent, std::uint32_t active_pid, std::uint32_t& pid) {
    if (agent.focused && holds_focus(agent.focused, active_pid, pid))
        return agent.focused;
    if (active_pid == 0 || agent.searched_pid == active_pid)
        return nullptr;
    agent.searched_pid = active_pid;
    AtspiAccessible* found = search_focus(active_pid);
    if (!found)
        return nullptr;
    if (agent.focused)
        g_object_unref(agent.focused);
    agent.focused = found;
    return holds_focus(found, active_pid, pid) ? found : nullptr;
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

// Agent thread: a caret request that failed may only have timed out, with the program applying it late. The
// selection read again (answered after that request) tells: a Right arrow after a caret that did move would
// put it one past the selection's end. Unknown: no key.
CollapseOutcome after_failed_caret_move(AtspiText* text) {
    auto range = selection_range(text);
    if (!range)
        return CollapseOutcome::Ignored;
    return range->second > range->first ? CollapseOutcome::NeedKey : CollapseOutcome::Collapsed;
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
            outcome = moved ? CollapseOutcome::Collapsed : after_failed_caret_move(text);
        }
    }
    g_object_unref(text);
    return outcome;
}

void agent_main(Agent* agent, std::promise<bool> ready) {
    g_main_context_push_thread_default(agent->context);
    t_agent_context = agent->context; // init attaches the bus here already
    if (atspi_init() > 1) {
        ready.set_value(false);
        return;
    }
    // Where libatspi queues the events it defers.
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
