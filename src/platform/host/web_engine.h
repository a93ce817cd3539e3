#pragma once
// The seam between the program and its WebKit side. The program is not linked with WebKit (linking it costs
// about 100 ms of every start, before main runs); the engine is built into a module loaded on first need.
// The module must never bind to the program's symbols: all it needs from the rest of the program comes
// through WebEngineServices, and it keeps its own copies of the small pure helpers (lib/invoke.cpp).
// Main thread only, like the host.
#include "context/app_context.h"
#include "platform/host/web_host.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

struct WebEngineServices {
    // Read only for its plain fields (names, version); its tables are reached through the functions below.
    const AppContext* context = nullptr;
    WebHost::Dispatcher dispatch;
    std::function<void(std::function<void()>)> post_to_main;
    std::function<void(std::function<void()>)> spawn; // a worker thread of the program's own
    std::function<Result<ServedAsset>(std::string_view path)> serve_page;
    std::function<bool(std::string_view op_key, std::string_view window_label, bool local_page)> allows;
    std::function<std::string(std::string_view key)> text;
    std::function<Result<std::string>()> media_base; // fails when the media server is not there
    std::vector<std::string> languages;              // the user's, most preferred first
    std::string page_policy;                         // content-security policy of every page document
};

class WebEngine {
public:
    virtual ~WebEngine() = default;
    virtual void register_image_scheme(const std::string& scheme, SchemeHandler handler) = 0;
    virtual HostWindow* create_window(const WindowOptions& options) = 0;
    virtual HostWindow* find(std::string_view label) = 0;
    virtual std::vector<std::string> labels() const = 0;
    virtual void destroy(std::string_view label) = 0;
    virtual HostWindow* relabel(std::string_view from, const std::string& to) = 0;
    virtual void on_window_event(std::string_view label, WindowEventHandler handler) = 0;
    // The engine's one-time set-up, ahead of the first window, leaving nothing running.
    virtual void warm_up() = 0;
    virtual void keep_web_process() = 0;
    virtual void release_web_process() = 0;
    virtual bool engine_running() const = 0;
    virtual void release_spare_views() = 0;
    virtual std::size_t spare_views() const = 0;
    virtual bool page_loaded(const HostWindow& window) const = 0;
    virtual void run_page_script(HostWindow& window, const std::string& body,
                                 std::function<void(GtkWidget* view)> done) = 0;
    virtual void emit_all(std::string_view name, std::string payload_json) = 0;
    virtual void emit_to(std::string_view label, std::string_view name, std::string payload_json) = 0;
};

// The module's one export (C linkage, so the loader finds it by name). Owned by the caller.
using WebEngineCreate = WebEngine* (*)(WebEngineServices services);
inline constexpr const char* kWebEngineCreate = "kr_web_engine_create";
inline constexpr const char* kWebEngineModule = "libkr-web.so";

// Makes the engine: linked in (test programs) or from the module next to the program. Null, with the reason
// written to `why`, when the module is missing or broken.
std::unique_ptr<WebEngine> make_web_engine(WebEngineServices services, std::string& why);

// Starts loading the module on a thread of its own, so that the first window does not wait for it (the
// program calls it once the status icon is up). Nothing to do where the engine is linked in.
void preload_web_engine();

} // namespace kr
