// The decoder's frame buffers: the word buffer (an MSB-first bit reader over 32-bit words) and
// the byte buffer with a read position.
//
// Words hold stream bits most significant bit first: after a fill, the first stream byte of a
// word is its top byte. Byte-order codes used by every fill of a word buffer and by GetWord:
// 1 means the stream is stored big-endian (bytes in stream order); any other value means
// little-endian 16-bit words (each pair of bytes swapped).
#pragma once

#include <cstdint>
#include <cstdio>

#include "streamformat/internal/DecFrameBufferBase.h"

class CKTLDecFrameBuffer : public CKTLDecFrameBufferBase {
  public:
    uint32_t* m_pnBuffer;  // the storage, owned when m_bOwnBuffer is set
    uint32_t* m_pnReadBuf; // the words ExtractBits reads (usually m_pnBuffer)
    int32_t m_nBitPos;     // bit position from the start of m_pnReadBuf
    // Bits readable from m_pnReadBuf. -1 (the default) means: the fill mark when m_pnReadBuf is
    // m_pnBuffer, no limit for words attached from elsewhere without a size. A buffer pointed at
    // storage kept elsewhere (not owning) must have its fill mark m_nSize set to the words held.
    int32_t m_nReadLimitBits;
    bool m_bReadOverrun; // a read reached past the readable bits (they read as zeros)

    CKTLDecFrameBuffer();
    ~CKTLDecFrameBuffer() override;

    bool ReallocBuffer(int n, bool zero) override;
    void ResetBuffer() override;
    void EmptyFrame() override;
    bool FillFrameBuffer(FILE* file, unsigned bytes, unsigned byteOrder, bool exact) override;
    bool FillFrameBuffer(CKTLDecRawFrameBuffer* source, unsigned bytes, unsigned byteOrder,
                         bool exact) override;
    // Fills from bytes in memory, like the other fills.
    bool FillFrameBuffer(const unsigned char* bytes, unsigned count, unsigned byteOrder);

    // Points the reader at nWords words held elsewhere (bit position 0); reads are bounded by
    // them. The words are not owned.
    void SetReadBuffer(uint32_t* words, int32_t nWords);
    // Reader at the first bit of the own storage, bounded by the fill mark; clears the overrun.
    void ResetReader();

    // The next n bits (1-32), most significant first, right-aligned; advances by n. Bits past the
    // readable end read as zeros and set m_bReadOverrun. 0 on a byte buffer or for n <= 0.
    unsigned ExtractBits(int n);
    void AdvanceNumBytes(unsigned n);
    void Advance2NextByte();
    // Bits readable from m_pnReadBuf (see m_nReadLimitBits); INT64_MAX when unbounded.
    int64_t ReadableBits() const;

  private:
    bool FillFromBytes(const unsigned char* scratch, unsigned got, unsigned wanted, unsigned byteOrder,
                       bool exact);
};

class CKTLDecRawFrameBuffer : public CKTLDecFrameBufferBase {
  public:
    unsigned char* m_pbBuffer; // the storage, owned when m_bOwnBuffer is set
    int32_t m_nReadPos;        // offset of the next byte to read

    CKTLDecRawFrameBuffer();
    ~CKTLDecRawFrameBuffer() override;

    bool ReallocBuffer(int n, bool zero) override;
    void ResetBuffer() override;
    void EmptyFrame() override;
    bool FillFrameBuffer(FILE* file, unsigned bytes, unsigned byteOrder, bool exact) override;
    bool FillFrameBuffer(CKTLDecRawFrameBuffer* source, unsigned bytes, unsigned byteOrder,
                         bool exact) override;
    // Copies the first n bytes of this buffer to dst at offset `at`; false when dst is null or
    // dst's fill mark is below at + n.
    virtual bool CopyBuffer(CKTLDecRawFrameBuffer* dst, int at, int n) const;

    bool FillFrameRawBuffer(FILE* file, unsigned n);
    bool FillFrameRawBuffer(const unsigned char* src, unsigned n);
    bool FillFrameRawBuffer(CKTLDecRawFrameBuffer* src, unsigned n);
    bool FillFrameRawBuffer(const unsigned char* src, int at, unsigned n);
    bool FillFrameRawBuffer(CKTLDecRawFrameBuffer* src, int at, unsigned n);

    unsigned ExtractRawBytes(void* dst, unsigned n);
    bool SetRawReadPos(int32_t pos);
    bool GetWord(unsigned byteOrder, unsigned& word) const;
    bool ReverseByteOrder(CKTLDecRawFrameBuffer* src, unsigned bits);
};
