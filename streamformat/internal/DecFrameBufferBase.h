// Abstract base of the buffers through which encoded frames are read.
//
// Two kinds derive from it (decoder/frontend/DecFrameBuffer.h): the word buffer
// CKTLDecFrameBuffer, an MSB-first bit reader over 32-bit words, and the byte buffer
// CKTLDecRawFrameBuffer, a raw byte store with a read position. The base holds what they share:
// the buffer kind, the fill mark, the capacity and whether the buffer owns its storage.
#pragma once

#include <cstdint>
#include <cstdio>

class CKTLDecRawFrameBuffer;

enum : int32_t {
    KTL_FRAMEBUFFER_UNSPECIFIED = 0,
    KTL_FRAMEBUFFER_WORDS = 1, // CKTLDecFrameBuffer
    KTL_FRAMEBUFFER_BYTES = 2  // CKTLDecRawFrameBuffer
};

class CKTLDecFrameBufferBase {
  public:
    int32_t m_nBufType;   // 0 unspecified, 1 word buffer, 2 byte buffer
    int32_t m_nSize;      // fill mark: units (words or bytes) holding data
    int32_t m_nWordBits;  // 32, the bits of a storage word
    bool m_bOwnBuffer;    // the buffer allocates, grows and frees its own storage
    int32_t m_nAllocSize; // capacity in units

    CKTLDecFrameBufferBase()
        : m_nBufType(KTL_FRAMEBUFFER_UNSPECIFIED), m_nSize(0), m_nWordBits(32), m_bOwnBuffer(false),
          m_nAllocSize(0) {}
    explicit CKTLDecFrameBufferBase(int bufferType)
        : m_nBufType(bufferType), m_nSize(0), m_nWordBits(32), m_bOwnBuffer(false), m_nAllocSize(0) {}
    virtual ~CKTLDecFrameBufferBase() {}

    CKTLDecFrameBufferBase(const CKTLDecFrameBufferBase&) = delete;
    CKTLDecFrameBufferBase& operator=(const CKTLDecFrameBufferBase&) = delete;

    // Room for n + 1 units when owning and of the right kind (content kept unless zero is
    // asked, then all zeroed); fill mark = n. False when not owning or of another kind.
    virtual bool ReallocBuffer(int n, bool zero) = 0;
    // Zeroes the storage and the fill mark.
    virtual void ResetBuffer() = 0;
    // Frees the storage when owning.
    virtual void EmptyFrame() = 0;
    // Loads a frame of `bytes` bytes arranged into units by the byte order (1: big-endian words;
    // otherwise little-endian 16-bit words). A short read empties the buffer and fails when
    // exact is set or nothing arrived; otherwise what was read is kept.
    virtual bool FillFrameBuffer(FILE* file, unsigned bytes, unsigned byteOrder, bool exact) = 0;
    virtual bool FillFrameBuffer(CKTLDecRawFrameBuffer* source, unsigned bytes, unsigned byteOrder,
                                 bool exact) = 0;
};

// A new, empty byte buffer (kind 2, no storage, read position 0), and its release through the
// virtual destructor (a null pointer is ignored).
CKTLDecRawFrameBuffer* KTL_Alloc_RawFrameBuffer();
void KTL_DeAlloc_RawFrameBuffer(CKTLDecRawFrameBuffer* buffer);
