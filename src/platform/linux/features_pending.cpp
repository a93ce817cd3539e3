// Operations whose feature has not landed yet. Each answers as the facility's absence would, so callers
// already take their failure paths; the real body replaces the stub in the feature's own file.
#include "platform/linux/linux_platform.h"

namespace kr {
namespace {
PlatformError no_media() { return PlatformError::unsupported("media"); }
} // namespace

void LinuxPlatform::set_accessory_policy() {} // a GTK program has no Dock icon to hide

} // namespace kr
