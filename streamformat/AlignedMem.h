// Zeroed, 32-byte aligned memory blocks for sample and work buffers.
//
// Every block obtained here is returned through ktl_aligned_free / ReclaimMem. The pointer the
// system allocator returned is kept in a pointer-sized slot just before the aligned start.
#pragma once

#include <cstddef>

// size bytes, zeroed, 32-byte aligned. When the system has no memory, reports
// "ktl_aligned_malloc failed" (no line end) on the library's report channel (SfReport.h: standard
// output unless a sink is set) and throws std::bad_alloc.
void* ktl_aligned_malloc(unsigned size);
// Returns a block; null is ignored.
void ktl_aligned_free(void* p);

// ktl_aligned_malloc(bytes).
void* AssignMemChar(unsigned bytes);
// Room for `words` zeroed 32-bit values.
int* AssignMem(unsigned words);
// ktl_aligned_free(p); callers set their pointer to null afterwards.
void ReclaimMem(void* p);
// Does nothing.
void memoryscraps();

namespace ktl_aligned_detail {
// The system allocator the helpers use (std::malloc unless replaced); tests substitute a
// failing allocator through it to exercise the out-of-memory path.
using SystemAlloc = void* (*)(std::size_t);
extern SystemAlloc systemAlloc;
} // namespace ktl_aligned_detail
