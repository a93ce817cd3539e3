#include "tray/links.h"

#include <mutex>

namespace kr {
namespace {

struct Slot {
    std::mutex mutex;
    TrayLinks links;
};

// Never destroyed: a detached refresh thread may still read it while the process exits.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

} // namespace

void set_tray_links(TrayLinks links) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.links = std::move(links);
}

TrayLinks tray_links() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.links;
}

Capabilities tray_capabilities(const TrayInputs& in) {
    return in.capabilities ? in.capabilities() : platform().platform_capabilities();
}

Settings tray_settings(const TrayInputs& in) {
    return in.settings ? in.settings() : build_default_settings(tray_capabilities(in));
}

RecordingStatus tray_recording(const TrayInputs& in) {
    return in.recording_status ? in.recording_status() : RecordingStatus{};
}

} // namespace kr
