#pragma once
// A hotkey backend for tests: records what is grabbed, refuses the combinations a test marks as held by
// another program, and lets the test press keys.
#include "shortcuts/hotkey_facility.h"

#include <set>

namespace kr::fakes {

class FakeHotkeys final : public HotkeyBackend {
  public:
    struct Shared {
        std::set<std::uint32_t> grabbed;
        std::set<std::uint32_t> held_elsewhere;
        HotkeyHandler handler;
        int grabs = 0;
    };
    explicit FakeHotkeys(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    bool grab(Hotkey h) override {
        ++m_shared->grabs;
        if (m_shared->held_elsewhere.contains(hotkey_id(h)))
            return false;
        m_shared->grabbed.insert(hotkey_id(h));
        return true;
    }
    void ungrab(Hotkey h) override { m_shared->grabbed.erase(hotkey_id(h)); }
    void set_handler(HotkeyHandler handler) override { m_shared->handler = std::move(handler); }

  private:
    std::shared_ptr<Shared> m_shared;
};

// Installs a fake backend in the facility and answers its shared record.
inline std::shared_ptr<FakeHotkeys::Shared> install_fake_hotkeys(HotkeyFacility& facility) {
    auto shared = std::make_shared<FakeHotkeys::Shared>();
    facility.use_backend(std::make_unique<FakeHotkeys>(shared));
    return shared;
}

} // namespace kr::fakes
