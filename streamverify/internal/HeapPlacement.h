// The heap a verification works in, prepared before the decode starts. On this kind of machine
// the first touch of each fresh 4 KB page costs several microseconds even when the page was made
// resident in advance, and a verification of a lossy stream touches some 1.2 MB of heap (the
// frame decoder, the read cache, the decode buffers and the code tables): a large share of a run
// on a short stream. One 2 MB page holds all of it for the cost of a few of those touches.
#pragma once

#include <cstddef>

namespace heapplacement {

// The bytes of one large page and the heap made resident from its start.
inline constexpr size_t kLargePageBytes = size_t(2) << 20;
inline constexpr size_t kResidentBytes = size_t(1344) << 10;

// Raises the C library's heap thresholds (RaiseHeapThresholds), then tries PlaceOnLargePage and
// makes kResidentBytes resident from where the heap's next blocks start. The program's work and results are
// the same whichever way it goes; only the cost of the first touches differs.
void PrepareHeap();

// Blocks up to 16 MB come from the heap (not from mappings of their own), and the heap keeps up
// to 64 MB of freed memory instead of returning it to the kernel.
void RaiseHeapThresholds();

// Raises the heap thresholds, then makes the heap's next fresh blocks start on a 2 MB boundary inside a range
// the kernel is asked to back with one large page: a block held for the rest of the process (never touched
// but at its start) fills the heap up to the boundary. Returns the boundary, or nullptr when the heap is not
// the C library's own contiguous one or a step does not come out as planned (nothing is held then). Once
// done, later calls return nullptr.
void* PlaceOnLargePage();

} // namespace heapplacement
