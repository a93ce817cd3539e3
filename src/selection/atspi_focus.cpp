#include "selection/atspi_focus.h"

#include "base/tasks.h"
#include "platform/linux/permission_probes.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace kr {
namespace {

// An answer waits for at most this long: a question makes up to four calls of 250 ms each.
constexpr auto kAnswerWait = std::chrono::milliseconds(1200);
constexpr int kRegisterTimeoutMs = 3000;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";

// An accessible element: the bus name of its program and its object path there.
struct Ref {
    std::string bus;
    std::string path;
    bool operator==(const Ref&) const = default;
};

// The agent talks to the accessibility bus over a connection of its own, never through libatspi: the
// toolkit's bridge in this process uses libatspi's one shared bus connection to answer for our windows on
// the main thread, and taking that connection to another thread would answer for them there.
struct Agent {
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    std::optional<Ref> focused;     // agent thread only
    std::uint32_t searched_pid = 0; // the program last searched for a focus held from before
    std::map<std::string, std::uint32_t> pids; // by unique bus name, which the bus never hands out twice
};

std::mutex g_start_mutex;
Agent* g_agent = nullptr; // set once, never destroyed (the thread runs for the life of the process)

struct Reply {
    GVariant* value = nullptr;
    bool timed_out = false;
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (value)
            g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
};

// Agent thread: one call, bounded by the AT-SPI time-out. `args` is consumed.
void call(Agent& agent, const Ref& ref, const char* iface, const char* method, GVariant* args, const char* type,
          Reply& out, int timeout_ms = kAtspiTimeoutMs) {
    GError* error = nullptr;
    out.value = g_dbus_connection_call_sync(agent.bus, ref.bus.c_str(), ref.path.c_str(), iface, method, args,
                                            G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                            nullptr, &error);
    if (error) {
        out.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_error_free(error);
    }
}

void on_state_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                      GVariant* parameters, gpointer user) {
    auto* agent = static_cast<Agent*>(user);
    // (s state, i detail1, i detail2, v, then properties or the program's reference, by bridge version)
    if (!sender || !path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiv*)")))
        return;
    const gchar* state = nullptr;
    gint detail1 = 0;
    g_variant_get_child(parameters, 0, "&s", &state);
    g_variant_get_child(parameters, 1, "i", &detail1);
    if (!state || std::string_view(state) != "focused")
        return;
    Ref source{sender, path};
    if (detail1)
        agent->focused = std::move(source);
    else if (agent->focused == source)
        agent->focused.reset();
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

// Agent thread: the process behind a bus name, from the bus itself.
std::optional<std::uint32_t> pid_of(Agent& agent, const std::string& bus_name) {
    if (auto known = agent.pids.find(bus_name); known != agent.pids.end())
        return known->second;
    Reply r;
    call(agent, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
         "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)", r);
    if (!r)
        return std::nullopt;
    std::uint32_t pid = 0;
    g_variant_get(r.value, "(u)", &pid);
    if (bus_name.starts_with(':'))
        agent.pids[bus_name] = pid;
    return pid;
}

std::vector<Ref> refs_of(GVariant* reply) {
    std::vector<Ref> out;
    GVariantIter* it = nullptr;
    const gchar *name = nullptr, *path = nullptr;
    g_variant_get(reply, "(a(so))", &it);
    while (g_variant_iter_next(it, "(&s&o)", &name, &path))
        out.push_back({name, path});
    g_variant_iter_free(it);
    return out;
}

// Agent thread: the focused element of the program `pid`, asked of the program itself. It serves when no
// focus event has come since this thread started listening (the program had the focus before). `asked` tells
// whether the program could be asked: one that has not yet registered with the desktop cannot.
std::optional<Ref> search_focus(Agent& agent, std::uint32_t pid, bool& asked) {
    asked = false;
    Reply programs;
    call(agent, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, kAccessible, "GetChildren", nullptr,
         "(a(so))", programs);
    if (!programs)
        return std::nullopt;
    for (const Ref& program : refs_of(programs.value)) {
        if (pid_of(agent, program.bus) != pid)
            continue;
        asked = true;
        // Elements whose states include "focused", whatever their attributes, roles and interfaces.
        GVariantBuilder states;
        g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
        g_variant_builder_add(&states, "i", gint32(1u << ATSPI_STATE_FOCUSED));
        g_variant_builder_add(&states, "i", gint32(0));
        GVariantBuilder roles;
        g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
        for (int i = 0; i < 4; ++i)
            g_variant_builder_add(&roles, "i", gint32(0));
        GVariant* rule = g_variant_new("(aii@a{ss}iaii@asib)", &states, gint32(ATSPI_Collection_MATCH_ALL),
                                       g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
                                       gint32(ATSPI_Collection_MATCH_NONE), &roles,
                                       gint32(ATSPI_Collection_MATCH_NONE), g_variant_new_strv(nullptr, 0),
                                       gint32(ATSPI_Collection_MATCH_NONE), FALSE);
        Reply matches;
        call(agent, program, "org.a11y.atspi.Collection", "GetMatches",
             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), 1, TRUE),
             "(a(so))", matches);
        if (!matches)
            continue;
        auto found = refs_of(matches.value);
        if (!found.empty())
            return found.front();
    }
    return std::nullopt;
}

// Agent thread: the element belongs to active_pid (any process when 0). The focus events keep it current;
// an element of a program that has ended answers nothing, which the questions below count as no focus.
bool holds_focus(Agent& agent, const Ref& element, std::uint32_t active_pid, std::uint32_t& pid) {
    auto owner = pid_of(agent, element.bus);
    if (!owner)
        return false;
    pid = *owner;
    return active_pid == 0 || pid == active_pid;
}

// Agent thread: the focused element of the program in front, with its pid. The events keep it; a program
// that had the focus before they could tell (or whose events were missed) is asked once while in front.
std::optional<Ref> focused_of(Agent& agent, std::uint32_t active_pid, std::uint32_t& pid) {
    if (agent.focused && holds_focus(agent, *agent.focused, active_pid, pid))
        return agent.focused;
    if (active_pid == 0 || agent.searched_pid == active_pid)
        return std::nullopt;
    bool asked = false;
    auto found = search_focus(agent, active_pid, asked);
    if (asked)
        agent.searched_pid = active_pid; // a program just started is asked again once it has registered
    if (!found)
        return std::nullopt;
    agent.focused = found;
    return holds_focus(agent, *found, active_pid, pid) ? found : std::nullopt;
}

std::optional<AtspiRole> role_of(Agent& agent, const Ref& element) {
    Reply r;
    call(agent, element, kAccessible, "GetRole", nullptr, "(u)", r);
    if (!r)
        return std::nullopt;
    guint32 role = 0;
    g_variant_get(r.value, "(u)", &role);
    return static_cast<AtspiRole>(role);
}

// Agent thread: the first selection's range, ordered; (0, 0) when there is none; none when the element has
// no text or does not answer.
std::optional<std::pair<int, int>> selection_range(Agent& agent, const Ref& element) {
    Reply count;
    call(agent, element, kText, "GetNSelections", nullptr, "(i)", count);
    if (!count)
        return std::nullopt;
    gint32 n = 0;
    g_variant_get(count.value, "(i)", &n);
    if (n < 1)
        return std::pair{0, 0};
    Reply range;
    call(agent, element, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", range);
    if (!range)
        return std::nullopt;
    std::pair<int, int> out;
    g_variant_get(range.value, "(ii)", &out.first, &out.second);
    if (out.first > out.second)
        std::swap(out.first, out.second);
    return out;
}

AtspiFocus read_focus(Agent& agent, std::uint32_t active_pid) {
    AtspiFocus out;
    std::uint32_t pid = 0;
    auto element = focused_of(agent, active_pid, pid);
    if (!element)
        return out;
    const auto role = role_of(agent, *element);
    if (!role)
        return out; // gone, or no answer in time
    out.focused = true;
    out.pid = pid;
    if (*role == ATSPI_ROLE_PASSWORD_TEXT) {
        out.secure = true;
        return out;
    }
    if (auto range = selection_range(agent, *element); range && range->second > range->first) {
        Reply text;
        call(agent, *element, kText, "GetText", g_variant_new("(ii)", range->first, range->second), "(s)", text);
        if (text) {
            const gchar* s = nullptr;
            g_variant_get(text.value, "(&s)", &s);
            out.selection = std::string(s ? s : "");
        }
    }
    return out;
}

// Agent thread: a caret request that failed may only have timed out, with the program applying it late. The
// selection read again (answered after that request) tells: a Right arrow after a caret that did move would
// put it one past the selection's end. Unknown: no key.
CollapseOutcome after_failed_caret_move(Agent& agent, const Ref& element) {
    auto range = selection_range(agent, element);
    if (!range)
        return CollapseOutcome::Ignored;
    return range->second > range->first ? CollapseOutcome::NeedKey : CollapseOutcome::Collapsed;
}

CollapseOutcome collapse(Agent& agent, std::uint32_t active_pid) {
    std::uint32_t pid = 0;
    auto element = focused_of(agent, active_pid, pid);
    if (!element)
        return CollapseOutcome::NoFocus;
    const auto role = role_of(agent, *element);
    if (!role)
        return CollapseOutcome::Ignored;
    if (*role != ATSPI_ROLE_TEXT && *role != ATSPI_ROLE_ENTRY && *role != ATSPI_ROLE_COMBO_BOX &&
        *role != ATSPI_ROLE_PARAGRAPH)
        return CollapseOutcome::Ignored;
    auto range = selection_range(agent, *element);
    if (!range)
        return CollapseOutcome::NeedKey; // no text to set a caret in, or no answer
    if (range->second - range->first < 1)
        return CollapseOutcome::Ignored;
    Reply moved;
    call(agent, *element, kText, "SetCaretOffset", g_variant_new("(i)", range->second), "(b)", moved);
    gboolean ok = FALSE;
    if (moved)
        g_variant_get(moved.value, "(b)", &ok);
    return ok ? CollapseOutcome::Collapsed : after_failed_caret_move(agent, *element);
}

GDBusConnection* connect_bus() {
    const std::string address = accessibility_bus_address();
    if (address.empty())
        return nullptr;
    GError* error = nullptr;
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    g_clear_error(&error);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE); // the bus going away must not end the program
    return bus;
}

// The hand-over of a starting agent: its starter may give up waiting, and the agent then ends itself.
struct Start {
    std::mutex mutex;
    std::promise<bool> ready;
    bool abandoned = false;
};

void end_agent(Agent* agent) {
    if (agent->bus) {
        g_dbus_connection_close_sync(agent->bus, nullptr, nullptr);
        g_object_unref(agent->bus);
    }
    g_main_context_pop_thread_default(agent->context);
    g_main_context_unref(agent->context);
    delete agent;
}

void agent_main(Agent* agent, std::shared_ptr<Start> start) {
    // Signals subscribed here are delivered on this thread's context.
    g_main_context_push_thread_default(agent->context);
    agent->bus = connect_bus();
    if (!agent->bus) {
        start->ready.set_value(false);
        end_agent(agent);
        return;
    }
    g_dbus_connection_signal_subscribe(agent->bus, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr,
                                       "focused", G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed, agent, nullptr);
    // Programs send their focus events only once the registry knows someone listens.
    Reply registered;
    call(*agent, {"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"}, "org.a11y.atspi.Registry",
         "RegisterEvent", g_variant_new("(s@ass)", "object:state-changed:focused", g_variant_new_strv(nullptr, 0), ""),
         "()", registered, kRegisterTimeoutMs);
    const bool ok = bool(registered);
    {
        std::lock_guard lock(start->mutex);
        if (!start->abandoned)
            start->ready.set_value(ok);
        if (!ok || start->abandoned) {
            end_agent(agent);
            return;
        }
    }
    GMainLoop* loop = g_main_loop_new(agent->context, FALSE);
    g_main_loop_run(loop); // for the life of the process: no wake-ups without events
}

} // namespace

bool atspi_start() {
    std::lock_guard lock(g_start_mutex);
    if (g_agent)
        return true;
    if (!accessibility_bus_reachable())
        return false;
    auto* agent = new Agent;
    agent->context = g_main_context_new();
    auto start = std::make_shared<Start>();
    auto started = start->ready.get_future();
    kr::tasks::detach_thread([agent, start] { agent_main(agent, start); });
    if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::lock_guard hand_over(start->mutex);
        if (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            start->abandoned = true; // it ends itself; the next call tries again
            return false;
        }
    }
    if (!started.get())
        return false; // the agent has ended itself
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
