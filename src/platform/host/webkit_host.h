#pragma once
// The engine behind the window host: GTK windows each holding one WebKit web view, all views sharing one web
// process. Built into the WebKit module (and linked straight into test programs). Main thread only, except
// emit_* which post.
#include "platform/host/web_engine.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kr {

class WebKitHost final : public WebEngine {
public:
    explicit WebKitHost(WebEngineServices services);
    ~WebKitHost() override;
    WebKitHost(const WebKitHost&) = delete;

    void register_image_scheme(const std::string& scheme, SchemeHandler handler) override;
    HostWindow* create_window(const WindowOptions& options) override;
    HostWindow* find(std::string_view label) override;
    std::vector<std::string> labels() const override;
    void destroy(std::string_view label) override;
    HostWindow* relabel(std::string_view from, const std::string& to) override;
    void on_window_event(std::string_view label, WindowEventHandler handler) override;
    void warm_up() override;
    void keep_web_process() override;
    void release_web_process() override;
    [[nodiscard]] bool engine_running() const override { return m_web_context != nullptr; }
    void release_spare_views() override;
    [[nodiscard]] std::size_t spare_views() const override { return m_spare_views.size(); }
    [[nodiscard]] bool page_loaded(const HostWindow& window) const override;
    void run_page_script(HostWindow& window, const std::string& body,
                         std::function<void(GtkWidget* view)> done) override;
    void emit_all(std::string_view name, std::string payload_json) override;
    void emit_to(std::string_view label, std::string_view name, std::string payload_json) override;

    [[nodiscard]] std::string text(std::string_view key) const { return m_services.text(key); }
    [[nodiscard]] const AppContext& context() const { return *m_services.context; }
    // The program's way onto the main thread, for replies that may come after the host is gone.
    [[nodiscard]] std::function<void(std::function<void()>)> poster() const { return m_services.post_to_main; }

    // Internal entry points of the GTK/WebKit callbacks.
    void handle_script_message(HostWindow& window, const std::string& message_json,
                               std::function<void(bool, std::string)> reply);
    void handle_ipc_request(WebKitURISchemeRequest* request);
    void handle_page_request(WebKitURISchemeRequest* request);
    void handle_image_request(const std::string& scheme, WebKitURISchemeRequest* request);
    void forget(HostWindow* window);
    void retire_view(HostWindow& window);
    void start_load(HostWindow& window);
    void fire(HostWindow& window, WindowEvent event);
    // A window was made, shown, hidden or destroyed: the idle clock starts again while none is shown.
    void note_window_change();

    // How long the engine stays without any window shown (KR_ENGINE_IDLE_MS shortens it for tests).
    static unsigned engine_idle_ms();

private:
    // Ends the engine when no window is shown and every window left may be made again. Main thread.
    void end_engine_if_idle();
    void handle_host_op(HostWindow& window, const std::string& op, const Json& args, Responder responder);
    void deliver(HostWindow& window, std::string_view name, const std::string& payload_json);

    WebEngineServices m_services;
    WebKitWebContext* m_web_context = nullptr;
    WebKitSettings* m_settings = nullptr;
    std::map<std::string, std::unique_ptr<HostWindow>, std::less<>> m_windows;
    WebKitWebView* m_keeper = nullptr; // see keep_web_process
    // Views of closed windows, blank and unparented, that the next windows take instead of making new ones:
    // WebKitGTK keeps about 1 KB of every view it makes for good (its key-binding text view and handlers).
    std::vector<WebKitWebView*> m_spare_views;
    unsigned m_spare_timer = 0;  // lets the spare views go once no window has been open for a while
    unsigned m_idle_timer = 0;   // ends the engine once no window has been shown for a while
    bool m_closing = false;      // the host is going: closed windows' views are not kept
    bool m_warmed = false;       // see warm_up
    std::uint64_t m_loads = 0;   // load numbers are never reused, also across windows sharing a view
    std::map<std::string, SchemeHandler> m_image_schemes;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // expires with the host
};

} // namespace kr
