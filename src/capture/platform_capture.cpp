// The capture operations of the platform. They block the calling thread and may run on many threads at once.
#include "capture/grab.h"
#include "platform/linux/linux_platform.h"

namespace kr {

PResult<BgraImage> LinuxPlatform::capture_rect(Rect rect) { return capture::grab_rect(rect); }

} // namespace kr
