#include "clips/clips.h"

namespace kr {
void start_clip_watcher(Application&) {}
void wake_clip_watcher() {}
} // namespace kr
