#pragma once
// The window host: GTK windows each holding one WebKit web view, all views sharing one web process; the
// pages' command bridge (script messages for JSON commands, POSTs to the kr-ipc scheme for raw bodies);
// core → page events; the app, snip and kr-ipc URI schemes. Main thread only, except emit_* which post.
// The WebKit side is platform/host/webkit_host.h, reached only through the WebEngine interface.
#include "context/app_context.h"
#include "lib/events.h"
#include "lib/invoke.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kr {

struct WindowOptions {
    std::string label;
    std::string url; // "index.html?view=..." relative to the page scheme
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool transparent = false;
    bool centered = true;
    std::optional<Point> position; // logical, top-left
    bool file_drop = true;
    // Media with sound may start without a user gesture (WebKit lets only silent media start by default).
    bool autoplay = false;
    // An override-redirect window (the capture overlays): the window manager never sees it.
    bool override_redirect = false;
    // A hidden window its feature makes again when it is next needed (a panel, a kept page): it goes with the
    // web engine once no window has been shown for a while. Other windows keep the engine running.
    bool release_when_idle = false;
};

// A fixed-size window for the view named like its label that starts hidden, without frame or background, and
// is not focused when shown: the panels, cards and bars that float over other programs.
WindowOptions floating_window(const std::string& label, const std::string& title, int width, int height);

// Hidden: the window was shown and is hidden now (a window kept for its next open).
enum class WindowEvent : std::uint8_t { CloseRequested, Destroyed, FocusIn, FocusOut, Hidden };
using WindowEventHandler = std::function<void(WindowEvent)>;

class HostWindow {
public:
    [[nodiscard]] const std::string& label() const { return m_label; }
    [[nodiscard]] GtkWindow* gtk_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
    [[nodiscard]] bool listens(const std::string& event) const { return m_listened.contains(event); }
    // The number of the document now loaded: a message from an earlier document carries an older one.
    [[nodiscard]] std::uint64_t load_generation() const { return m_generation; }

private:
    friend class WebKitHost;
    std::string m_label;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::set<std::string> m_listened;
    std::vector<WindowEventHandler> m_handlers;
    std::uint64_t m_generation = 0;
};

// A custom scheme's answer: bytes with a content type, or an HTTP-style error status.
struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<std::uint8_t> bytes;
    // Bytes a state keeps shared: served as they are, without a copy (takes the place of `bytes`).
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    std::string error; // for status >= 400
};
using SchemeHandler = std::function<SchemeResponse(const std::string& path, const std::string& window_label)>;

class WebEngine;

// The front every part of the program holds. The engine behind it (GTK windows with WebKit views) lives in a
// module loaded on first need (platform/host/web_engine.h), so the program starts and shows its status icon
// without linking WebKit. Until then there are no windows: finding one gives nothing, events go nowhere.
class WebHost final : public Events {
public:
    using Dispatcher = std::function<bool(Invoke&&)>;

    WebHost(const AppContext& context, Dispatcher dispatcher);
    ~WebHost() override;
    WebHost(const WebHost&) = delete;

    // Registers a scheme serving images to the pages (the "snip" scheme). Before the first window only. The
    // handler gets the request path as it came (its own rules normalise it); every answer carries
    // "Cache-Control: no-store" and the page origin as the allowed origin.
    void register_image_scheme(const std::string& scheme, SchemeHandler handler);

    // Loads the engine first when it is not loaded yet; nothing when it cannot be loaded.
    HostWindow* create_window(const WindowOptions& options);
    HostWindow* find(std::string_view label);
    std::vector<std::string> labels() const;
    void destroy(std::string_view label);
    // Gives a window another label (what its page sends and what events reach it follow); nothing when `from`
    // is missing or `to` is taken.
    HostWindow* relabel(std::string_view from, const std::string& to);
    void on_window_event(std::string_view label, WindowEventHandler handler);
    // Keeps the shared web process running while no window is open (a blank view that is never shown), so the
    // next window does not wait for a new process to start. Idempotent; main thread.
    void keep_web_process();
    // Lets that view go; the process ends with the last window. Main thread.
    void release_web_process();
    // Does the web engine's one-time set-up in this process (100-250 ms on the main thread the first time a
    // context is made), and leaves no engine and no process running, so the first window does not wait for it.
    // Nothing when this host made an engine before. Main thread.
    void warm_up();
    // True while the web engine (its context, web and network processes) exists. Main thread.
    [[nodiscard]] bool engine_running() const;
    // Destroys the kept views of closed windows (the web process ends with the last view). Main thread.
    void release_spare_views();
    [[nodiscard]] std::size_t spare_views() const;

    // True once the window's page has loaded a document.
    [[nodiscard]] bool page_loaded(const HostWindow& window) const;
    // Runs the body of an async JavaScript function in the window's page; `done` gets the page's view once it
    // has answered (or failed). Main thread.
    void run_page_script(HostWindow& window, const std::string& body, std::function<void(GtkWidget* view)> done);

    // Loads the engine module now (main thread), so that the first window does not wait for it. False when
    // it cannot be loaded: the program runs without windows.
    bool load_engine();

    void emit_all(std::string_view name, std::string payload_json) override;
    void emit_to(std::string_view label, std::string_view name, std::string payload_json) override;
    using Events::emit_all;
    using Events::emit_to;

    // The URL a page is loaded from: "app://localhost/" + relative.
    static std::string page_url(const std::string& relative) { return "app://localhost/" + relative; }
    static constexpr const char* kPageOrigin = "app://localhost";

    const AppContext& context() const { return m_context; }

    // Where the pages' media URLs start (the host operation "media|base"); unset answers an error.
    void set_media_base(std::function<Result<std::string>()> base) { m_media_base = std::move(base); }

    // The text of a catalogue key ("dialog.ok") in the UI language, for what the host draws itself.
    using TextSource = std::function<std::string(std::string_view key)>;
    void set_text_source(TextSource source) { m_text = std::move(source); }
    [[nodiscard]] std::string text(std::string_view key) const;

private:
    WebEngine* engine(); // loads it first; null when it cannot be loaded

    const AppContext& m_context;
    Dispatcher m_dispatcher;
    TextSource m_text;
    std::function<Result<std::string>()> m_media_base;
    std::map<std::string, SchemeHandler> m_image_schemes;
    std::unique_ptr<WebEngine> m_engine;
    std::atomic<WebEngine*> m_ready{nullptr}; // the engine, for the threads that emit events
    bool m_load_failed = false;
};

// True when the page URI belongs to the program's own page scheme.
inline bool is_local_page(std::string_view uri) {
    return uri.starts_with("app://localhost/") || uri == "app://localhost";
}

} // namespace kr
