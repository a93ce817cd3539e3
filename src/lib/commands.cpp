/*
 * Stores handlers by name and runs them: add fills the table, and dispatch calls a handler in
 * place or hands it to the task pool.
 */
#include "lib/commands.h"

#include "base/tasks.h"

namespace kr {

Result<void> CommandRegistry::add(CommandSpec spec, Handler handler) {
    std::string name(spec.name);
    if (m_entries.contains(name)) return fail("command registered twice: " + name);
    Entry e{spec, name, std::move(handler)};
    auto [it, _] = m_entries.emplace(name, std::move(e));
    // The view is moved from the caller's text to the entry's own string. This waits until after
    // emplace because moving a short string moves its characters; map nodes then stay put when the
    // table grows.
    it->second.spec.name = it->second.name;
    return {};
}

bool CommandRegistry::dispatch(Invoke&& invoke) const {
    auto it = m_entries.find(invoke.command);
    if (it == m_entries.end()) return false;
    const Entry& e = it->second;
    if (e.spec.kind == CommandKind::Sync) {
        e.handler(std::move(invoke));
    } else {
        // The task holds its own copy of the handler, and the shared pointer keeps the lambda
        // copyable even if Invoke is not.
        tasks::spawn([handler = e.handler, inv = std::make_shared<Invoke>(std::move(invoke))]() mutable {
            handler(std::move(*inv));
        });
    }
    return true;
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
    auto it = m_entries.find(std::string(name));
    return it == m_entries.end() ? nullptr : &it->second.spec;
}

// The order is unspecified, and the names are views into this table, so the list must not outlive
// it.
std::vector<CommandSpec> CommandRegistry::registered() const {
    std::vector<CommandSpec> out;
    for (const auto& [_, e] : m_entries) out.push_back(e.spec);
    return out;
}


bool invoke_handler(const CommandRegistry& registry, Invoke&& invoke) {
    // dispatch() moves from the invoke only when it handles it; otherwise the caller still owns it.
    return registry.dispatch(std::move(invoke));
}

} // namespace kr
