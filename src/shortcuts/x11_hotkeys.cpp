// Global hotkeys on X11: passive key grabs on the root window, made from a display connection of our own so
// that a refused grab (BadAccess: another client holds the combination) is seen on that connection alone and
// never disturbs GDK's. The connection is watched by the GLib main loop; everything here runs on the main
// thread.
#include "shortcuts/hotkey_facility.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <vector>

namespace kr {
namespace {

std::atomic<std::uint32_t> g_last_press_time{0};
thread_local std::uint32_t g_current_press = 0; // set on the main thread around a press handler

// Xlib's error handler is one per process. Ours records errors of our own connection and hands every other
// connection's errors to the handler that was installed before it (GDK's).
Display* g_own_display = nullptr;
int g_own_error = 0;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
    if (display == g_own_display) {
        g_own_error = error->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, error) : 0;
}

// Makes sure our handler is the one in force while requests of our connection are checked.
class ErrorTrap {
  public:
    ErrorTrap() {
        g_own_error = 0;
        m_before = XSetErrorHandler(on_x_error);
    }
    ~ErrorTrap() { XSetErrorHandler(m_before); }
    // Waits until the server has processed everything sent so far, then tells whether it refused something.
    bool failed(Display* display) {
        XSync(display, False);
        return g_own_error != 0;
    }

  private:
    XErrorHandler m_before;
};

constexpr unsigned kUsedMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_mask(std::uint32_t mods) {
    unsigned m = 0;
    if (mods & kModOption)
        m |= Mod1Mask;
    if (mods & kModControl)
        m |= ControlMask;
    if (mods & kModShift)
        m |= ShiftMask;
    if (mods & kModCommand)
        m |= Mod4Mask;
    return m;
}

class X11Hotkeys;

struct WatchSource {
    GSource source;
    GPollFD poll;
    X11Hotkeys* owner;
};

class X11Hotkeys final : public HotkeyBackend {
  public:
    explicit X11Hotkeys(Display* display) : m_display(display), m_root(DefaultRootWindow(display)) {
        g_own_display = display;
        XErrorHandler before = XSetErrorHandler(on_x_error);
        if (before != on_x_error)
            g_previous_handler = before;
        // A held key repeats as presses only, so holding a shortcut down runs its action once.
        XkbSetDetectableAutoRepeat(display, True, nullptr);
        attach_watch();
    }

    ~X11Hotkeys() override {
        if (m_source) {
            g_source_destroy(m_source);
            g_source_unref(m_source);
        }
        XCloseDisplay(m_display); // releases every grab of the connection
        if (g_own_display == m_display)
            g_own_display = nullptr;
    }

    bool grab(Hotkey hotkey) override {
        unsigned long sym = keysym_of(hotkey.key);
        KeyCode code = sym ? XKeysymToKeycode(m_display, sym) : 0;
        if (code == 0)
            return false;
        unsigned mask = x_mask(hotkey.mods);
        ErrorTrap trap;
        for (unsigned extra : lock_variants())
            XGrabKey(m_display, code, mask | extra, m_root, False, GrabModeAsync, GrabModeAsync);
        if (trap.failed(m_display)) {
            // Drop the variants that did succeed: the combination is refused as a whole.
            for (unsigned extra : lock_variants())
                XUngrabKey(m_display, code, mask | extra, m_root);
            XSync(m_display, False);
            return false;
        }
        m_grabs[{code, mask}] = hotkey_id(hotkey);
        return true;
    }

    void ungrab(Hotkey hotkey) override {
        unsigned long sym = keysym_of(hotkey.key);
        KeyCode code = sym ? XKeysymToKeycode(m_display, sym) : 0;
        if (code == 0)
            return;
        unsigned mask = x_mask(hotkey.mods);
        ErrorTrap trap;
        for (unsigned extra : lock_variants())
            XUngrabKey(m_display, code, mask | extra, m_root);
        (void)trap.failed(m_display);
        m_grabs.erase({code, mask});
        std::erase_if(m_down, [&](const auto& kv) { return kv.second == hotkey_id(hotkey); });
    }

    void set_handler(HotkeyHandler handler) override { m_handler = std::move(handler); }

    Display* display() const { return m_display; }

    void drain() {
        while (XPending(m_display) > 0) {
            XEvent ev;
            XNextEvent(m_display, &ev);
            handle(ev);
        }
    }

  private:
    // Caps Lock and Num Lock must not stop a shortcut: each combination is grabbed with both locks on and
    // off.
    std::vector<unsigned> lock_variants() const {
        unsigned num = num_lock_mask();
        std::vector<unsigned> v{0, LockMask};
        if (num) {
            v.push_back(num);
            v.push_back(num | LockMask);
        }
        return v;
    }

    unsigned num_lock_mask() const {
        unsigned mask = 0;
        KeyCode num = XKeysymToKeycode(m_display, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(m_display);
        if (!map)
            return 0;
        for (int mod = 0; mod < 8 && num; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[mod * map->max_keypermod + k] == num)
                    mask = 1u << mod;
        XFreeModifiermap(map);
        return mask;
    }

    void handle(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            return;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease)
            return;
        KeyCode code = KeyCode(ev.xkey.keycode);
        if (ev.type == KeyPress) {
            auto it = m_grabs.find({code, ev.xkey.state & kUsedMods});
            if (it == m_grabs.end())
                return;
            if (!m_down.emplace(code, it->second).second)
                return; // auto-repeat of a key still held
            g_last_press_time.store(std::uint32_t(ev.xkey.time));
            if (m_handler) {
                g_current_press = std::uint32_t(ev.xkey.time);
                m_handler(it->second, true);
                g_current_press = 0;
            }
            return;
        }
        // The release is matched by key alone: the modifiers may already be up.
        auto it = m_down.find(code);
        if (it == m_down.end())
            return;
        std::uint32_t id = it->second;
        m_down.erase(it);
        if (m_handler)
            m_handler(id, false);
    }

    void attach_watch();

    Display* m_display;
    Window m_root;
    GSource* m_source = nullptr;
    HotkeyHandler m_handler;
    std::map<std::pair<KeyCode, unsigned>, std::uint32_t> m_grabs; // (key code, X modifiers) → identifier
    std::map<KeyCode, std::uint32_t> m_down;                       // pressed and not yet released
};

gboolean watch_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    // Events read by an earlier XSync sit in Xlib's queue without making the socket readable.
    return XPending(reinterpret_cast<WatchSource*>(source)->owner->display()) > 0;
}

gboolean watch_check(GSource* source) {
    auto* w = reinterpret_cast<WatchSource*>(source);
    return (w->poll.revents & G_IO_IN) || XPending(w->owner->display()) > 0;
}

gboolean watch_dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<WatchSource*>(source)->owner->drain();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_watch_funcs = {watch_prepare, watch_check, watch_dispatch, nullptr, nullptr, nullptr};

void X11Hotkeys::attach_watch() {
    m_source = g_source_new(&g_watch_funcs, sizeof(WatchSource));
    auto* w = reinterpret_cast<WatchSource*>(m_source);
    w->owner = this;
    w->poll.fd = ConnectionNumber(m_display);
    w->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
    g_source_add_poll(m_source, &w->poll);
    g_source_set_name(m_source, "kr-hotkeys");
    g_source_attach(m_source, nullptr);
}

} // namespace

std::uint32_t last_hotkey_time() { return g_last_press_time.load(); }

std::uint32_t current_hotkey_press() { return g_current_press; }

Result<std::unique_ptr<HotkeyBackend>> make_x11_hotkey_backend() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return fail(std::string("cannot open the X display"));
    return std::unique_ptr<HotkeyBackend>(std::make_unique<X11Hotkeys>(display));
}

} // namespace kr
