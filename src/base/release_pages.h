#pragma once
// Large buffers (frozen screens, 8 MB a display) whose memory must go back to the system when they are
// dropped. glibc keeps a freed block in its heaps, resident, once its dynamic threshold has grown past the
// block's size (after the first such free), and malloc_trim cannot shrink the heaps of other threads'
// arenas; the pages are therefore discarded before the block is freed. The block's address range stays
// with the allocator, so a later buffer of that size reuses it without a new mapping.
#include <cstdint>
#include <memory>
#include <vector>

namespace kr {

// Empties `bytes` and gives its pages back to the system now.
void release_pages(std::vector<std::uint8_t>& bytes);

// Shared bytes whose pages go back to the system when the last holder lets go.
std::shared_ptr<const std::vector<std::uint8_t>> share_releasing(std::vector<std::uint8_t>&& bytes);

} // namespace kr
