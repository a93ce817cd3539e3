#pragma once
// The global-shortcut facility: registers hotkeys with the system and reports their presses. The system side
// is a HotkeyBackend (X11 key grabs in the program, a fake in tests); the facility keeps which hotkeys this
// program holds and does every backend call on the main thread. Callable from any thread: off the main
// thread a call posts its work there and waits for it.
#include "base/result.h"
#include "shortcuts/accelerator.h"

#include <functional>
#include <map>
#include <memory>

namespace kr {

using HotkeyHandler = std::function<void(std::uint32_t id, bool pressed)>;

class HotkeyBackend {
  public:
    virtual ~HotkeyBackend() = default;
    // False when the system refuses the combination (another program holds it) or cannot produce the key.
    virtual bool grab(Hotkey hotkey) = 0;
    virtual void ungrab(Hotkey hotkey) = 0;
    // Called on the main thread for every press and release of a grabbed hotkey.
    virtual void set_handler(HotkeyHandler handler) = 0;
};

// The X11 backend on its own display connection (x11_hotkeys.cpp); an error text when X cannot be reached.
Result<std::unique_ptr<HotkeyBackend>> make_x11_hotkey_backend();

// The X server time of the last hotkey press (0 before the first). Any thread.
std::uint32_t last_hotkey_time();

// The X server time of the press whose handler runs now, 0 outside one (a menu item, a page command). A window
// shown for that press asks the window manager for the focus with this time, however late it comes: the press
// is the user's act, and a newer one elsewhere rightly wins. 0 on any thread but the main one.
std::uint32_t current_hotkey_press();

class HotkeyFacility {
  public:
    // The backend is made on first use, so that building an Application needs no display.
    using BackendFactory = std::function<Result<std::unique_ptr<HotkeyBackend>>()>;
    explicit HotkeyFacility(HotkeyHandler handler, BackendFactory factory = make_x11_hotkey_backend);
    ~HotkeyFacility();
    HotkeyFacility(const HotkeyFacility&) = delete;

    // Replaces the backend (tests). Main thread.
    void use_backend(std::unique_ptr<HotkeyBackend> backend);

    // "taken" when the system refuses it; registering a held hotkey again succeeds without a new grab.
    Result<void> register_hotkey(Hotkey hotkey);
    void unregister(std::uint32_t id);
    void unregister_all();
    [[nodiscard]] bool is_registered(std::uint32_t id);
    // Registers or unregisters one hotkey in one main-thread step, so a check and its change cannot be
    // separated by another thread's change.
    void set_registered(Hotkey hotkey, bool wanted);

  private:
    HotkeyBackend* backend(); // main thread
    bool do_register(Hotkey hotkey);
    void do_unregister(std::uint32_t id);

    HotkeyHandler m_handler;
    BackendFactory m_factory;
    bool m_factory_tried = false;
    std::unique_ptr<HotkeyBackend> m_backend;
    std::map<std::uint32_t, Hotkey> m_held; // main thread only
};

} // namespace kr
