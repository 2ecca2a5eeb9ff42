// CBuffer: a growable buffer of elements over the aligned allocator. The buffer owns its block
// unless a holder points m_pData into another buffer (a sample bin's window) and clears it before
// destruction. Allocation failure throws as the aligned allocator does.
#pragma once

#include <cstdint>

// A growable buffer of elements over the aligned allocator: element count, byte length,
// bytes used, element size and data. Starts empty.
template <typename T> class CBuffer {
  public:
    CBuffer() = default;
    ~CBuffer() { Free(); }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Makes room for n elements (zeroed, nothing used); keeps the block when its length already
    // matches.
    void Alloc(uint32_t n);
    void Free();

    // Appends the other buffer's used bytes to this buffer's; returns this buffer.
    CBuffer& operator+(const CBuffer& other);

    uint32_t m_nuNumElements = 0;
    uint32_t m_nuByteLength = 0;
    uint32_t m_nuBytesUsed = 0;
    uint32_t m_nuElementSize = sizeof(T);
    T* m_pData = nullptr;
};
