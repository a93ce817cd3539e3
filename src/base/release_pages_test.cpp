// Dropped frozen screens must leave the process's resident memory, also once glibc keeps such blocks in its
// heaps instead of unmapping them.
#include "base/release_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace kr {
namespace {

long resident_kb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr std::size_t kBytes = 24u << 20;

std::vector<std::uint8_t> touched(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::memset(v.data(), 0x5a, n);
    return v;
}

TEST(ReleasePages, BlocksKeptInTheHeapStillLeaveResidentMemory) {
    // On a thread of its own, as the capture threads are: glibc gives it its own arena.
    std::thread([] {
        // One block freed from its own mapping raises glibc's threshold: the next ones stay in the heap.
        { auto warm = touched(kBytes); }
        struct Case {
            bool shared;
        };
        for (Case c : {Case{false}, Case{true}}) {
            auto keep_apart = touched(1 << 16);
            auto big = touched(kBytes);
            auto above = touched(1 << 16); // the block is not the heap's top, so free alone would keep it
            long before = resident_kb();
            if (c.shared) {
                auto shared = share_releasing(std::move(big));
                auto second_holder = shared;
                shared.reset();
                EXPECT_GT(resident_kb(), before - 1024) << "released while still held";
                second_holder.reset();
            } else {
                release_pages(big);
                EXPECT_TRUE(big.empty());
            }
            // A quarter kept for what the allocator itself touches (AddressSanitizer's shadow memory among it).
            long after = resident_kb();
            EXPECT_LT(after, before - long(kBytes / 1024) * 3 / 4) << "shared " << c.shared;
        }
    }).join();
}

TEST(ReleasePages, ReusedBlockReadsAsAnyNewBlockAndSmallOnesAreLeftAlone) {
    std::vector<std::uint8_t> small(1000, 7);
    release_pages(small);
    EXPECT_TRUE(small.empty());
    std::vector<std::uint8_t> empty;
    release_pages(empty);
    // A block allocated where a released one was holds what it is given.
    auto big = touched(kBytes);
    release_pages(big);
    std::vector<std::uint8_t> again(kBytes, 3);
    EXPECT_EQ(again[kBytes / 2], 3);
    EXPECT_EQ(again.back(), 3);
}

} // namespace
} // namespace kr
