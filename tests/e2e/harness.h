#pragma once
// Drives real windows from a test: runs the GLib main loop until a condition holds, and evaluates script in a
// page (await allowed) returning its JSON result.
#include "base/json.h"
#include "lib/application.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileChooser GtkFileChooser;

#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <string>

namespace kr::e2e {

// Iterates the main loop until pred() is true or the timeout passes; returns pred().
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));
void pump_for(std::chrono::milliseconds duration);

// Runs `body` as the body of an async function in the page; the value it returns comes back as JSON.
// A thrown error comes back as {"__error": message}.
Json eval_async(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the page has finished loading and `ready_js` (an expression) is true.
bool wait_page(WebKitWebView* view, const std::string& ready_js = "true");

// Sets up GTK once per process and marks this thread as the main thread.
void init_gtk();

// The pixels of the whole X screen as RGBA rows.
struct Screen {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
Screen grab_screen();
bool save_png(const Screen& s, const std::string& path);

// Where test screenshots go: $KR_ARTIFACTS, else the build folder.
std::string artifacts_dir();

// The web view's pixels as they are on the screen now, cut to the screen.
Screen view_pixels(WebKitWebView* view);

// Saves the web view's pixels as <artifacts>/<name>.png; false when none of it is on the screen.
bool save_view_shot(WebKitWebView* view, const std::string& name);

// A real left click at a screen position, through XTest.
void click_at(int x, int y);

// Another X client holding a key combination (a passive grab on the root window from its own connection),
// for as long as the object lives. `keys` is in xdotool form, e.g. "ctrl+alt+k".
class ForeignGrab {
public:
    explicit ForeignGrab(const std::string& keys);
    ~ForeignGrab();
    ForeignGrab(const ForeignGrab&) = delete;

private:
    void* m_display = nullptr;
    unsigned m_keycode = 0;
    unsigned m_mods = 0;
};

// Polls the page until `expression` is truthy, or the timeout passes.
bool page_true(WebKitWebView* view, const std::string& expression,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits until the window is on the screen as a user sees it: viewable on the X server (the window manager maps a
// window some time after GTK shows it, and a click before that goes to whatever lies below) and its page, when
// `view` is given, has drawn a frame since. False when that does not happen within the timeout.
bool wait_shown(GtkWindow* window, WebKitWebView* view = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Raises the window and gives it the focus through the window manager, as a user's click on it would.
void activate_window(GtkWindow* window);

// Activates the window, then a real click in the middle of the first element matching `selector`; false when
// the page has no such element.
bool click_element(GtkWindow* window, WebKitWebView* view, const std::string& selector);

// Clicks the element, types the text with real key presses and waits until the element's value holds it.
bool type_into(GtkWindow* window, WebKitWebView* view, const std::string& selector, const std::string& text);

// Runs xdotool with these arguments (no shell).
void xdotool(const std::vector<std::string>& args);

// Dispatches a command as a page would and returns (resolved?, JSON text) when it answers on this thread.
std::pair<bool, std::string> call(Application& app, const std::string& command, Json args = Json::object());

// The program's file dialog while one shows, else null.
GtkFileChooser* open_chooser();
// The folder the dialog shows ("" until it has read one: a response before that is ignored).
std::string chooser_folder(GtkFileChooser* chooser);
// A GLib timeout callback that accepts the replace question a save dialog asks in a nested loop; it repeats
// until the question shows.
int confirm_replace(void*);

// A fresh private data and config folder for one test (under $HOME), set in XDG_DATA_HOME / XDG_CONFIG_HOME.
std::string fresh_xdg_dirs(const std::string& name);

} // namespace kr::e2e
