/*
 * Drives GTK windows and web pages from a test and reads back what they show. Waiting is built on
 * pump_until, which runs the main loop between checks, so everything that waits belongs on the
 * main thread, after init_gtk. Page scripts go through eval_async, whose answer arrives as a
 * callback in that loop; the page checks repeat such scripts until they hold. Input is sent as
 * real X events, by XTest or xdotool, and pictures are read from the screen, so windows must be
 * visible and uncovered for these to mean anything.
 */
#include "e2e/harness.h"

#include "base/main_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kr::e2e {

// Repeated calls do nothing, so every suite can call it. The first one must come from the thread
// that will run the main loop, since that thread is marked as the main one.
void init_gtk() {
    static bool done = false;
    if (done) return;
    done = true;
    gtk_init(nullptr, nullptr);
    mark_main_thread();
}

// Checks before it looks at the clock, so a condition that already holds succeeds even with a
// timeout of zero. The condition may pump the loop itself, as wait_page's does, and the time that
// takes can carry the wait past its limit.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        // Does not block when nothing is pending, so the condition and the clock are looked at
        // again; the 1 ms sleep keeps the loop from taking a whole core.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

namespace {
struct EvalState {
    bool done = false;
    Json result;
};

void on_eval_done(GObject* source, GAsyncResult* res, gpointer data) {
    auto* st = static_cast<EvalState*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (!value) {
        st->result = Json{{"__error", error ? error->message : "unknown"}};
        g_clear_error(&error);
    } else {
        // An undefined result has no JSON form and becomes null, the same as a script that returns
        // null.
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        // Parsing without exceptions matters here, as one must not pass through the C code that
        // calls this function.
        st->result = text ? Json::parse(text, nullptr, false) : Json();
        g_free(text);
        g_object_unref(value);
    }
    // Set on both paths, since eval_async waits for this flag and not for a particular result.
    st->done = true;
}
} // namespace

// Runs the body as an async function, so it may use await and must return its result. A failure or
// a timeout comes back as an object with "__error", which callers expecting a boolean reject by
// its type.
Json eval_async(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout) {
    auto* st = new EvalState; // leaked on timeout: the callback may still come
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_eval_done, st);
    if (!pump_until([&] { return st->done; }, timeout)) return Json{{"__error", "timeout"}};
    Json out = std::move(st->result);
    delete st;
    return out;
}

// A cold web process on a loaded 2-core machine can take well over 20 s to show its first page.
bool wait_page(WebKitWebView* view, const std::string& ready_js) {
    // Loading and readiness have separate limits of 60 s, so a failing wait can take about two
    // minutes.
    if (!pump_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60))) return false;
    return pump_until(
        [&] {
            // The double negation turns any value into a boolean. Each question has its own 5 s,
            // so one that is never answered is asked again.
            Json r = eval_async(view, "return !!(" + ready_js + ");", std::chrono::seconds(5));
            return r.is_boolean() && r.get<bool>();
        },
        std::chrono::seconds(60));
}

Screen grab_screen() {
    Screen s;
    GdkWindow* root = gdk_get_default_root_window();
    s.width = gdk_window_get_width(root);
    s.height = gdk_window_get_height(root);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, s.width, s.height);
    if (!pb) return s;
    // With FALSE no colour is made transparent: the alpha channel is added fully opaque, which
    // gives the four bytes a pixel that the copy below counts on.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_get_pixels(rgba);
    s.rgba.resize(std::size_t(s.width) * s.height * 4);
    // Rows in a pixbuf may end in padding, so they are copied one by one into the tightly packed
    // buffer.
    for (int y = 0; y < s.height; ++y) std::memcpy(&s.rgba[std::size_t(y) * s.width * 4], px + y * stride, s.width * 4);
    g_object_unref(rgba);
    g_object_unref(pb);
    return s;
}

// An empty variable counts as unset, and the build folder is used.
std::string artifacts_dir() {
    const char* dir = std::getenv("KR_ARTIFACTS");
    return dir && *dir ? dir : KR_BINARY_DIR;
}

// Cuts the view's rectangle out of a picture of the whole screen, so anything lying over the view
// is in it too. A view without a window, or starting left of or above the screen, gives an empty
// result.
Screen view_pixels(WebKitWebView* view) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
    Screen shot;
    if (!gw)
        return shot;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    Screen all = grab_screen();
    if (x < 0 || y < 0)
        return shot;
    // Clipped to the screen: a view 400 wide at x 1000 on a 1280 wide screen gives 280 columns,
    // and one wholly beyond the edge gives 0.
    shot.width = std::max(0, std::min(all.width - x, width));
    shot.height = std::max(0, std::min(all.height - y, height));
    shot.rgba.resize(std::size_t(shot.width) * shot.height * 4);
    for (int row = 0; row < shot.height; ++row)
        std::memcpy(&shot.rgba[std::size_t(row) * shot.width * 4], &all.rgba[(std::size_t(y + row) * all.width + x) * 4],
                    std::size_t(shot.width) * 4);
    return shot;
}

bool save_view_shot(WebKitWebView* view, const std::string& name) {
    Screen shot = view_pixels(view);
    return shot.width > 0 && shot.height > 0 && save_png(shot, artifacts_dir() + "/" + name + ".png");
}

bool save_png(const Screen& s, const std::string& path) {
    // The pixbuf borrows the pixels without copying them, so the screen record must stay unchanged
    // until the pixbuf is released.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(s.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, s.width, s.height,
                                             s.width * 4, nullptr, nullptr);
    bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok;
}

// Coordinates are those of the root window. The flush only sends the events; the program sees them
// when the caller next pumps the loop.
void click_at(int x, int y) {
    Display* dpy = gdk_x11_get_default_xdisplay();
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
}

// Takes the key on a display connection of its own, so to the X server the grab belongs to another
// client than GTK.
ForeignGrab::ForeignGrab(const std::string& keys) {
    Display* dpy = XOpenDisplay(nullptr);
    m_display = dpy;
    if (!dpy) return;
    std::string rest = keys;
    unsigned mods = 0;
    // Each piece before a plus is a modifier and the remainder is the key: "ctrl+shift+a" gives
    // Control and Shift with "a". The key must be spelled as an X keysym name.
    for (std::size_t plus; (plus = rest.find('+')) != std::string::npos; rest = rest.substr(plus + 1)) {
        std::string m = rest.substr(0, plus);
        if (m == "ctrl") mods |= ControlMask;
        else if (m == "alt") mods |= Mod1Mask;
        else if (m == "shift") mods |= ShiftMask;
        else if (m == "super") mods |= Mod4Mask;
    }
    m_mods = mods;
    m_keycode = XKeysymToKeycode(dpy, XStringToKeysym(rest.c_str()));
    XGrabKey(dpy, m_keycode, m_mods, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
    // Waits until the server has handled the grab, so it is settled before the test goes on.
    XSync(dpy, False);
}

ForeignGrab::~ForeignGrab() {
    if (auto* dpy = static_cast<Display*>(m_display)) {
        XUngrabKey(dpy, m_keycode, m_mods, DefaultRootWindow(dpy));
        XCloseDisplay(dpy);
    }
}

// Unlike wait_page this does not wait for loading to end, so it suits a page already up.
bool page_true(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds timeout) {
    return pump_until(
        [&] {
            Json r = eval_async(view, "return !!(" + expression + ");", std::chrono::seconds(5));
            return r.is_boolean() && r.get<bool>();
        },
        timeout);
}

bool wait_shown(GtkWindow* window, WebKitWebView* view, std::chrono::milliseconds timeout) {
    // GTK's mapped flag can be set before the server shows the window, so the server is asked as
    // well; viewable also requires every ancestor to be mapped.
    const bool viewable = pump_until(
        [&] {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
            if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window)))
                return false;
            XWindowAttributes a;
            return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &a) &&
                   a.map_state == IsViewable;
        },
        timeout);
    // Without a view the window's state is the whole answer. With one, the second wait gets the
    // full timeout again.
    if (!viewable || !view)
        return viewable;
    // Two animation frames: a page renders them only while it is visible. Asked again when a page still
    // loading drops the question.
    return pump_until(
        [&] {
            Json drawn = eval_async(
                view, "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                      "return true;",
                std::chrono::seconds(5));
            return drawn.is_boolean() && drawn.get<bool>();
        },
        timeout);
}

void activate_window(GtkWindow* window) {
    gtk_window_present(window);
    // The window must be realized by now, as its X id is taken from its GdkWindow.
    auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
    xdotool({"windowactivate", "--sync", std::to_string(xid)});
    pump_for(std::chrono::milliseconds(100));
}

GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER(l->data);
    // Only the list is freed; the widgets in it still belong to GTK.
    g_list_free(all);
    return found;
}

std::string chooser_folder(GtkFileChooser* chooser) {
    gchar* f = gtk_file_chooser_get_current_folder(chooser);
    std::string out = f ? f : "";
    g_free(f);
    return out;
}

// Shaped as a main loop source: it asks to be called again until a message dialog is visible,
// accepts it, and then removes itself.
int confirm_replace(void*) {
    GList* all = gtk_window_list_toplevels();
    bool done = false;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
            done = true;
        }
    g_list_free(all);
    return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

bool click_element(GtkWindow* window, WebKitWebView* view, const std::string& selector) {
    activate_window(window);
    // Dumping the selector as JSON quotes and escapes it into a valid script string.
    Json at = eval_async(view, "const e = document.querySelector(" + Json(selector).dump() +
                                   "); if (!e) return null; const b = e.getBoundingClientRect();"
                                   "return {x: b.x + b.width / 2, y: b.y + b.height / 2};");
    if (!at.is_object())
        return false;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    // The element's centre is relative to the page's visible area, so the view's origin on the
    // screen is added. With the origin at x 100, an element at 10 that is 40 wide is clicked at
    // 130.
    click_at(ox + int(at["x"].get<double>()), oy + int(at["y"].get<double>()));
    pump_for(std::chrono::milliseconds(150));
    return true;
}

bool type_into(GtkWindow* window, WebKitWebView* view, const std::string& selector, const std::string& text) {
    if (!click_element(window, view, selector))
        return false;
    xdotool({"type", "--delay", "15", text});
    // The value must equal the text exactly, so the field has to be empty beforehand; text already
    // there would make this fail.
    return page_true(view, "document.querySelector(" + Json(selector).dump() + ").value === " + Json(text).dump());
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = "xdotool";
    argv.push_back(prog.data());
    // The arguments are copied because argv takes writable pointers; they point into the copy,
    // which must not change until the process has ended.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Blocks until xdotool exits, without running the main loop, and does not report its failure.
    // Callers pump or check the outcome afterwards.
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr);
}

std::pair<bool, std::string> call(Application& app, const std::string& command, Json args) {
    // The responder shares ownership of these, so an answer arriving after the 20 s wait still
    // writes to live memory. Until one comes, the result reads as failed with "<no answer>".
    auto reply = std::make_shared<std::pair<bool, std::string>>(false, "<no answer>");
    auto answered = std::make_shared<bool>(false);
    Invoke inv{command, "settings", std::move(args), Responder([reply, answered](bool ok, std::string text) {
                   *reply = {ok, std::move(text)};
                   *answered = true;
               })};
    if (!app.commands().dispatch(std::move(inv))) return {false, "not registered"};
    pump_until([&] { return *answered; }, std::chrono::seconds(20));
    return *reply;
}

std::string fresh_xdg_dirs(const std::string& name) {
    const char* home = std::getenv("HOME");
    // The clock's microseconds set repeated calls with the same name apart, so no test starts with
    // the files of another.
    std::string base = std::string(home ? home : "/tmp") + "/xdg-" + name + "-" + std::to_string(g_get_monotonic_time());
    g_mkdir_with_parents((base + "/data").c_str(), 0700);
    g_mkdir_with_parents((base + "/config").c_str(), 0700);
    // Changes the environment of the whole process, so call it before anything works out its
    // folders from these variables.
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    return base;
}

} // namespace kr::e2e
