#pragma once
// Values the clipboard watcher shares with the selection reader, which copies the selection through the
// clipboard and puts the previous contents back: while it does, the watcher looks away, and the contents it
// put back are not recorded.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kr {

// On while the selection reader copies through the clipboard.
std::atomic<bool>& selection_copy_active();
// The clipboard change count after the selection reader restored the previous contents; -2 until written.
std::atomic<std::int64_t>& restored_change_count();
// The program-wide clipboard change count: how many times CLIPBOARD changed owner since the watcher
// connected (it moves for every copy, including the program's own). 0 before. The watcher thread counts the
// X events as they arrive, so right after a copy the count may still be the old one: wait for it.
std::int64_t clipboard_change_count();
// Waits until the count differs from `from`, at most `limit`; answers the count then (== from on time-out).
std::int64_t wait_clipboard_change(std::int64_t from, std::chrono::milliseconds limit);

} // namespace kr
