/*
 * Makes the web engine on first need and forwards the program's window calls to it. Creating a
 * window, warming up and keeping the web process go through engine(), which may load it; lookups
 * and releases use m_engine as it stands and do nothing, or answer empty, without one. Image
 * schemes registered early are stored and handed over at the load. Events read the separate atomic
 * m_ready, because m_engine belongs to the main thread.
 */
#include "platform/host/web_host.h"

#include "base/main_thread.h"
#include "base/tasks.h"
#include "platform/host/web_engine.h"
#include "service/service_base.h"
#include "texts/texts.h"

#include <glib.h>

#include <cstdio>
#include <mutex>

namespace kr {

WebHost::WebHost(const AppContext& context, Dispatcher dispatcher)
    : m_context(context), m_dispatcher(std::move(dispatcher)) {
    // The title of windows that get none of their own, such as the file dialogs (else the program's file name).
    static std::once_flag named;
    // GLib expects the application name to be set once per process, so a later host leaves it
    // alone. An empty name does not use up the flag.
    if (!context.product_name.empty())
        std::call_once(named, [&] { g_set_application_name(context.product_name.c_str()); });
}

WebHost::~WebHost() {
    // Cleared before the engine goes, so an emit that begins after this finds null and is dropped.
    m_ready.store(nullptr, std::memory_order_release);
    m_engine.reset();
}

std::string WebHost::text(std::string_view key) const {
    if (m_text) return m_text(key);
    return native_text("en", key);
}

bool WebHost::load_engine() { return engine() != nullptr; }

WebEngine* WebHost::engine() {
    // A failed load is remembered: later calls return null at once, without another try or
    // message.
    if (m_engine || m_load_failed) return m_engine.get();
    WebEngineServices s;
    s.context = &m_context;
    // The invoke passes through by reference: on false the engine answers "command not found" from
    // the same object, so a dispatcher that refuses must leave it intact.
    s.dispatch = [this](Invoke&& invoke) { return m_dispatcher(std::move(invoke)); };
    s.post_to_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
    s.spawn = [](std::function<void()> fn) { tasks::spawn(std::move(fn)); };
    s.serve_page = [this](std::string_view path) -> Result<ServedAsset> {
        if (!m_context.assets) return fail(std::string("no pages in this build"));
        return m_context.assets->serve(path);
    };
    s.allows = [this](std::string_view op, std::string_view label, bool local) {
        // Without a permission table every operation is refused.
        return m_context.permissions && m_context.permissions->allows(op, label, local);
    };
    // The member is read at each call, so a text source set after the load still takes effect.
    s.text = [this](std::string_view key) { return text(key); };
    s.media_base = [this]() -> Result<std::string> {
        if (!m_media_base) return fail(std::string("media server not available"));
        return m_media_base();
    };
    s.languages = preferred_languages();
    if (!m_context.content_security_policy.empty())
        s.page_policy = service::page_policy(m_context.content_security_policy);
    std::string why;
    m_engine = make_web_engine(std::move(s), why);
    if (!m_engine) {
        m_load_failed = true;
        std::fprintf(stderr, "kr-desktop: windows cannot open: %s\n", why.c_str());
        return nullptr;
    }
    for (auto& [scheme, handler] : m_image_schemes) m_engine->register_image_scheme(scheme, handler);
    // Pairs with the acquire loads in the emits: a thread that sees the pointer also sees the
    // finished engine.
    m_ready.store(m_engine.get(), std::memory_order_release);
    return m_engine.get();
}

void WebHost::register_image_scheme(const std::string& scheme, SchemeHandler handler) {
    // The first handler for a scheme stays; a second registration is ignored.
    auto [it, added] = m_image_schemes.emplace(scheme, std::move(handler));
    if (added && m_engine) m_engine->register_image_scheme(it->first, it->second);
}

WindowOptions floating_window(const std::string& label, const std::string& title, int width, int height) {
    WindowOptions o;
    o.label = label;
    // The label enters the query unescaped: "panel" gives "index.html?view=panel".
    o.url = "index.html?view=" + label;
    o.title = title;
    o.width = width;
    o.height = height;
    o.resizable = false;
    o.visible = false;
    o.focused = false;
    o.decorations = false;
    o.transparent = true;
    o.centered = false;
    return o;
}

HostWindow* WebHost::create_window(const WindowOptions& options) {
    WebEngine* e = engine();
    // Also null when the label is already in use.
    return e ? e->create_window(options) : nullptr;
}

HostWindow* WebHost::find(std::string_view label) { return m_engine ? m_engine->find(label) : nullptr; }

std::vector<std::string> WebHost::labels() const { return m_engine ? m_engine->labels() : std::vector<std::string>{}; }

void WebHost::destroy(std::string_view label) {
    if (m_engine) m_engine->destroy(label);
}

HostWindow* WebHost::relabel(std::string_view from, const std::string& to) {
    return m_engine ? m_engine->relabel(from, to) : nullptr;
}

void WebHost::on_window_event(std::string_view label, WindowEventHandler handler) {
    // A handler for an unknown label is dropped, so the window must exist first.
    if (m_engine) m_engine->on_window_event(label, std::move(handler));
}

void WebHost::warm_up() {
    if (WebEngine* e = engine()) e->warm_up();
}

void WebHost::keep_web_process() {
    if (WebEngine* e = engine()) e->keep_web_process();
}

void WebHost::release_web_process() {
    if (m_engine) m_engine->release_web_process();
}

// m_engine outlives an idle shutdown of the web context, so the pointer alone does not answer
// this.
bool WebHost::engine_running() const { return m_engine && m_engine->engine_running(); }

void WebHost::release_spare_views() {
    if (m_engine) m_engine->release_spare_views();
}

std::size_t WebHost::spare_views() const { return m_engine ? m_engine->spare_views() : 0; }

bool WebHost::page_loaded(const HostWindow& window) const { return m_engine && m_engine->page_loaded(window); }

void WebHost::run_page_script(HostWindow& window, const std::string& body, std::function<void(GtkWidget*)> done) {
    if (m_engine) m_engine->run_page_script(window, body, std::move(done));
}

// Events come from any thread; the engine posts them to the main thread itself. Before it is loaded there is no
// window to reach.
void WebHost::emit_all(std::string_view name, std::string payload_json) {
    if (WebEngine* e = m_ready.load(std::memory_order_acquire)) e->emit_all(name, std::move(payload_json));
}

void WebHost::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
    // The label is looked up at delivery, not here.
    if (WebEngine* e = m_ready.load(std::memory_order_acquire)) e->emit_to(label, name, std::move(payload_json));
}

} // namespace kr
