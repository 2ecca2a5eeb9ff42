// The decoder's word and byte frame buffers.
#include "streamformat/DecFrameBuffer.h"

#include <climits>
#include <cstring>
#include <vector>

namespace {

// Turns 4 stream bytes into a word by the byte-order code.
uint32_t AssembleWord(const unsigned char* b, unsigned byteOrder) {
    // Order 1 is big-endian; any other code swaps the bytes inside each 16-bit half. Bytes 01 02
    // 03 04 give 0x01020304 with order 1 and 0x02010403 otherwise.
    if (byteOrder == 1) return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    return (uint32_t(b[1]) << 24) | (uint32_t(b[0]) << 16) | (uint32_t(b[3]) << 8) | b[2];
}

// Storage handling shared by the word buffer (T = uint32_t) and the byte buffer
// (T = unsigned char); sizes count units of T.

// Zeroes all allocSize units of buf (nothing when there is no storage).
template <typename T> void zeroUnits(T* buf, int32_t allocSize) {
    if (buf != nullptr && allocSize > 0) std::memset(buf, 0, size_t(allocSize) * sizeof(T));
}

// Frees buf when owned, and forgets it either way.
template <typename T> void releaseOwned(T*& buf, bool owned) {
    if (owned) delete[] buf;
    buf = nullptr;
}

// Gives owned storage room for n + 1 units: grows it when smaller (or absent), keeping the
// content unless zero is set; with zero set, all of it is zeroed. False for n < 0 or INT_MAX.
template <typename T> bool reallocOwned(T*& buf, int32_t& allocSize, int n, bool zero) {
    // The storage takes n + 1 units, so INT_MAX is refused before that sum can overflow.
    if (n < 0 || n == INT_MAX) return false;
    if (allocSize < n + 1 || buf == nullptr) {
        // The trailing parentheses zero the new units, so those past the copied content read as
        // zero. The old storage is deleted after this allocation succeeds, so if new throws, buf
        // and allocSize still match.
        T* grown = new T[size_t(n) + 1]();
        if (buf != nullptr && !zero && allocSize > 0) std::memcpy(grown, buf, size_t(allocSize) * sizeof(T));
        delete[] buf;
        buf = grown;
        allocSize = n + 1;
    }
    // Clears the whole capacity rather than n + 1 units: storage kept from a larger frame would
    // otherwise hold old data past the new end.
    if (zero) zeroUnits(buf, allocSize);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Word buffer

CKTLDecFrameBuffer::CKTLDecFrameBuffer()
    : CKTLDecFrameBufferBase(KTL_FRAMEBUFFER_WORDS), m_pnBuffer(nullptr), m_pnReadBuf(nullptr), m_nBitPos(0),
      m_nReadLimitBits(-1), m_bReadOverrun(false) {}

CKTLDecFrameBuffer::~CKTLDecFrameBuffer() {
    releaseOwned(m_pnBuffer, m_bOwnBuffer);
}

// Makes room for n words and sets the fill mark to n; storage that is not owned is refused.
// m_nBitPos stays as it is, so a refill does not rewind the reader; ResetReader does.
bool CKTLDecFrameBuffer::ReallocBuffer(int n, bool zero) {
    if (!m_bOwnBuffer || m_nBufType != KTL_FRAMEBUFFER_WORDS) return false;
    // A reader on the own storage follows it when it moves.
    bool readsOwn = m_pnReadBuf == m_pnBuffer;
    if (!reallocOwned(m_pnBuffer, m_nAllocSize, n, zero)) return false;
    // Two null pointers also compare equal, so the first allocation attaches a reader that had no
    // buffer yet.
    if (readsOwn) m_pnReadBuf = m_pnBuffer;
    m_nSize = n;
    return true;
}

void CKTLDecFrameBuffer::ResetBuffer() {
    if (m_nBufType != KTL_FRAMEBUFFER_WORDS) return;
    zeroUnits(m_pnBuffer, m_nAllocSize);
    m_nSize = 0;
}

void CKTLDecFrameBuffer::EmptyFrame() {
    if (m_nBufType != KTL_FRAMEBUFFER_WORDS || !m_bOwnBuffer) return;
    // Has to run before releaseOwned sets m_pnBuffer to null; afterwards the comparison would fail
    // and the reader would keep a pointer to freed memory.
    if (m_pnReadBuf == m_pnBuffer) m_pnReadBuf = nullptr;
    releaseOwned(m_pnBuffer, true);
    m_nAllocSize = 0;
}

// Last step of the fills. The caller has already sized and zeroed the word storage, and scratch
// holds whole words with zeros after the got bytes. A short fill fails and drops the storage when
// exact is set or nothing arrived; otherwise it is accepted.
bool CKTLDecFrameBuffer::FillFromBytes(const unsigned char* scratch, unsigned got, unsigned wanted,
                                       unsigned byteOrder, bool exact) {
    if (got < wanted && (exact || got == 0)) {
        EmptyFrame();
        return false;
    }
    // With 10 bytes wanted and 6 got, two words are assembled, the second ending in two zero bytes
    // of scratch. The third stays zero from ReallocBuffer, and m_nSize still says 3.
    unsigned words = (got + 3) / 4;
    for (unsigned w = 0; w < words; ++w)
        m_pnBuffer[w] = AssembleWord(scratch + 4 * size_t(w), byteOrder);
    return true;
}

bool CKTLDecFrameBuffer::FillFrameBuffer(FILE* file, unsigned bytes, unsigned byteOrder, bool exact) {
    // The bound keeps bytes + 3 within int range for the rounding up to words below; 10 bytes need
    // (10 + 3) / 4 = 3 words.
    if (m_nBufType != KTL_FRAMEBUFFER_WORDS || file == nullptr || bytes > unsigned(INT_MAX) - 3) return false;
    unsigned words = (bytes + 3) / 4;
    if (!ReallocBuffer(int(words), true)) return false;
    if (bytes == 0) return true;
    std::vector<unsigned char> scratch(size_t(words) * 4, 0);
    unsigned got = unsigned(fread(scratch.data(), 1, bytes, file));
    return FillFromBytes(scratch.data(), got, bytes, byteOrder, exact);
}

bool CKTLDecFrameBuffer::FillFrameBuffer(CKTLDecRawFrameBuffer* source, unsigned bytes, unsigned byteOrder,
                                         bool exact) {
    if (m_nBufType != KTL_FRAMEBUFFER_WORDS || source == nullptr ||
        source->m_nBufType != KTL_FRAMEBUFFER_BYTES || bytes > unsigned(INT_MAX) - 3)
        return false;
    unsigned words = (bytes + 3) / 4;
    if (!ReallocBuffer(int(words), true)) return false;
    if (bytes == 0) return true;
    std::vector<unsigned char> scratch(size_t(words) * 4, 0);
    unsigned got = 0;
    if (source->m_pbBuffer != nullptr && source->m_nReadPos >= 0 && source->m_nReadPos < source->m_nSize) {
        unsigned avail = unsigned(source->m_nSize - source->m_nReadPos);
        got = avail < bytes ? avail : bytes;
        std::memcpy(scratch.data(), source->m_pbBuffer + source->m_nReadPos, got);
        // The source moves on by what was taken, as a file would, even if FillFromBytes then
        // rejects a short fill.
        source->m_nReadPos += int32_t(got);
    }
    return FillFromBytes(scratch.data(), got, bytes, byteOrder, exact);
}

bool CKTLDecFrameBuffer::FillFrameBuffer(const unsigned char* bytes, unsigned count, unsigned byteOrder) {
    if (m_nBufType != KTL_FRAMEBUFFER_WORDS || (bytes == nullptr && count > 0) ||
        count > unsigned(INT_MAX) - 3)
        return false;
    unsigned words = (count + 3) / 4;
    if (!ReallocBuffer(int(words), true)) return false;
    if (count == 0) return true;
    std::vector<unsigned char> scratch(size_t(words) * 4, 0);
    std::memcpy(scratch.data(), bytes, count);
    // Passing count as both got and wanted means the short-fill branch cannot be taken here.
    return FillFromBytes(scratch.data(), count, count, byteOrder, true);
}

// Points the reader at the caller's words without copying them or taking ownership, so they must
// outlive the reading. A count of 0 or less gives a limit of 0 bits, which differs from the -1
// that means no explicit limit.
void CKTLDecFrameBuffer::SetReadBuffer(uint32_t* words, int32_t nWords) {
    m_pnReadBuf = words;
    m_nBitPos = 0;
    m_bReadOverrun = false;
    if (nWords < 0) nWords = 0;
    // The largest count multiplied is 67108863, giving 2147483616 bits; a larger one would
    // overflow int32_t and is capped instead.
    m_nReadLimitBits = nWords > INT32_MAX / 32 ? INT32_MAX : nWords * 32;
}

void CKTLDecFrameBuffer::ResetReader() {
    m_pnReadBuf = m_pnBuffer;
    m_nBitPos = 0;
    m_nReadLimitBits = -1;
    m_bReadOverrun = false;
}

int64_t CKTLDecFrameBuffer::ReadableBits() const {
    if (m_pnReadBuf == nullptr) return 0;
    // An explicit limit from SetReadBuffer wins over the fill mark, even when the reader is on the
    // own storage.
    if (m_nReadLimitBits >= 0) return m_nReadLimitBits;
    if (m_pnReadBuf == m_pnBuffer) {
        // Own storage holds at most its capacity; storage kept elsewhere is described by the
        // fill mark its owner sets.
        int64_t words = m_nSize;
        if (m_bOwnBuffer && m_nAllocSize < words) words = m_nAllocSize;
        return words < 0 ? 0 : words * 32;
    }
    // Other memory without a limit has no known end, so whoever set the pointer must keep reads
    // inside it.
    return INT64_MAX;
}

// Reads n bits, most significant first, into the low bits of the result. A count of 0 or less
// returns 0 without moving; more than 32 is treated as 32.
unsigned CKTLDecFrameBuffer::ExtractBits(int n) {
    if (m_nBufType != KTL_FRAMEBUFFER_WORDS || n <= 0) return 0;
    if (n > 32) n = 32;
    int64_t pos = m_nBitPos;
    int64_t limit = ReadableBits();
    // The flag stays set over later good reads until SetReadBuffer or ResetReader clears it, so a
    // caller can check once after a run of fields.
    if (pos < 0 || pos + n > limit) m_bReadOverrun = true;
    uint64_t acc = 0;
    if (pos >= 0 && pos < limit && m_pnReadBuf != nullptr) {
        int64_t word = pos / 32;
        int shift = int(pos % 32);
        uint64_t w0 = m_pnReadBuf[word];
        uint64_t w1 = 0;
        // The second word is loaded when the field crosses into it and it begins before the limit,
        // so a read at the end does not touch memory beyond.
        if (shift + n > 32 && (word + 1) * 32 < limit) w1 = m_pnReadBuf[word + 1];
        // At position 28 with n = 8, words 0x1234567A and 0xB0000000 are shifted left by 28 and
        // then right by 56, leaving 0xAB.
        acc = ((w0 << 32) | w1) << shift; // 64-bit window starting at the bit position
        acc >>= (64 - n);
        // Bits past the readable end read as zeros.
        int64_t avail = limit - pos;
        // With a limit of 96 and position 92, an 8-bit read has 4 bits available: the low 4 bits
        // of the result are cleared and the upper 4 kept.
        if (avail < n) acc &= ~((uint64_t(1) << (n - avail)) - 1);
    }
    // The position advances on an overrun too, and saturates so that it cannot wrap to a negative
    // value.
    m_nBitPos = int32_t(pos + n > INT32_MAX ? INT32_MAX : pos + n);
    return unsigned(acc & 0xFFFFFFFFu);
}

// Skips without checking the limit; the next ExtractBits notices a position past the end.
void CKTLDecFrameBuffer::AdvanceNumBytes(unsigned n) {
    int64_t pos = int64_t(m_nBitPos) + 8 * int64_t(n);
    m_nBitPos = int32_t(pos > INT32_MAX ? INT32_MAX : pos);
}

void CKTLDecFrameBuffer::Advance2NextByte() {
    // A position saturated at the largest one stays there (it is past any readable bit).
    int64_t pos = (int64_t(m_nBitPos) + 7) & ~int64_t(7);
    // Position 13 becomes 16, while 16 stays 16.
    m_nBitPos = int32_t(pos > INT32_MAX ? INT32_MAX : pos);
}

// ---------------------------------------------------------------------------------------------
// Byte buffer

CKTLDecRawFrameBuffer::CKTLDecRawFrameBuffer()
    : CKTLDecFrameBufferBase(KTL_FRAMEBUFFER_BYTES), m_pbBuffer(nullptr), m_nReadPos(0) {}

CKTLDecRawFrameBuffer::~CKTLDecRawFrameBuffer() {
    releaseOwned(m_pbBuffer, m_bOwnBuffer);
}

bool CKTLDecRawFrameBuffer::ReallocBuffer(int n, bool zero) {
    if (!m_bOwnBuffer || m_nBufType != KTL_FRAMEBUFFER_BYTES) return false;
    if (!reallocOwned(m_pbBuffer, m_nAllocSize, n, zero)) return false;
    m_nSize = n;
    return true;
}

void CKTLDecRawFrameBuffer::ResetBuffer() {
    if (m_nBufType != KTL_FRAMEBUFFER_BYTES) return;
    zeroUnits(m_pbBuffer, m_nAllocSize);
    m_nSize = 0;
}

void CKTLDecRawFrameBuffer::EmptyFrame() {
    if (m_nBufType != KTL_FRAMEBUFFER_BYTES || !m_bOwnBuffer) return;
    releaseOwned(m_pbBuffer, true);
    m_nAllocSize = 0;
}

// Byte order and exactness are ignored: bytes are stored in stream order, and a short read always
// returns false.
bool CKTLDecRawFrameBuffer::FillFrameBuffer(FILE* file, unsigned bytes, unsigned, bool) {
    return FillFrameRawBuffer(file, bytes);
}

bool CKTLDecRawFrameBuffer::FillFrameBuffer(CKTLDecRawFrameBuffer* source, unsigned bytes, unsigned, bool) {
    return FillFrameRawBuffer(source, bytes);
}

// Copies the first n bytes of this buffer, whatever its read position, to offset at in dst. The
// destination is neither grown nor given a new fill mark, so its mark must already cover at + n.
bool CKTLDecRawFrameBuffer::CopyBuffer(CKTLDecRawFrameBuffer* dst, int at, int n) const {
    if (dst == nullptr || m_nBufType != KTL_FRAMEBUFFER_BYTES || dst->m_nBufType != KTL_FRAMEBUFFER_BYTES ||
        at < 0 || n < 0)
        return false;
    if (int64_t(dst->m_nSize) < int64_t(at) + n) return false;
    // Both sides must really hold the bytes.
    if (n > m_nAllocSize || int64_t(at) + n > dst->m_nAllocSize) return false;
    if (n > 0) std::memcpy(dst->m_pbBuffer + at, m_pbBuffer, size_t(n));
    return true;
}

bool CKTLDecRawFrameBuffer::FillFrameRawBuffer(FILE* file, unsigned n) {
    if (file == nullptr || m_nBufType != KTL_FRAMEBUFFER_BYTES || n >= unsigned(INT_MAX)) return false;
    if (!ReallocBuffer(int(n), true)) return false;
    m_nReadPos = 0;
    if (n == 0) return true;
    // After a short read the bytes that arrived stay in place with zeros behind them, and m_nSize
    // is still n.
    return fread(m_pbBuffer, 1, n, file) == n;
}

bool CKTLDecRawFrameBuffer::FillFrameRawBuffer(const unsigned char* src, unsigned n) {
    if ((src == nullptr && n > 0) || m_nBufType != KTL_FRAMEBUFFER_BYTES || n >= unsigned(INT_MAX))
        return false;
    // This zeroes the storage before the copy, so src must not point into this buffer.
    if (!ReallocBuffer(int(n), true)) return false;
    m_nReadPos = 0;
    if (n > 0) std::memcpy(m_pbBuffer, src, n);
    return true;
}

// Needs n bytes from the source's read position, within both its fill mark and its capacity. That
// position is not advanced, unlike in the word buffer's fill. The buffer itself is refused as
// source because ReallocBuffer would zero it before the copy.
bool CKTLDecRawFrameBuffer::FillFrameRawBuffer(CKTLDecRawFrameBuffer* src, unsigned n) {
    if (src == nullptr || src == this || m_nBufType != KTL_FRAMEBUFFER_BYTES ||
        src->m_nBufType != KTL_FRAMEBUFFER_BYTES || n >= unsigned(INT_MAX))
        return false;
    if (src->m_nReadPos < 0 || int64_t(src->m_nSize) - src->m_nReadPos < int64_t(n) ||
        int64_t(src->m_nReadPos) + n > src->m_nAllocSize)
        return false;
    if (!ReallocBuffer(int(n), true)) return false;
    m_nReadPos = 0;
    if (n > 0) std::memcpy(m_pbBuffer, src->m_pbBuffer + src->m_nReadPos, n);
    return true;
}

// Builds a frame from pieces in storage that ReallocBuffer has already sized; nothing grows here.
// The fill mark adds up piece lengths, so pieces should follow on: 100 bytes at 0, then 50 at 100,
// give 150.
bool CKTLDecRawFrameBuffer::FillFrameRawBuffer(const unsigned char* src, int at, unsigned n) {
    if ((src == nullptr && n > 0) || m_nBufType != KTL_FRAMEBUFFER_BYTES || at < 0) return false;
    // Offset 0 starts a new frame. The mark is cleared before the capacity check, so a first piece
    // that does not fit leaves it at 0.
    if (at == 0) m_nSize = 0;
    if (int64_t(at) + n > m_nAllocSize || m_pbBuffer == nullptr) return false;
    if (n > 0) std::memcpy(m_pbBuffer + at, src, n);
    m_nSize += int32_t(n);
    return true;
}

bool CKTLDecRawFrameBuffer::FillFrameRawBuffer(CKTLDecRawFrameBuffer* src, int at, unsigned n) {
    if (src == nullptr || src->m_nBufType != KTL_FRAMEBUFFER_BYTES || src->m_nReadPos < 0 ||
        int64_t(src->m_nReadPos) + n > src->m_nAllocSize || src->m_pbBuffer == nullptr)
        return false;
    // The source's read position stays put, so the caller moves it before taking the next piece.
    return FillFrameRawBuffer(src->m_pbBuffer + src->m_nReadPos, at, n);
}

unsigned CKTLDecRawFrameBuffer::ExtractRawBytes(void* dst, unsigned n) {
    if (m_nBufType != KTL_FRAMEBUFFER_BYTES || dst == nullptr || m_pbBuffer == nullptr || m_nReadPos < 0 ||
        m_nReadPos >= m_nSize)
        return 0;
    unsigned avail = unsigned(m_nSize - m_nReadPos);
    if (avail > unsigned(m_nAllocSize - m_nReadPos)) avail = unsigned(m_nAllocSize - m_nReadPos);
    // A request beyond the end is cut, not refused: with 3 bytes left, asking for 8 copies 3 and
    // returns 3.
    unsigned k = n < avail ? n : avail;
    std::memcpy(dst, m_pbBuffer + m_nReadPos, k);
    m_nReadPos += int32_t(k);
    return k;
}

// The position just after the last byte is accepted; ExtractRawBytes then returns 0.
bool CKTLDecRawFrameBuffer::SetRawReadPos(int32_t pos) {
    if (m_nBufType != KTL_FRAMEBUFFER_BYTES || pos < 0 || pos > m_nSize) return false;
    m_nReadPos = pos;
    return true;
}

// Peeks at the next 4 bytes without moving the read position. With fewer left it returns false and
// leaves word unchanged.
bool CKTLDecRawFrameBuffer::GetWord(unsigned byteOrder, unsigned& word) const {
    if (m_nBufType != KTL_FRAMEBUFFER_BYTES || m_pbBuffer == nullptr || m_nReadPos < 0 ||
        int64_t(m_nSize) - m_nReadPos < 4 || int64_t(m_nReadPos) + 4 > m_nAllocSize)
        return false;
    word = AssembleWord(m_pbBuffer + m_nReadPos, byteOrder);
    return true;
}

// Fills this buffer with the source's bytes, reversed within each group of the sample size. The
// source must be another buffer, since ReallocBuffer zeroes this one before the source is read.
bool CKTLDecRawFrameBuffer::ReverseByteOrder(CKTLDecRawFrameBuffer* src, unsigned bits) {
    if (src == nullptr || src == this || src->m_nBufType != KTL_FRAMEBUFFER_BYTES ||
        m_nBufType != KTL_FRAMEBUFFER_BYTES)
        return false;
    int32_t n = src->m_nSize < src->m_nAllocSize ? src->m_nSize : src->m_nAllocSize;
    if (n < 0) n = 0;
    if (!ReallocBuffer(n, true)) return false;
    // Sizes round up to whole bytes: 12 or 16 bits give groups of 2, 24 bits give 3. Zero bits
    // become groups of 1, a plain copy.
    unsigned g = (bits + 7) / 8;
    if (g == 0) g = 1;
    // For 7 bytes in groups of 3, bytes 0 to 2 and 3 to 5 are reversed here, and the loop below
    // copies byte 6.
    for (int64_t k = 0; (k + 1) * g <= n; ++k)
        for (unsigned i = 0; i < g; ++i)
            m_pbBuffer[k * g + i] = src->m_pbBuffer[k * g + g - 1 - i];
    // A last partial group (fill mark not a multiple of g) is copied as it is.
    for (int64_t i = (n / g) * g; i < n; ++i)
        m_pbBuffer[i] = src->m_pbBuffer[i];
    return true;
}

CKTLDecRawFrameBuffer* KTL_Alloc_RawFrameBuffer() {
    return new CKTLDecRawFrameBuffer();
}

void KTL_DeAlloc_RawFrameBuffer(CKTLDecRawFrameBuffer* buffer) {
    delete buffer;
}
