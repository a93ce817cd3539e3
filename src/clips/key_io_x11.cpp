// The program's KeyIo: a private xcb connection with XTest. Every request that can fail is checked, so a
// window that went away answers "not alive" rather than an X error.
#include "clips/key_strokes.h"
#include "clips/pasteboard.h"
#include "platform/linux/linux_platform.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace kr {
namespace {

// xcb allocates replies with malloc, so they are released with free. A null reply, which is how a
// failed request shows up here, is held without harm and tests false.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> reply(T* r) { return Reply<T>(r, &std::free); }

// The 0 asks the server to create the atom if it does not exist yet, so NONE means the request
// itself failed.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_ATOM_NONE;
}

// Owns its connection and keeps no other state between calls: focus, modifiers and key map are
// asked from the server each time. Replies are fetched with a null error pointer, so xcb discards
// the error and a vanished window shows up as a null reply.
class X11KeyIo final : public KeyIo {
public:
    // Takes over the connection, which must be free of errors, because the setup data read here
    // exists only after a successful connect.
    explicit X11KeyIo(xcb_connection_t* c) : m_c(c) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        m_active = intern(c, "_NET_ACTIVE_WINDOW");
        m_wm_check = intern(c, "_NET_SUPPORTING_WM_CHECK");
    }
    ~X11KeyIo() override { xcb_disconnect(m_c); }

    bool has_xtest() override {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_c, &xcb_test_id);
        return ext && ext->present;
    }

    // Viewable means that the window and all its ancestors are mapped, so a window that exists but
    // is unmapped is answered false as well.
    bool window_alive(std::uint32_t w) override {
        auto r = reply(xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr));
        return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::string window_class(std::uint32_t w) override {
        auto r = reply(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (!r)
            return {};
        std::string both(static_cast<const char*>(xcb_get_property_value(r.get())),
                         std::size_t(xcb_get_property_value_length(r.get())));
        // The trailing NULs go before the inner one becomes a newline: "xterm\0XTerm\0" turns into
        // "xterm\nXTerm". In the other order the class would read "XTerm\n" and match no name in
        // the terminal lists.
        while (!both.empty() && both.back() == '\0')
            both.pop_back();
        std::replace(both.begin(), both.end(), '\0', '\n');
        return both;
    }

    // Returns once the request is sent, not when the window is active; paste_into polls
    // holds_focus for that.
    void request_activation(std::uint32_t w) override {
        if (has_window_manager()) {
            xcb_client_message_event_t ev{};
            ev.response_type = XCB_CLIENT_MESSAGE;
            ev.format = 32;
            ev.window = w;
            ev.type = m_active;
            ev.data.data32[0] = 2; // a pager's request: window managers grant it without focus-stealing checks
            ev.data.data32[1] = XCB_CURRENT_TIME;
            // The event goes to the root window with the substructure masks because the window
            // manager listens there; sent to the target itself, it would reach the wrong client.
            xcb_send_event(m_c, 0, m_root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&ev));
        } else {
            // With no window manager nobody would act on the message, so the focus is set
            // directly. If the window later stops being viewable, the server moves the focus to
            // its parent.
            xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
        }
        xcb_flush(m_c);
    }

    bool holds_focus(std::uint32_t w) override {
        auto f = reply(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        // These two values are special markers and not window ids, so there is no tree to climb
        // from them.
        if (!f || f->focus == XCB_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return false;
        // The focus may sit on a child of the window (an embedded widget window).
        for (xcb_window_t x = f->focus; x != XCB_NONE && x != m_root;) {
            if (x == w)
                return true;
            // Climbs one parent per round trip until it meets w or the root. If a window on the
            // way is destroyed meanwhile, the reply is null and the answer is false.
            auto t = reply(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, x), nullptr));
            if (!t)
                return false;
            x = t->parent;
        }
        return false;
    }

    std::uint16_t held_modifiers() override {
        auto p = reply(xcb_query_pointer_reply(m_c, xcb_query_pointer(m_c, m_root), nullptr));
        // The pointer mask also carries mouse buttons and locks such as Caps Lock; the AND drops
        // them, so a lock left on does not hold up a paste. A failed query counts as nothing held.
        return p ? std::uint16_t(p->mask & kWatchedModifiers) : 0;
    }

    void release_modifiers() override {
        auto keys = reply(xcb_query_keymap_reply(m_c, xcb_query_keymap(m_c), nullptr));
        auto mods = reply(xcb_get_modifier_mapping_reply(m_c, xcb_get_modifier_mapping(m_c), nullptr));
        if (!keys || !mods)
            return;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
        const int n = xcb_get_modifier_mapping_keycodes_length(mods.get());
        for (int i = 0; i < n; ++i) {
            const xcb_keycode_t k = codes[i];
            // The keymap is a bit vector with one bit per keycode: keycode 50 is byte 6, bit 2. A
            // zero in the modifier table is an unused slot. Keys that are already up are skipped.
            if (k && (keys->keys[k / 8] & (1u << (k % 8))))
                xcb_test_fake_input(m_c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
        sync();
    }

    void key_stroke(std::uint32_t keysym, std::uint16_t modifiers) override {
        std::vector<xcb_keycode_t> held;
        if (modifiers & kControlMask)
            held.push_back(keycode(0xffe3)); // Control_L
        if (modifiers & kShiftMask)
            held.push_back(keycode(0xffe1)); // Shift_L
        if (modifiers & kAltMask)
            held.push_back(keycode(0xffe9)); // Alt_L
        if (modifiers & kSuperMask)
            held.push_back(keycode(0xffeb)); // Super_L
        // Looked up before anything is pressed, so a keysym that no key carries returns without
        // leaving a modifier down.
        const xcb_keycode_t key = keycode(keysym);
        if (!key)
            return;
        for (auto k : held)
            if (k)
                xcb_test_fake_input(m_c, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        // Released in the reverse order of the presses, after the key itself is up, so the key's
        // press and release both carry the modifiers.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            if (*it)
                xcb_test_fake_input(m_c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    bool offer_primary() override { return static_cast<bool>(offer_last_clip_as_primary()); }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

private:
    // A running window manager names its check window in this root property, one 32-bit value and
    // hence 4 bytes. It is read at each activation, so a manager that started or quit since is
    // noticed.
    bool has_window_manager() {
        auto r = reply(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, m_root, m_wm_check, XCB_ATOM_WINDOW, 0, 1), nullptr));
        return r && xcb_get_property_value_length(r.get()) >= 4;
    }

    // The first keycode whose unshifted symbol is the keysym (lower-case letters, modifiers, arrows).
    xcb_keycode_t keycode(std::uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const xcb_keycode_t min = setup->min_keycode, max = setup->max_keycode;
        // Fetched for each lookup, so a keyboard layout changed in the meantime is respected.
        auto map = reply(xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, min, std::uint8_t(max - min + 1)), nullptr));
        if (!map)
            return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        const int per = map->keysyms_per_keycode;
        for (int k = min; k <= max; ++k)
            for (int i = 0; i < per && i < 2; ++i)
                if (syms[(k - min) * per + i] == keysym)
                    return xcb_keycode_t(k);
        return 0;
    }

    // A round trip: the server has handled every request sent before it.
    void sync() {
        // Fake key events are merely queued by xcb. Waiting for this reply also flushes them, and
        // the server handles one client's requests in order.
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

    // Owned; disconnected in the destructor.
    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
    xcb_atom_t m_active = 0, m_wm_check = 0;
};

} // namespace

std::unique_ptr<KeyIo> connect_key_io() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // On failure xcb_connect returns a connection object in an error state, which still has to be
    // disconnected to free it.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return nullptr;
    }
    return std::make_unique<X11KeyIo>(c);
}

// Opens and closes a connection of its own on each call, so it needs no KeyIo and shares no state
// with other threads.
std::uint32_t active_window() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return 0;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::uint32_t window = 0;
    if (auto r = reply(xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr));
        r && xcb_get_property_value_length(r.get()) >= 4)
        std::memcpy(&window, xcb_get_property_value(r.get()), 4);
    xcb_disconnect(c);
    return window;
}

// Blocks the calling thread: the polling in paste_into can take about 300 ms for the focus and 400
// ms for the modifiers, plus round trips. An unreachable display gives the same permission error
// as a missing XTest.
PResult<void> LinuxPlatform::simulate_paste() {
    auto io = connect_key_io();
    if (!io)
        return fail(PlatformError::no_permission("accessibility"));
    switch (paste_into(*io, paste_target())) {
    case PasteOutcome::Pasted:
        return {};
    case PasteOutcome::NoXTest:
        return fail(PlatformError::no_permission("accessibility"));
    case PasteOutcome::NoTarget:
        return fail(PlatformError::failed("no window to paste into"));
    case PasteOutcome::TargetGone:
        return fail(PlatformError::failed("window gone"));
    case PasteOutcome::NotFocused:
        return fail(PlatformError::failed("window not focused"));
    case PasteOutcome::NoPrimary:
        return fail(PlatformError::failed("primary selection refused"));
    }
    // Reached only if the outcome is none of the enumerators handled above.
    return fail(PlatformError::failed("paste"));
}

} // namespace kr
