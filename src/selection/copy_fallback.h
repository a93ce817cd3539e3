#pragma once
// The synthetic copy: saves every CLIPBOARD target, sends Ctrl+C, reads the copied text and puts the saved
// targets back. Publishes selection_copy_active / restored_change_count for the clipboard watcher. Worker
// thread only (the restore waits for the main thread).
#include <optional>
#include <string>

namespace kr {

std::optional<std::string> copy_selection_through_clipboard();

} // namespace kr
