// The capture operations of the platform. They block the calling thread and may run on many threads at once.
#include "capture/grab.h"
#include "capture/window_list.h"
#include "capture/window_shot.h"
#include "platform/linux/linux_platform.h"

namespace kr {

PResult<BgraImage> LinuxPlatform::capture_rect(Rect rect) { return capture::grab_rect(rect); }

std::vector<OnScreenWindow> LinuxPlatform::list_on_screen_windows() { return capture::list_windows(); }

PResult<WindowShot> LinuxPlatform::capture_window(std::uint32_t window_id, bool with_shadow) {
    return capture::shoot_window(window_id, with_shadow);
}

} // namespace kr
