#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "streamverify/internal/StreamVerify.h"

namespace {

// The memory a verification of a lossy stream works in (the frame decoder, the read cache, the
// decode buffers and the code tables its stream uses: some 1.2 MB) is made resident by one call
// before the decode starts, instead of by a page fault at the first touch of each of some three
// hundred fresh pages, each of which cost more than the call's work per page. For that the large blocks come
// from the heap too, and what is freed stays in it for the next allocation. Where the call is not known
// (older kernels) the pages are faulted in one by one as before; the program's work is the same.
void PrepareHeap() {
    // A page made resident and never used costs about a fifth of what it saves when used: the
    // block covers the heap a stereo or 5.1 verification touches (1.1 to 1.25 MB) with a little
    // room, not more.
    constexpr size_t kHeapBytes = size_t(1344) << 10; // 1.3 MB
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    void* block = std::malloc(kHeapBytes);
    if (block == nullptr) return;
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = 4096;
    const uintptr_t first = (uintptr_t(block) + page - 1) & ~(page - 1);
    const uintptr_t last = (uintptr_t(block) + kHeapBytes) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
    std::free(block);
}

} // namespace

int main(int argc, char** argv) {
    PrepareHeap();
    return StreamVerifyMain(argc, argv, KTLVerifyStdio());
}
