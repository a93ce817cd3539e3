#include "platform/host/webkit_host.h"

#include "base/trace.h"
#include "platform/host/file_drop.h"
#include "platform/host/message_size.h"
#include "lib/commands.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace kr {
namespace {

constexpr const char* kHandlerName = "kr";
constexpr const char* kIpcScheme = "kr-ipc";
constexpr std::size_t kMaxRawBody = std::size_t{512} << 20;
// A command message carries settings, texts and small records; anything this large is a broken page.
constexpr std::size_t kMaxCommandMessage = std::size_t{32} << 20;
constexpr const char* kLoadHeader = "x-load";
// Closed windows' views kept for reuse: one serves a window opened and closed over and over, a second a panel
// beside it.
constexpr std::size_t kSpareViews = 2;
// Without any window for this long the kept views go, and with them the web process.
constexpr guint kSpareIdleSeconds = 60;
// Without any window shown for this long the engine ends; the next window starts it again (about a second).
constexpr unsigned kEngineIdleMs = 60'000;

WebKitHost* g_host = nullptr; // the URI scheme callbacks of a web context have no per-registration data we can free

std::string envelope(bool ok, const std::string& json_text) {
    return std::string(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + json_text + "}";
}

GBytes* to_gbytes(const std::vector<std::uint8_t>& bytes) { return g_bytes_new(bytes.data(), bytes.size()); }

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& type, GBytes* body,
                    const char* allow_origin) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (allow_origin) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, GET");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                    "x-action, x-box, x-stamp, x-load, content-type");
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::string label_of_view(WebKitWebView* view) {
    if (!view) return {};
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "kr-label"));
    return label ? label : "";
}

bool is_external_scheme(const char* uri) {
    for (const char* s : {"http:", "https:", "mailto:", "tel:"})
        if (g_str_has_prefix(uri, s)) return true;
    return false;
}

void open_externally(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::fprintf(stderr, "open %s failed: %s\n", uri, error ? error->message : "unknown");
        g_clear_error(&error);
    }
}

// --- GTK / WebKit callbacks -------------------------------------------------------------------------------

// Runs at the start of every document: it stamps each command message and each raw-body request with the
// number of the load that made the document, so the core can refuse what a replaced document still sends.
std::string load_stamp_script(std::uint64_t generation) {
    const std::string n = std::to_string(generation);
    return "(() => {"
           "const load = " + n + ";"
           "Object.defineProperty(window, '__KR_LOAD__', {value: load});"
           "const handlers = window.webkit && window.webkit.messageHandlers;"
           "const kr = handlers && handlers." + std::string(kHandlerName) + ";"
           "if (kr) {"
           "  const proto = Object.getPrototypeOf(kr);"
           "  const post = proto.postMessage;"
           "  proto.postMessage = function (m) {"
           "    return post.call(this, m && typeof m === 'object' && !Array.isArray(m) ? {load, ...m} : m);"
           "  };"
           "}"
           "const fetch = window.fetch;"
           "window.fetch = function (input, init) {"
           "  const url = typeof input === 'string' ? input : String(input && input.url || input);"
           "  if (url.startsWith('" + std::string(kIpcScheme) + ":')) {"
           "    const headers = new Headers(init && init.headers || {});"
           "    if (!headers.has('" + std::string(kLoadHeader) + "')) headers.set('" + std::string(kLoadHeader) +
           "', String(load));"
           "    init = {...init, headers};"
           "  }"
           "  return fetch.call(this, input, init);"
           "};"
           "})();";
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    // Refused before the conversion, which would take the main thread for as long as the message is large.
    if (message_over(message, kMaxCommandMessage)) {
        const std::string env = envelope(false, "\"refused: the command message is too large\"");
        JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), env.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        return TRUE;
    }
    char* text = jsc_value_to_json(message, 0);
    std::string json = text ? text : "null";
    g_free(text);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    g_host->handle_script_message(*window, std::move(json), [js, reply, post = g_host->poster()](bool ok,
                                                                                              std::string value) {
        // Replies go back on the main thread; WebKit objects are not thread-safe.
        post([js, reply, ok, value = std::move(value)] {
            // The envelope goes as JSON text: WebKit's own conversion of a reply object does not keep the order of
            // its members, and replies such as platform_info and the settings record are ordered.
            std::string env = envelope(ok, value);
            JSCValue* v = jsc_value_new_string(js, env.c_str());
            if (v) {
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(reply, "unreadable reply");
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_local_page(uri) || g_strcmp0(uri, "about:blank") == 0)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing but our own pages ever loads in a view; a link the user follows opens in the default browser.
    if (is_external_scheme(uri) && webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    std::fprintf(stderr, "web process of window %s ended (%s); reloading\n", window->label().c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory or request");
    webkit_web_view_reload(view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    std::fprintf(stderr, "window %s cannot load %s: %s\n", static_cast<HostWindow*>(data)->label().c_str(), uri,
                 error ? error->message : "unknown");
    return FALSE;
}

// alert, confirm and prompt of a page: a native modal dialog on the page's own window, titled like it (WebKit's
// own sheet would show the page address). The page waits until the dialog is answered or goes away.
struct PageDialog {
    WebKitScriptDialog* script = nullptr;
    GtkWidget* entry = nullptr;
};

void on_page_dialog_response(GtkDialog* box, gint response, gpointer data) {
    auto* d = static_cast<PageDialog*>(data);
    const bool ok = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(d->script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(d->script, ok);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Without a text set the page receives null, as for Cancel.
        if (ok && d->entry) webkit_script_dialog_prompt_set_text(d->script, gtk_entry_get_text(GTK_ENTRY(d->entry)));
        break;
    default:
        break;
    }
    gtk_widget_destroy(GTK_WIDGET(box));
}

// Also reached when the page's window goes away with the dialog open: the page is released unanswered.
void on_page_dialog_destroy(GtkWidget*, gpointer data) {
    auto* d = static_cast<PageDialog*>(data);
    webkit_script_dialog_close(d->script);
    webkit_script_dialog_unref(d->script);
    delete d;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    const char* message = webkit_script_dialog_get_message(script);
    GtkWidget* box = gtk_message_dialog_new(window->gtk_window(),
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                            "%s", message ? message : "");
    const char* title = gtk_window_get_title(window->gtk_window());
    gtk_window_set_title(GTK_WINDOW(box), title ? title : "");
    if (question) gtk_dialog_add_button(GTK_DIALOG(box), g_host->text("dialog.cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), g_host->text("dialog.ok").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    auto* d = new PageDialog{webkit_script_dialog_ref(script), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        d->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(d->entry), webkit_script_dialog_prompt_get_default_text(script));
        gtk_entry_set_activates_default(GTK_ENTRY(d->entry), TRUE);
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), d->entry, FALSE,
                         FALSE, 0);
    }
    g_signal_connect(box, "response", G_CALLBACK(on_page_dialog_response), d);
    g_signal_connect(box, "destroy", G_CALLBACK(on_page_dialog_destroy), d);
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
}

void trace_load(WebKitLoadEvent e, const HostWindow& window) {
    static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
    trace_stamp(("load " + std::string(kNames[e & 3]) + " @" + window.label()).c_str());
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    g_host->fire(*static_cast<HostWindow*>(data), WindowEvent::CloseRequested);
    return FALSE; // let GTK destroy it
}

void on_destroy(GtkWidget* widget, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    g_host->fire(*window, WindowEvent::Destroyed);
    // The view and its content manager may outlive this record: none of their signals may reach it again.
    if (WebKitWebView* view = window->web_view()) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), window);
        g_signal_handlers_disconnect_by_data(view, window);
        g_host->retire_view(*window);
    }
    g_signal_handlers_disconnect_by_data(widget, window);
    g_host->forget(window);
}

void on_map_change(GtkWidget* widget, gpointer data) {
    if (!gtk_widget_get_visible(widget)) g_host->fire(*static_cast<HostWindow*>(data), WindowEvent::Hidden);
    g_host->note_window_change();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    g_host->fire(*static_cast<HostWindow*>(data), WindowEvent::FocusIn);
    return FALSE;
}

void page_scheme_cb(WebKitURISchemeRequest* request, gpointer) { g_host->handle_page_request(request); }
void ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer) { g_host->handle_ipc_request(request); }
void image_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
    g_host->handle_image_request(static_cast<const char*>(data), request);
}

void add_image_scheme(WebKitWebContext* context, const std::string& scheme) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The context outlives every host (tests make one after another): its data must not point into this one.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), image_scheme_cb,
                                           const_cast<char*>(g_intern_string(scheme.c_str())), nullptr);
}

// The engine is made with the first view, not with the host: making it costs tens of milliseconds (hundreds
// on a busy machine), and the status icon must not wait for it at start.
void ensure_engine(WebKitWebContext*& context, WebKitSettings*& settings,
                   const std::map<std::string, SchemeHandler>& image_schemes, const std::vector<std::string>& languages) {
    if (context) return;
    context = webkit_web_context_new();
    // Pages come from memory and never navigate back: no page cache, the smallest memory caches.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The pages resolve "auto" from the view's languages: give them the list the core resolves, not what
    // WebKit makes of the C library's locale (which may lack the language, or read LANG before LC_MESSAGES).
    {
        std::vector<const gchar*> list;
        for (const auto& l : languages) list.push_back(l.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, list.data());
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"app", kIpcScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "app", page_scheme_cb, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, kIpcScheme, ipc_scheme_cb, nullptr, nullptr);

    settings = webkit_settings_new();
    // Software rendering: about 200 MB for six views instead of about 480 MB, and no GPU needed.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Synthetic wheel events must scroll at once for the scrolling capture.
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Pages log the detail of a failure to the console, where the program's own log picks it up.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // No page draws with WebGL.
    webkit_settings_set_enable_webgl(settings, FALSE);
    for (const auto& [scheme, _] : image_schemes) add_image_scheme(context, scheme);
}

} // namespace

WebKitHost::WebKitHost(WebEngineServices services) : m_services(std::move(services)) { g_host = this; }

WebKitHost::~WebKitHost() {
    // Windows closed by the teardown itself are not user events: their handlers may reach into parts of the
    // program that are already gone.
    for (auto& [_, w] : m_windows) w->m_handlers.clear();
    m_closing = true;
    if (m_idle_timer) g_source_remove(std::exchange(m_idle_timer, 0u));
    auto labels_now = labels();
    for (const auto& l : labels_now) destroy(l);
    release_spare_views();
    release_web_process();
    if (m_settings) g_object_unref(m_settings);
    if (m_web_context) g_object_unref(m_web_context);
    g_host = nullptr;
}

void WebKitHost::register_image_scheme(const std::string& scheme, SchemeHandler handler) {
    auto [it, added] = m_image_schemes.emplace(scheme, std::move(handler));
    // Without an engine yet, the engine takes it when it is made.
    if (added && m_web_context) add_image_scheme(m_web_context, it->first);
}

HostWindow* WebKitHost::create_window(const WindowOptions& o) {
    if (find(o.label)) return nullptr;
    if (trace_on()) trace_stamp(("window " + o.label + " being made").c_str());
    ensure_engine(m_web_context, m_settings, m_image_schemes, m_services.languages);
    auto window = std::make_unique<HostWindow>();
    window->m_label = o.label;

    // A closed window's view, blank and still in the web process, is taken before a new one is made.
    // The autoplay policy is fixed when a view is made, so a kept view serves only windows of the same policy.
    WebKitWebView* view = nullptr;
    auto spare = std::find_if(m_spare_views.rbegin(), m_spare_views.rend(), [&](WebKitWebView* v) {
        return (g_object_get_data(G_OBJECT(v), "kr-autoplay") != nullptr) == o.autoplay;
    });
    const bool reused = spare != m_spare_views.rend();
    if (reused) {
        view = *spare; // our reference, handed to the window below
        m_spare_views.erase(std::next(spare).base());
        webkit_web_view_set_is_muted(view, FALSE);
        if (m_spare_timer) {
            g_source_remove(m_spare_timer);
            m_spare_timer = 0;
        }
    } else {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // One content manager per view, so a message tells us which window sent it.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);

        WebKitWebView* related = m_keeper;
        for (auto& [_, w] : m_windows)
            if (!related && w->m_view) {
                related = w->m_view;
                break;
            }
        // Related views share one web process: six windows cost about as much as one.
        // All views take the one settings object at construction: changing a setting (the hardware acceleration
        // policy above all) on a view that shares its web process with others crashes that process.
        WebKitWebsitePolicies* policies =
            webkit_website_policies_new_with_policies("autoplay", o.autoplay ? WEBKIT_AUTOPLAY_ALLOW
                                                                             : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND,
                                                      nullptr);
        GtkWidget* made =
            related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                              ucm, "settings", m_settings, "website-policies", policies, nullptr))
                    : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                              "user-content-manager", ucm, "settings", m_settings,
                                              "website-policies", policies, nullptr));
        g_object_unref(policies);
        g_object_unref(ucm);
        view = WEBKIT_WEB_VIEW(made);
        if (o.autoplay) g_object_set_data(G_OBJECT(view), "kr-autoplay", GINT_TO_POINTER(1));
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    }
    GtkWidget* view_widget = GTK_WIDGET(view);
    g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-with-reply-received::kr",
                     G_CALLBACK(on_script_message), window.get());
    g_object_set_data_full(G_OBJECT(view), "kr-label", g_strdup(o.label.c_str()), g_free);

    GtkWidget* win = gtk_window_new(o.override_redirect ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
    if (!o.resizable) gtk_widget_set_size_request(win, o.width, o.height);
    if (o.min_size) {
        GdkGeometry g{};
        g.min_width = o.min_size->first;
        g.min_height = o.min_size->second;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (o.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(win);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (reused) {
        GdkRGBA white{1, 1, 1, 1}; // WebKit's own default
        webkit_web_view_set_background_color(view, &white);
    }
    if (o.position) {
        gtk_window_move(GTK_WINDOW(win), static_cast<int>(o.position->x), static_cast<int>(o.position->y));
    } else if (o.centered) {
        gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    }
    gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focused);
    gtk_container_add(GTK_CONTAINER(win), view_widget);
    if (reused) g_object_unref(view); // the window holds it now

    window->m_window = GTK_WINDOW(win);
    window->m_view = view;
    HostWindow* raw = window.get();
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                         if (trace_on()) trace_load(e, *static_cast<HostWindow*>(d));
                         if (e == WEBKIT_LOAD_STARTED) g_host->start_load(*static_cast<HostWindow*>(d));
                     }),
                     raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), raw);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(win, "map", G_CALLBACK(on_map_change), raw);
    g_signal_connect(win, "unmap", G_CALLBACK(on_map_change), raw);
    if (o.release_when_idle) g_object_set_data(G_OBJECT(win), "kr-release-when-idle", GINT_TO_POINTER(1));
    if (o.file_drop) install_file_drop(*this, *raw);
    m_windows.emplace(o.label, std::move(window));

    start_load(*raw);
    webkit_web_view_load_uri(view, WebHost::page_url(o.url).c_str());
    gtk_widget_show(view_widget);
    if (o.visible) {
        gtk_widget_show(win);
        if (o.focused) gtk_window_present(GTK_WINDOW(win));
    }
    note_window_change();
    return raw;
}

void WebKitHost::warm_up() {
    if (m_warmed || m_web_context) return;
    m_warmed = true;
    trace_stamp("web engine set-up");
    // A context starts no process by itself; the set-up stays behind when it goes (a later one costs well under a
    // millisecond).
    g_object_unref(webkit_web_context_new());
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    trace_stamp("web engine set-up done");
}

void WebKitHost::keep_web_process() {
    if (m_keeper) return;
    ensure_engine(m_web_context, m_settings, m_image_schemes, m_services.languages);
    WebKitWebView* related = nullptr;
    for (auto& [_, w] : m_windows)
        if (w->m_view) {
            related = w->m_view;
            break;
        }
    GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                        m_settings, nullptr))
                              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                                        "settings", m_settings, nullptr));
    m_keeper = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    // Nothing may load here but the blank page.
    g_signal_connect(m_keeper, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    webkit_web_view_load_uri(m_keeper, "about:blank");
    note_window_change();
}

unsigned WebKitHost::engine_idle_ms() {
    const char* v = std::getenv("KR_ENGINE_IDLE_MS");
    char* end = nullptr;
    const unsigned long n = v ? std::strtoul(v, &end, 10) : 0;
    return v && end != v && *end == '\0' && n > 0 && n < 24ul * 3600 * 1000 ? unsigned(n) : kEngineIdleMs;
}

void WebKitHost::note_window_change() {
    if (m_idle_timer) {
        g_source_remove(m_idle_timer);
        m_idle_timer = 0;
    }
    if (m_closing || !m_web_context) return;
    for (const auto& [_, w] : m_windows)
        if (gtk_widget_get_visible(GTK_WIDGET(w->m_window))) return;
    m_idle_timer = g_timeout_add_full(G_PRIORITY_LOW, engine_idle_ms(), +[](gpointer data) -> gboolean {
        auto* host = static_cast<WebKitHost*>(data);
        host->m_idle_timer = 0;
        host->end_engine_if_idle();
        return G_SOURCE_REMOVE;
    }, this, nullptr);
}

// The web and network processes cost more than the rest of the program together, and WebKit ends the network
// process only with its context: with no window shown, the hidden windows, the kept views and the context go.
void WebKitHost::end_engine_if_idle() {
    if (!m_web_context || m_closing) return;
    for (const auto& [_, w] : m_windows) {
        // A window shown, or one its feature would not make again (a hidden pin), keeps the engine.
        if (gtk_widget_get_visible(GTK_WIDGET(w->m_window))) return;
        if (!g_object_get_data(G_OBJECT(w->m_window), "kr-release-when-idle")) return;
    }
    m_closing = true; // the views of the windows going are not kept
    for (const auto& l : labels()) destroy(l);
    release_spare_views();
    release_web_process();
    m_closing = false;
    if (!m_windows.empty()) return; // a Destroyed handler made a window again
    g_clear_object(&m_settings);
    g_clear_object(&m_web_context);
}

void WebKitHost::release_web_process() {
    if (!m_keeper) return;
    gtk_widget_destroy(GTK_WIDGET(m_keeper));
    g_object_unref(m_keeper);
    m_keeper = nullptr;
}

HostWindow* WebKitHost::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> WebKitHost::labels() const {
    std::vector<std::string> out;
    for (const auto& [l, _] : m_windows) out.push_back(l);
    return out;
}

void WebKitHost::destroy(std::string_view label) {
    if (HostWindow* w = find(label)) gtk_widget_destroy(GTK_WIDGET(w->m_window)); // on_destroy forgets it
}

HostWindow* WebKitHost::relabel(std::string_view from, const std::string& to) {
    auto it = m_windows.find(from);
    if (it == m_windows.end() || find(to)) return nullptr;
    std::unique_ptr<HostWindow> window = std::move(it->second);
    m_windows.erase(it);
    window->m_label = to;
    g_object_set_data_full(G_OBJECT(window->m_view), "kr-label", g_strdup(to.c_str()), g_free);
    HostWindow* raw = window.get();
    m_windows.emplace(to, std::move(window));
    return raw;
}

// The view of a window being destroyed: taken out of the window and blanked, it waits for the next window.
// WebKitGTK keeps part of every view it makes for the life of the process, so views are reused, not remade.
void WebKitHost::retire_view(HostWindow& window) {
    WebKitWebView* view = window.m_view;
    remove_file_drop(window);
    g_object_set_data(G_OBJECT(view), "kr-label", nullptr); // requests still coming from it find no window
    webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(view));
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view));
    if (m_closing || m_spare_views.size() >= kSpareViews || parent != GTK_WIDGET(window.m_window)) return;
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view));
    // The document is emptied in place (loading a blank page here would race the next window's load): the next
    // window shows nothing of it before its own page comes. Cut off already: no handler, label or event.
    webkit_web_view_set_is_muted(view, TRUE);
    webkit_web_view_set_camera_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    webkit_web_view_set_microphone_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    webkit_web_view_evaluate_javascript(view,
                                        "document.querySelectorAll('video,audio').forEach(m => m.pause());"
                                        "window.stop(); document.open(); document.close();",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    m_spare_views.push_back(view);
}

void WebKitHost::release_spare_views() {
    if (m_spare_timer) {
        g_source_remove(m_spare_timer);
        m_spare_timer = 0;
    }
    for (WebKitWebView* view : m_spare_views) {
        gtk_widget_destroy(GTK_WIDGET(view));
        g_object_unref(view);
    }
    m_spare_views.clear();
}

void WebKitHost::forget(HostWindow* window) {
    auto it = m_windows.find(window->m_label);
    if (it != m_windows.end() && it->second.get() == window) m_windows.erase(it);
    note_window_change();
    if (m_windows.empty() && !m_spare_views.empty() && !m_closing) {
        if (m_spare_timer) g_source_remove(m_spare_timer);
        m_spare_timer = g_timeout_add_seconds(kSpareIdleSeconds, +[](gpointer data) -> gboolean {
            auto* host = static_cast<WebKitHost*>(data);
            host->m_spare_timer = 0;
            if (host->m_windows.empty()) host->release_spare_views();
            return G_SOURCE_REMOVE;
        }, this);
    }
}

// A new document is coming: what the old one listened to ends with it, and from now on only messages
// stamped with the new number are answered.
void WebKitHost::start_load(HostWindow& window) {
    window.m_listened.clear();
    window.m_generation = ++m_loads;
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(window.m_view);
    webkit_user_content_manager_remove_all_scripts(ucm);
    WebKitUserScript* script = webkit_user_script_new(
        load_stamp_script(window.m_generation).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

void WebKitHost::on_window_event(std::string_view label, WindowEventHandler handler) {
    if (HostWindow* w = find(label)) w->m_handlers.push_back(std::move(handler));
}

void WebKitHost::fire(HostWindow& window, WindowEvent event) {
    auto handlers = window.m_handlers; // a handler may add another
    for (auto& h : handlers) h(event);
}

// --- events ---------------------------------------------------------------------------------------------------

void WebKitHost::deliver(HostWindow& window, std::string_view name, const std::string& payload_json) {
    if (!window.listens(std::string(name))) return;
    std::string script = "window.__KR__&&window.__KR__.emit(" + Json(std::string(name)).dump() + "," +
                         (payload_json.empty() ? std::string("null") : payload_json) + ")";
    webkit_web_view_evaluate_javascript(window.m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// Emits come from any thread and are delivered later on the main thread; one still queued when the host is gone
// is dropped.
void WebKitHost::emit_all(std::string_view name, std::string payload_json) {
    m_services.post_to_main([this, alive = std::weak_ptr<int>(m_alive), name = std::string(name),
                  payload = std::move(payload_json)] {
        if (alive.expired()) return;
        for (auto& [_, w] : m_windows) deliver(*w, name, payload);
    });
}

void WebKitHost::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
    m_services.post_to_main([this, alive = std::weak_ptr<int>(m_alive), label = std::string(label), name = std::string(name),
                  payload = std::move(payload_json)] {
        if (alive.expired()) return;
        if (HostWindow* w = find(label)) deliver(*w, name, payload);
    });
}

// --- commands -------------------------------------------------------------------------------------------------

void WebKitHost::handle_script_message(HostWindow& window, const std::string& message_json,
                                    std::function<void(bool, std::string)> reply) {
    if (trace_on()) {
        // The command's name and the time of its answer, for the start-up timeline of a page.
        Json m = parse_json(message_json);
        std::string what = m.is_object() && m.contains("cmd") && m["cmd"].is_string() ? m["cmd"].get<std::string>()
                           : m.is_object() && m.contains("host") && m["host"].is_string() ? "host " + m["host"].get<std::string>()
                                                                                          : "?";
        trace_stamp(("command " + what + " @" + window.m_label).c_str());
        reply = [reply = std::move(reply), what](bool ok, std::string text) {
            trace_stamp(("answer " + what).c_str());
            reply(ok, std::move(text));
        };
    }
    Responder responder(std::move(reply));
    // Only our own pages may talk to the core: the navigation lock keeps others out, and this checks it.
    const char* uri = webkit_web_view_get_uri(window.m_view);
    if (!uri || !is_local_page(uri)) {
        responder.reject_message("refused: the page is not one of the program's own");
        return;
    }
    if (message_json.size() > kMaxCommandMessage) {
        responder.reject_message("refused: the command message is too large");
        return;
    }
    Json message = parse_json(message_json);
    if (!message.is_object()) {
        responder.reject_message("malformed command message");
        return;
    }
    // A document that was reloaded or left must not act on the core any more.
    if (auto load = message.find("load");
        load == message.end() || !load->is_number_unsigned() || load->get<std::uint64_t>() != window.m_generation) {
        responder.reject_message("refused: the page has been reloaded or left");
        return;
    }
    Json args = message.contains("args") ? message["args"] : Json::object();
    if (auto host = message.find("host"); host != message.end() && host->is_string()) {
        handle_host_op(window, host->get<std::string>(), args, std::move(responder));
        return;
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        responder.reject_message("malformed command message");
        return;
    }
    Invoke invoke{cmd->get<std::string>(), window.m_label, std::move(args), std::move(responder)};
    if (!m_services.dispatch(std::move(invoke))) invoke.responder.reject_message(command_not_found(invoke.command));
}

void WebKitHost::handle_ipc_request(WebKitURISchemeRequest* request) {
    static const char* origin = WebHost::kPageOrigin;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (g_strcmp0(method, "OPTIONS") == 0) {
        GBytes* empty = g_bytes_new(nullptr, 0);
        finish_request(request, 204, "text/plain", empty, origin);
        g_bytes_unref(empty);
        return;
    }
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    std::string label = label_of_view(view);
    HostWindow* window = find(label);
    if (!window || !view_uri || !is_local_page(view_uri) || g_strcmp0(method, "POST") != 0) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string name = path && path[0] == '/' ? path + 1 : (path ? path : "");

    RawBody body;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (headers) {
        for (const char* h : {"x-action", "x-box", "x-stamp"})
            if (const char* v = soup_message_headers_get_one(headers, h)) body.headers[h] = v;
    }
    g_object_ref(request);
    Responder responder([request, post = m_services.post_to_main](bool ok, std::string value) {
        post([request, ok, value = std::move(value)] {
            std::string env = envelope(ok, value);
            GBytes* bytes = g_bytes_new(env.data(), env.size());
            finish_request(request, 200, "application/json", bytes, origin);
            g_bytes_unref(bytes);
            g_object_unref(request);
        });
    });
    const char* load = headers ? soup_message_headers_get_one(headers, kLoadHeader) : nullptr;
    if (!load || std::to_string(window->m_generation) != load)
        return responder.reject_message("refused: the page has been reloaded or left");

    // The body is read on a pool thread (a large one took seconds), then the command runs on the main thread
    // as before; a window closed meanwhile gets no command.
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    auto job = std::make_shared<Invoke>(Invoke{name, label, std::move(body), std::move(responder)});
    m_services.spawn([this, alive = std::weak_ptr<int>(m_alive), stream, job, generation = window->m_generation] {
        bool too_large = false;
        RawBody& read = std::get<RawBody>(job->payload);
        if (stream) {
            std::vector<guint8> chunk(std::size_t{1} << 20);
            gssize n;
            while ((n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, nullptr)) > 0) {
                // An image of the largest screens is far below this; more is a broken page, not an image.
                if (read.bytes.size() + std::size_t(n) > kMaxRawBody) {
                    too_large = true;
                    break;
                }
                read.bytes.insert(read.bytes.end(), chunk.data(), chunk.data() + n);
            }
            g_object_unref(stream);
        }
        if (too_large) {
            read.bytes = {};
            return job->responder.reject_message("body too large");
        }
        m_services.post_to_main([this, alive, job, generation] {
            HostWindow* window = alive.expired() ? nullptr : find(job->window);
            if (!window || window->m_generation != generation)
                return job->responder.reject_message("refused: the page has been reloaded or left");
            Invoke invoke = std::move(*job);
            if (!m_services.dispatch(std::move(invoke))) invoke.responder.reject_message(command_not_found(invoke.command));
        });
    });
}

void WebKitHost::handle_page_request(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (trace_on()) trace_stamp((std::string("page request ") + (path ? path : "/")).c_str());
    auto served = m_services.serve_page(path ? path : "/");
    if (!served) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    GBytes* bytes = to_gbytes(served->bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, served->bytes.size());
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    if (served->content_type == "text/html" && !m_services.page_policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // A loopback API base (tests) may serve pictures and sound to the pages.
        const std::string& policy = m_services.page_policy;
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void WebKitHost::handle_image_request(const std::string& scheme, WebKitURISchemeRequest* request) {
    auto it = m_image_schemes.find(scheme);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    SchemeResponse r = it == m_image_schemes.end() ? SchemeResponse{404, "text/plain", {}, {}, "not found"}
                                                   : it->second(path ? path : "", label_of_view(view));
    if (r.status >= 400 && r.bytes.empty() && !r.shared) r.bytes.assign(r.error.begin(), r.error.end());
    GBytes* bytes = nullptr;
    if (r.shared) {
        // The response keeps the shared buffer alive until WebKit has read it.
        auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(r.shared);
        bytes = g_bytes_new_with_free_func(r.shared->data(), r.shared->size(),
                                           +[](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); },
                                           keep);
    } else {
        bytes = to_gbytes(r.bytes);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces what set_content_type gave: the type goes into it as well.
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", WebHost::kPageOrigin);
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool WebKitHost::page_loaded(const HostWindow& window) const {
    return window.m_view && !webkit_web_view_is_loading(window.m_view) && webkit_web_view_get_uri(window.m_view);
}

void WebKitHost::run_page_script(HostWindow& window, const std::string& body, std::function<void(GtkWidget*)> done) {
    if (!window.m_view) return;
    auto* held = new std::function<void(GtkWidget*)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window.m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(GtkWidget*)>> fn(static_cast<std::function<void(GtkWidget*)>*>(p));
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res,
                                                                                  nullptr))
                g_object_unref(v);
            if (*fn) (*fn)(GTK_WIDGET(source));
        },
        held);
}

} // namespace kr
