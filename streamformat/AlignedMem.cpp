#include "streamformat/AlignedMem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streamformat/SfReport.h"

namespace ktl_aligned_detail {
SystemAlloc systemAlloc = &std::malloc;
}

namespace {
constexpr std::uintptr_t kAlign = 32;
constexpr std::size_t kSlot = sizeof(void*); // the hidden region pointer

// Allocates nothing of its own, so that it can report a failed allocation.
[[noreturn]] void OutOfMemory() {
    g_sfReport.Put(ktlreport::Stream::Out, "ktl_aligned_malloc failed");
    g_sfReport.FailOutOfMemory();
}
} // namespace

void* ktl_aligned_malloc(unsigned size) {
    // Room for the block, the alignment and the pointer slot, whatever the system alignment.
    const std::size_t regionSize = static_cast<std::size_t>(size) + kAlign + kSlot;
    void* region = ktl_aligned_detail::systemAlloc(regionSize);
    if (region == nullptr) {
        OutOfMemory();
    }
    std::memset(region, 0, regionSize);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t aligned = (start + kSlot + kAlign - 1) & ~(kAlign - 1);
    void* block = reinterpret_cast<void*>(aligned);
    std::memcpy(static_cast<char*>(block) - kSlot, &region, kSlot);
    return block;
}

void ktl_aligned_free(void* p) {
    if (p == nullptr) return;
    void* region;
    std::memcpy(&region, static_cast<char*>(p) - kSlot, kSlot);
    std::free(region);
}

void* AssignMemChar(unsigned bytes) {
    return ktl_aligned_malloc(bytes);
}

int* AssignMem(unsigned words) {
    // words x 4 computed without wrapping: a count too large to address fails as out of memory.
    const unsigned long long bytes = static_cast<unsigned long long>(words) * 4u;
    if (bytes > 0xFFFFFFFFull) {
        OutOfMemory();
    }
    return static_cast<int*>(ktl_aligned_malloc(static_cast<unsigned>(bytes)));
}

void ReclaimMem(void* p) {
    ktl_aligned_free(p);
}

void memoryscraps() {}
