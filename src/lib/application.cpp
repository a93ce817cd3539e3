#include "lib/application.h"

#include "lib/shell_commands.h"

#include <cstdio>

namespace kr {

Application::Application(const AppContext& context, Platform& platform)
    : m_context(context), m_platform(platform),
      m_host(std::make_unique<WebHost>(context, [this](Invoke&& inv) { return m_commands.dispatch(std::move(inv)); })) {}

Application::~Application() = default;

Result<void> Application::install_commands() {
    if (auto r = register_dispatcher_commands(*this); !r) return r;
    return {};
}

void Application::request_exit(int code) {
    // Recording lands later; until then there is nothing to finish before leaving.
    if (on_exit) on_exit(code);
}

} // namespace kr
