#pragma once
// Page commands of on-device translation: translate_local, translate_status, translate_prepare (on the task
// pool, since every bridge call blocks), and copy_text, which puts a translation on the clipboard.
#include "base/result.h"

namespace kr {

class Application;
Result<void> register_translate_commands(Application& app);

} // namespace kr
