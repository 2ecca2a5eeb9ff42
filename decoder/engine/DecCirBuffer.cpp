/*
 * A ring buffer that holds either 32-bit words (mode 0) or raw bytes (any other mode), fixed at
 * construction. Writers append at the write position and readers consume from the read position,
 * both wrapping at the length, while a separate count tells a full ring from an empty one. Peeking
 * leaves the ring unchanged, so a caller can inspect a frame's header and then advance past it.
 * The engine keeps lossless data here, using the primed flag and the frame delay to decide when
 * extraction starts.
 */
#include "decoder/engine/internal/DecCirBuffer.h"

#include <algorithm>
#include <cstring>

CKTLDecCirBuffer::CKTLDecCirBuffer(long n, int mode) : m_nMode(mode) {
    // A size out of range leaves a ring without storage; the engine starts with size 0 and sizes
    // it later through ReallocBuffer.
    if (n <= 0 || n > 0x7FFFFFFFL) return;
    if (mode != 0) {
        m_pbBytes = new unsigned char[size_t(n)]();
    } else {
        m_pnWords = new uint32_t[size_t(n)]();
    }
    m_nLength = int32_t(n);
}

CKTLDecCirBuffer::~CKTLDecCirBuffer() {
    Delete();
}

// Frees the storage and zeroes length and count, but leaves both positions alone, so resizing has
// to call flush afterwards.
void CKTLDecCirBuffer::Delete() {
    delete[] m_pnWords;
    delete[] m_pbBytes;
    m_pnWords = nullptr;
    m_pbBytes = nullptr;
    m_nLength = m_nCount = 0;
    m_bPrimed = false;
}

void CKTLDecCirBuffer::flush() {
    m_nReadPos = m_nWritePos = m_nCount = m_nFrameDelay = 0;
    // Unprimed, the engine sizes the ring again and looks for a sync word before it caches data.
    m_bPrimed = false;
    if (m_nMode == 0 && m_pnWords != nullptr) std::memset(m_pnWords, 0, sizeof(uint32_t) * size_t(m_nLength));
    if (m_nMode != 0 && m_pbBytes != nullptr) std::memset(m_pbBytes, 0, size_t(m_nLength));
}

bool CKTLDecCirBuffer::ReallocBuffer(long kB) {
    if (m_nMode != 0) return ReallocRawBuffer(kB);
    // The bound keeps the word count, kB * 256, within int32_t; 2 kB give 512 words.
    if (kB < 0 || kB > 0x7FFFFFFFL / 256) return false;
    const int32_t n = int32_t(kB * 1024 / 4);
    if (n != m_nLength) Delete();
    // With an unchanged size the storage is kept and zeroed here; after Delete the pointer is null
    // and just the positions and state are reset.
    flush();
    m_nLength = n;
    if (m_pnWords == nullptr && n > 0) m_pnWords = new uint32_t[size_t(n)]();
    return true;
}

bool CKTLDecCirBuffer::ReallocRawBuffer(long kB) {
    if (m_nMode == 0 || kB < 0 || kB > 0x7FFFFFFFL / 1024) return false;
    const int32_t n = int32_t(kB * 1024);
    if (n != m_nLength) Delete();
    flush();
    m_nLength = n;
    if (m_pbBytes == nullptr && n > 0) m_pbBytes = new unsigned char[size_t(n)]();
    return true;
}

int CKTLDecCirBuffer::GetNumEmptyWords() const {
    // Equal positions mean empty or full, so the count decides first. Otherwise, with length 8,
    // read 2 and write 5, the free space is 2 + 8 - 5 = 5.
    if (m_nCount == 0) return m_nLength;
    if (m_nReadPos < m_nWritePos) return m_nReadPos + m_nLength - m_nWritePos;
    if (m_nReadPos == m_nWritePos && m_nCount == m_nLength) return 0;
    return m_nLength - m_nCount;
}

bool CKTLDecCirBuffer::WriteWord(unsigned w) {
    if (m_nMode != 0 || m_pnWords == nullptr || m_nLength == 0 || Full()) return false;
    m_pnWords[m_nWritePos] = w;
    if (++m_nWritePos >= m_nLength) m_nWritePos = 0;
    ++m_nCount;
    return true;
}

bool CKTLDecCirBuffer::WriteWords(const unsigned* p, int n) {
    if (m_nMode != 0) return false;
    // Words go in one at a time, so when the ring fills midway the earlier ones stay stored
    // although the result is false.
    for (int i = 0; i < n; ++i)
        if (!WriteWord(p[i])) return false;
    return true;
}

bool CKTLDecCirBuffer::WriteWords(const unsigned char* p, int n) {
    if (m_nMode == 0 || m_pbBytes == nullptr || n < 0 || n > m_nLength || n > m_nLength - m_nCount)
        return false;
    // Unlike the word version this is all or nothing: space was checked above, and the copy splits
    // where the storage ends.
    const int first = std::min(n, m_nLength - m_nWritePos);
    std::memcpy(m_pbBytes + m_nWritePos, p, size_t(first));
    std::memcpy(m_pbBytes, p + first, size_t(n - first));
    m_nWritePos = (m_nWritePos + n) % m_nLength;
    m_nCount += n;
    return true;
}

bool CKTLDecCirBuffer::ReadWord(unsigned& w) {
    w = 0;
    // A non-zero count implies storage, because Delete clears both together.
    if (m_nMode != 0 || m_nCount == 0) return false;
    w = m_pnWords[m_nReadPos];
    if (++m_nReadPos >= m_nLength) m_nReadPos = 0;
    --m_nCount;
    return true;
}

bool CKTLDecCirBuffer::ReadWords(unsigned* p, int n) {
    if (n < 0 || n > m_nCount) return false;
    for (int i = 0; i < n; ++i)
        ReadWord(p[i]);
    return true;
}

// Copies exactly n bytes or none, in up to two pieces. With length 1024, read position 1000 and n
// = 100, 24 bytes come from the end and 76 from the start, and advancing leaves the read position
// at 76.
int CKTLDecCirBuffer::CopyRaw(void* p, unsigned n, bool advance) {
    if (m_nMode == 0 || p == nullptr || n == 0 || n > unsigned(m_nCount)) return 0;
    unsigned char* out = static_cast<unsigned char*>(p);
    const unsigned first = std::min(n, unsigned(m_nLength - m_nReadPos));
    std::memcpy(out, m_pbBytes + m_nReadPos, first);
    std::memcpy(out + first, m_pbBytes, n - first);
    if (advance) {
        m_nReadPos = int32_t((unsigned(m_nReadPos) + n) % unsigned(m_nLength));
        m_nCount -= int32_t(n);
    }
    return int(n);
}

int CKTLDecCirBuffer::ReadRawBuffer(void* p, unsigned n) {
    return CopyRaw(p, n, true);
}
int CKTLDecCirBuffer::PeekRawBuffer(void* p, unsigned n) {
    return CopyRaw(p, n, false);
}

bool CKTLDecCirBuffer::PeekWord(unsigned& w, long& pos) const {
    w = 0;
    if (m_nLength > 0 && pos >= m_nLength) pos %= m_nLength;
    if (m_nMode != 0 || m_nCount == 0 || pos < 0) return false;
    // Equal positions count as wrapped: the empty ring was refused above, so the ring is full and
    // every position holds data.
    const bool wraps = m_nReadPos >= m_nWritePos;
    const bool stored =
        wraps ? (pos < m_nWritePos || pos >= m_nReadPos) : (pos >= m_nReadPos && pos < m_nWritePos);
    if (!stored) return false;
    w = m_pnWords[pos];
    return true;
}

int CKTLDecCirBuffer::PeekWords(unsigned* p, int n, long& pos) const {
    int got = 0;
    while (got < n && PeekWord(p[got], pos)) {
        ++got;
        // pos may step to the length itself; the next PeekWord reduces it to 0.
        ++pos;
    }
    return got;
}

// Skips n stored words without reading them. With length 8, read 6, write 3 and n = 4, next is 10,
// wraps to 2, does not pass the write position and is accepted.
bool CKTLDecCirBuffer::AdvanceReadPos(long n) {
    if (n < 0 || n > m_nCount || n > m_nLength || m_nCount == 0) return false;
    long next = m_nReadPos + n;
    if (m_nReadPos < m_nWritePos) {
        if (next > m_nWritePos) return false;
    } else if (next >= m_nLength) {
        next -= m_nLength;
        if (next > m_nWritePos) return false;
    }
    m_nReadPos = int32_t(next == m_nLength ? 0 : next);
    m_nCount -= int32_t(n);
    return true;
}

bool CKTLDecCirBuffer::SetReadPos(long pos) {
    // Moves forward without wrapping: a target below the read position is refused even if it holds
    // data.
    if (pos < m_nReadPos) return false;
    return AdvanceReadPos(pos - m_nReadPos);
}

// Counts down to 0 and stays there. The engine calls it once per frame after testing the delay, so
// a delay of 2 holds back two frames and the third is extracted.
int CKTLDecCirBuffer::DecrementFrmDelay() {
    if (m_nFrameDelay > 0) --m_nFrameDelay;
    return m_nFrameDelay;
}
