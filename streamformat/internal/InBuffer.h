// Byte buffers of the decoder's authoring tools.
//
// CKTLDecInBuffer is a fixed-size byte buffer with independent read and write positions and
// big-endian reads and writes of 1 to 8 bytes (the PBR database is built and parsed with it).
// CKTLDecInCirBuffer is a ring of bytes derived from it: the read position chases the write
// position and the count says how many bytes lie between them.
//
// Both own their storage. Nothing reads or writes outside it: every operation that would is
// refused (0 or false) and changes nothing. A buffer's kind is fixed at construction (0 linear,
// 1 ring); the linear operations are refused on a ring, and the ring hides them with its own.
#pragma once

#include <cstdint>
#include <vector>

class CKTLDecInBuffer {
  public:
    static constexpr unsigned kLinear = 0;
    static constexpr unsigned kRing = 1;

    // nSize zero bytes of storage; none for 0 or less.
    CKTLDecInBuffer(unsigned nKind, int nSize);
    virtual ~CKTLDecInBuffer() = default;

    // Copies min(n, size - read position) bytes to p and advances; 0 for a null p or a read
    // position at or past the end.
    unsigned ReadBuffer(void* p, unsigned n);
    // n big-endian bytes (the first most significant) into v; returns n, or 0 with v unchanged
    // for n above the width of v or fewer than n bytes left. n = 0 sets v to 0 (not the 1-byte
    // form, which reads exactly one byte).
    unsigned ReadBuffer(unsigned long long& v, unsigned n);
    unsigned ReadBuffer(unsigned int& v, unsigned n);
    unsigned ReadBuffer(unsigned short& v, unsigned n);
    unsigned ReadBuffer(unsigned char& v, unsigned n);

    // Copies n bytes at the write position and advances; 0 (nothing written) for a null p or
    // when they do not fit before the end.
    unsigned WriteBuffer(const void* p, unsigned n);
    // The low n bytes of v, most significant first; 0 when n is above the width of v or the
    // bytes do not fit.
    unsigned WriteBuffer(unsigned long long v, unsigned n);
    unsigned WriteBuffer(unsigned int v, unsigned n);
    unsigned WriteBuffer(unsigned short v, unsigned n);
    unsigned WriteBuffer(unsigned char v, unsigned n);

    // Moves the read position forward by n / to p; refused when it would be at or past the end.
    bool AdvanceReadPos(unsigned n);
    bool SetReadPos(unsigned p);
    // The positions; the read position reads 0 on a ring.
    unsigned GetReadPos() const;
    unsigned GetWritePos() const;
    unsigned GetSize() const { return m_nSize; }
    unsigned GetKind() const { return m_nKind; }
    const unsigned char* GetData() const { return m_Data.data(); }

    // Positions and count to 0, the storage zero-filled.
    void ResetBuffer();
    // Frees the storage; size and count 0.
    void Delete();

  protected:
    bool IsLinear() const { return m_nKind == kLinear; }
    unsigned ReadNumber(unsigned long long& v, unsigned n, unsigned width);
    unsigned WriteNumber(unsigned long long v, unsigned n, unsigned width);

    std::vector<unsigned char> m_Data; // the bytes, m_nSize of them
    unsigned m_nSize = 0;              // bytes of storage
    unsigned m_nReadPos = 0;           // byte offset of the next read
    unsigned m_nWritePos = 0;          // byte offset of the next write
    unsigned m_nCount = 0;             // bytes held (ring only)
    unsigned m_nKind = kLinear;        // 0 linear, 1 ring
};

class CKTLDecInCirBuffer : public CKTLDecInBuffer {
  public:
    explicit CKTLDecInCirBuffer(unsigned nSize);

    // The size becomes (nKB AND 0xFFFFFF) x 1024 bytes of zero-filled storage; positions and
    // count restart at 0. False only when memory runs out.
    bool ReallocBuffer(unsigned nKB);
    void flush() { ResetBuffer(); }
    bool IsEmpty() const { return m_nCount == 0; }
    unsigned GetNumWords() const { return m_nCount; }                // bytes held
    unsigned GetNumEmptyWords() const { return m_nSize - m_nCount; } // bytes free

    // Appends n bytes, continuing at the start of the storage past its end; refused for a null
    // p or when n exceeds the free bytes.
    bool WriteBuffer(const unsigned char* p, unsigned n);
    // Takes n bytes from the read position (wrapping); 0 for a null p, an empty ring or n above
    // the count, else n.
    int ReadBuffer(void* p, unsigned n);
    // As ReadBuffer without taking the bytes.
    int PeekBuffer(void* p, unsigned n) const;
    // Drops n bytes; refused for an empty ring or n above the count.
    bool AdvanceReadPos(unsigned n);
    // Drops bytes up to ring position p; refused when p is before the read position.
    bool SetReadPos(unsigned p);

  private:
    void CopyOut(void* p, unsigned n) const;
};
