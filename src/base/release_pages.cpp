#include "base/release_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kr {

void release_pages(std::vector<std::uint8_t>& bytes) {
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Whole pages inside the buffer only: the allocator's own bookkeeping lies just before and after it.
    const std::uintptr_t first = (begin + 64 + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes.capacity()) & ~(page - 1);
    if (bytes.capacity() >= (std::size_t(1) << 20) && last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    std::vector<std::uint8_t>().swap(bytes);
}

std::shared_ptr<const std::vector<std::uint8_t>> share_releasing(std::vector<std::uint8_t>&& bytes) {
    // Should the control block fail to allocate, shared_ptr itself runs the deleter.
    return std::shared_ptr<const std::vector<std::uint8_t>>(
        new std::vector<std::uint8_t>(std::move(bytes)), [](const std::vector<std::uint8_t>* p) {
            auto* v = const_cast<std::vector<std::uint8_t>*>(p);
            release_pages(*v);
            delete v;
        });
}

} // namespace kr
