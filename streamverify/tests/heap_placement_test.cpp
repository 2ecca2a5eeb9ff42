// The verifier's heap placement: with the C library's own heap the next fresh block starts on
// the 2 MB boundary returned, the range is backed by one large page where the kernel offers them,
// and the placement is done once; under a sanitizer's allocator nothing is placed and the heap
// works as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "streamverify/internal/HeapPlacement.h"

extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace {

bool SanitizerAllocator() {
    return &__asan_init != nullptr || &__tsan_init != nullptr;
}

// Whether the kernel grants large pages to a range asked for them (mode "always" or "madvise").
bool LargePagesOffered() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
}

// The "AnonHugePages" kilobytes of the mapping holding address a, -1 when none is listed.
long LargePageKBAt(uintptr_t a) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
            inside = a >= from && a < to;
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0)
            return std::strtol(line.c_str() + 14, nullptr, 10);
    }
    return -1;
}

TEST(HeapPlacement, NextFreshBlockStartsOnTheLargePage) {
    void* const large = heapplacement::PlaceOnLargePage();
    if (SanitizerAllocator()) {
        // The sanitizer's allocator is not the heap the placement knows: nothing is placed.
        EXPECT_EQ(large, nullptr);
    } else {
        ASSERT_NE(large, nullptr);
        const uintptr_t at = reinterpret_cast<uintptr_t>(large);
        EXPECT_EQ(at % heapplacement::kLargePageBytes, 0u);
        // Larger than any block freed before: it comes from the heap's fresh end, which now starts
        // on the boundary (the block's bytes after its two bookkeeping words).
        const size_t bytes = size_t(300) << 10;
        char* const block = static_cast<char*>(std::malloc(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block), at + 2 * sizeof(size_t));
        std::memset(block, 0x5A, bytes);
        EXPECT_EQ(block[bytes - 1], 0x5A);
        if (LargePagesOffered()) {
            EXPECT_EQ(LargePageKBAt(at), 2048);
        }
        std::free(block);
    }
    // Once only.
    EXPECT_EQ(heapplacement::PlaceOnLargePage(), nullptr);
    // The heap serves blocks as before afterwards, a large one included.
    heapplacement::PrepareHeap();
    void* const after = std::malloc(heapplacement::kResidentBytes);
    ASSERT_NE(after, nullptr);
    std::memset(after, 1, heapplacement::kResidentBytes);
    std::free(after);
}

} // namespace
