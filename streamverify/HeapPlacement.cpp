#include "streamverify/internal/HeapPlacement.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace heapplacement {

namespace {

constexpr uintptr_t kLarge = kLargePageBytes;
// A heap block's bookkeeping in front of its bytes (two words); its header word alone is what a
// request pays beyond its own bytes, and blocks are whole multiples of 16 bytes, at least 32.
constexpr uintptr_t kBlockFront = 2 * sizeof(size_t);
constexpr uintptr_t kHeaderWord = sizeof(size_t);
constexpr uintptr_t kMinBlock = 32;

// The block that fills the heap up to the large page: held, so that no block is placed there.
void* g_filler = nullptr;

void MakeResident(uintptr_t first, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t page = 4096;
    const uintptr_t from = (first + page - 1) & ~(page - 1);
    const uintptr_t to = (first + bytes) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)first;
    (void)bytes;
#endif
}

} // namespace

void RaiseHeapThresholds() {
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void* PlaceOnLargePage() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    if (g_filler != nullptr) return nullptr;
    RaiseHeapThresholds(); // the blocks below come from the heap, and what is freed stays there
    // The heap's free end (its top block) runs from `top` to the program break.
    void* const brk = sbrk(0);
    if (brk == reinterpret_cast<void*>(-1)) return nullptr;
    const uintptr_t top = uintptr_t(brk) - mallinfo2().keepcost;
    uintptr_t large = (top + kLarge - 1) & ~(kLarge - 1);
    if (large - top < kMinBlock) large += kLarge;
    // 1. One block from `top` past the end of the large range: the break moves beyond it, and the
    // heap writes its bookkeeping only below and above the range, which stays untouched.
    void* const span = std::malloc(large + kLarge - top);
    if (span == nullptr) return nullptr;
    if (uintptr_t(span) != top + kBlockFront) {
        std::free(span);
        return nullptr;
    }
    // 2. The range asked for as one large page; the kernel serves it at its first touch.
    if (madvise(reinterpret_cast<void*>(large), kLarge, MADV_HUGEPAGE) != 0) {
        std::free(span);
        return nullptr;
    }
    // 3. The block cut back to end at the range's start: the rest returns to the heap's free end,
    // whose bookkeeping, written at the range's start, is that first touch. The heap's next
    // fresh blocks start there.
    void* const filler = std::realloc(span, large - top - kHeaderWord);
    if (filler == nullptr) {
        std::free(span);
        return nullptr;
    }
    g_filler = filler;
    if (filler != span) return nullptr; // moved: held all the same, the heap is as it is
    return reinterpret_cast<void*>(large);
#else
    return nullptr;
#endif
}

void PrepareHeap() {
    RaiseHeapThresholds();
    if (void* large = PlaceOnLargePage()) {
        // Resident already when the large page was granted; page by page otherwise.
        MakeResident(uintptr_t(large), kResidentBytes);
        return;
    }
    // Where the heap's next blocks will be: made resident through a block of that size, freed.
    void* block = std::malloc(kResidentBytes);
    if (block == nullptr) return;
    MakeResident(uintptr_t(block), kResidentBytes);
    std::free(block);
}

} // namespace heapplacement
