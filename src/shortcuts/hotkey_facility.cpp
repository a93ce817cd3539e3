/*
 * Public calls wrap their work in a lambda for the main thread, where do_register and
 * do_unregister keep m_held in step with the backend's grabs. Because those lambdas run on one
 * thread, the map needs no lock. The backend is created by the first operation that needs it.
 */
#include "shortcuts/hotkey_facility.h"

#include "base/main_thread.h"

#include <chrono>
#include <cstdio>

namespace kr {
namespace {
// Registration waits for the main thread; the bound only keeps a wedged main loop from hanging a worker.
constexpr auto kMainWait = std::chrono::seconds(10);
} // namespace

HotkeyFacility::HotkeyFacility(HotkeyHandler handler, BackendFactory factory)
    : m_handler(std::move(handler)), m_factory(std::move(factory)) {}

HotkeyFacility::~HotkeyFacility() = default;

void HotkeyFacility::use_backend(std::unique_ptr<HotkeyBackend> backend) {
    // Old entries are dropped without ungrabbing, as they describe grabs of the backend being
    // replaced. Marking the factory as tried means a null backend stays null.
    m_held.clear();
    m_backend = std::move(backend);
    m_factory_tried = true;
    if (m_backend)
        m_backend->set_handler(m_handler);
}

HotkeyBackend* HotkeyFacility::backend() {
    if (!m_backend && !m_factory_tried) {
        // Set before the call, so a failed factory is not retried and its message is printed once;
        // later registrations just fail.
        m_factory_tried = true;
        auto made = m_factory();
        if (!made) {
            std::fprintf(stderr, "[shortcuts] global shortcuts unavailable: %s\n", made.error().c_str());
            return nullptr;
        }
        m_backend = std::move(*made);
        m_backend->set_handler(m_handler);
    }
    return m_backend.get();
}

bool HotkeyFacility::do_register(Hotkey hotkey) {
    std::uint32_t id = hotkey_id(hotkey);
    if (m_held.contains(id))
        return true;
    HotkeyBackend* b = backend();
    if (!b || !b->grab(hotkey))
        return false;
    // Recorded only after a successful grab, so a refused hotkey can be tried again.
    m_held.emplace(id, hotkey);
    return true;
}

void HotkeyFacility::do_unregister(std::uint32_t id) {
    auto it = m_held.find(id);
    if (it == m_held.end())
        return;
    if (HotkeyBackend* b = backend())
        b->ungrab(it->second);
    m_held.erase(it);
}

Result<void> HotkeyFacility::register_hotkey(Hotkey hotkey) {
    auto done = post_to_main_and_wait([this, hotkey] { return do_register(hotkey); }, kMainWait);
    // No answer within the wait is reported the same way as a refused grab.
    if (!done || !*done)
        return fail(std::string("taken"));
    return {};
}

void HotkeyFacility::unregister(std::uint32_t id) {
    (void)post_to_main_and_wait([this, id] { do_unregister(id); }, kMainWait);
}

void HotkeyFacility::unregister_all() {
    (void)post_to_main_and_wait(
        [this] {
            // Each round erases the entry it names, so the loop ends. Draining in one posted step
            // keeps other threads' registrations from slipping in between.
            while (!m_held.empty())
                do_unregister(m_held.begin()->first);
        },
        kMainWait);
}

bool HotkeyFacility::is_registered(std::uint32_t id) {
    auto held = post_to_main_and_wait([this, id] { return m_held.contains(id); }, kMainWait);
    return held && *held;
}

void HotkeyFacility::set_registered(Hotkey hotkey, bool wanted) {
    (void)post_to_main_and_wait(
        [this, hotkey, wanted] {
            bool held = m_held.contains(hotkey_id(hotkey));
            // The result is dropped: a refused hotkey stays out of m_held, and the next call tries
            // it again.
            if (wanted && !held)
                do_register(hotkey);
            if (!wanted && held)
                do_unregister(hotkey_id(hotkey));
        },
        kMainWait);
}

} // namespace kr
