/*
 * Keeps bytes in memory in two forms: a linear buffer with separate read and write positions, and
 * a ring that also tracks how many bytes are waiting. Numbers go in and out of the linear form
 * most significant byte first, through ReadNumber and WriteNumber, which the typed overloads call
 * with their own width limit. A number is transferred whole or not at all, while a raw linear read
 * may come up short. Linear reads are bounded by the buffer size, not by the write position, so
 * bytes not yet written read as zeros. In the ring, m_nCount alone tells full from empty when both
 * positions are equal.
 */
#include "streamformat/internal/InBuffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

CKTLDecInBuffer::CKTLDecInBuffer(unsigned nKind, int nSize) : m_nKind(nKind) {
    if (nSize > 0) {
        m_Data.assign(static_cast<size_t>(nSize), 0);
        m_nSize = static_cast<unsigned>(nSize);
    }
}

unsigned CKTLDecInBuffer::ReadBuffer(void* p, unsigned n) {
    if (!IsLinear() || p == nullptr || m_nReadPos >= m_nSize) return 0;
    const unsigned k = std::min(n, m_nSize - m_nReadPos);
    std::memcpy(p, m_Data.data() + m_nReadPos, k);
    m_nReadPos += k;
    return k;
}

// Fails with 0 and leaves v and the position alone when n exceeds width or the bytes left. The
// test for m_nReadPos > m_nSize comes first because the unsigned subtraction would otherwise wrap
// to a huge count. Bytes 01 02 with n = 2 give 0x0102 = 258.
unsigned CKTLDecInBuffer::ReadNumber(unsigned long long& v, unsigned n, unsigned width) {
    if (!IsLinear() || n > width) return 0;
    if (m_nReadPos > m_nSize || m_nSize - m_nReadPos < n) return 0;
    unsigned long long r = 0;
    for (unsigned i = 0; i < n; ++i)
        r = (r << 8) | m_Data[m_nReadPos + i];
    m_nReadPos += n;
    v = r;
    return n;
}

unsigned CKTLDecInBuffer::ReadBuffer(unsigned long long& v, unsigned n) {
    return ReadNumber(v, n, 8);
}

namespace {

// A typed read: v keeps its value unless all n bytes were read.
template <typename T> unsigned ReadInto(T& v, unsigned n, unsigned got, unsigned long long r) {
    if (got == n) v = static_cast<T>(r);
    return got;
}

} // namespace

unsigned CKTLDecInBuffer::ReadBuffer(unsigned int& v, unsigned n) {
    unsigned long long r = 0;
    const unsigned got = ReadNumber(r, n, 4);
    return ReadInto(v, n, got, r);
}

unsigned CKTLDecInBuffer::ReadBuffer(unsigned short& v, unsigned n) {
    unsigned long long r = 0;
    const unsigned got = ReadNumber(r, n, 2);
    return ReadInto(v, n, got, r);
}

unsigned CKTLDecInBuffer::ReadBuffer(unsigned char& v, unsigned n) {
    if (n != 1) return 0;
    unsigned long long r = 0;
    const unsigned got = ReadNumber(r, 1, 1);
    return ReadInto(v, n, got, r);
}

unsigned CKTLDecInBuffer::WriteBuffer(const void* p, unsigned n) {
    if (!IsLinear() || p == nullptr || m_nWritePos > m_nSize || m_nSize - m_nWritePos < n) return 0;
    std::memcpy(m_Data.data() + m_nWritePos, p, n);
    m_nWritePos += n;
    return n;
}

// The low n bytes of v are stored and higher ones are dropped without an error: 0x1234 with n = 1
// stores 34. With n = 3 the shifts are 16, 8 and 0.
unsigned CKTLDecInBuffer::WriteNumber(unsigned long long v, unsigned n, unsigned width) {
    if (!IsLinear() || n > width || m_nWritePos > m_nSize || m_nSize - m_nWritePos < n) return 0;
    for (unsigned i = 0; i < n; ++i)
        m_Data[m_nWritePos + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
    m_nWritePos += n;
    return n;
}

unsigned CKTLDecInBuffer::WriteBuffer(unsigned long long v, unsigned n) {
    return WriteNumber(v, n, 8);
}

unsigned CKTLDecInBuffer::WriteBuffer(unsigned int v, unsigned n) {
    return WriteNumber(v, n, 4);
}

unsigned CKTLDecInBuffer::WriteBuffer(unsigned short v, unsigned n) {
    return WriteNumber(v, n, 2);
}

unsigned CKTLDecInBuffer::WriteBuffer(unsigned char v, unsigned n) {
    return WriteNumber(v, n, 1);
}

bool CKTLDecInBuffer::AdvanceReadPos(unsigned n) {
    // The new position must stay below the end. With size 10 and position 4, n = 5 is accepted and
    // n = 6 is refused, although a read of 6 bytes would succeed.
    if (!IsLinear() || m_nReadPos >= m_nSize || n >= m_nSize - m_nReadPos) return false;
    m_nReadPos += n;
    return true;
}

bool CKTLDecInBuffer::SetReadPos(unsigned p) {
    if (!IsLinear() || p >= m_nSize) return false;
    m_nReadPos = p;
    return true;
}

unsigned CKTLDecInBuffer::GetReadPos() const {
    return IsLinear() ? m_nReadPos : 0;
}

unsigned CKTLDecInBuffer::GetWritePos() const {
    return m_nWritePos;
}

void CKTLDecInBuffer::ResetBuffer() {
    m_nReadPos = 0;
    m_nWritePos = 0;
    m_nCount = 0;
    std::fill(m_Data.begin(), m_Data.end(), static_cast<unsigned char>(0));
}

void CKTLDecInBuffer::Delete() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<unsigned char>().swap(m_Data);
    m_nSize = 0;
    m_nCount = 0;
    m_nReadPos = 0;
    m_nWritePos = 0;
}

CKTLDecInCirBuffer::CKTLDecInCirBuffer(unsigned nSize) : CKTLDecInBuffer(kRing, 0) {
    if (nSize > 0) {
        m_Data.assign(nSize, 0);
        m_nSize = nSize;
    }
}

bool CKTLDecInCirBuffer::ReallocBuffer(unsigned nKB) {
    const unsigned size = (nKB & 0xFFFFFFu) * 1024u;
    if (size != m_nSize) {
        std::vector<unsigned char> fresh;
        try {
            // The new storage is built before the old is given up, so a failed allocation leaves
            // the ring and its contents as they were. On success the contents are dropped, even
            // when the size is unchanged.
            fresh.assign(size, 0);
        } catch (const std::exception&) { // out of memory
            return false;
        }
        m_Data.swap(fresh);
        m_nSize = size;
    }
    ResetBuffer();
    return true;
}

bool CKTLDecInCirBuffer::WriteBuffer(const unsigned char* p, unsigned n) {
    // A write that does not fit in the free space is refused whole, so unread bytes are never
    // overwritten. The zero size test also protects the modulo below.
    if (p == nullptr || m_nSize == 0 || n > m_nSize - m_nCount) return false;
    const unsigned first = std::min(n, m_nSize - m_nWritePos);
    std::memcpy(m_Data.data() + m_nWritePos, p, first);
    std::memcpy(m_Data.data(), p + first, n - first);
    m_nWritePos = (m_nWritePos + n) % m_nSize;
    m_nCount += n;
    return true;
}

void CKTLDecInCirBuffer::CopyOut(void* p, unsigned n) const {
    unsigned char* out = static_cast<unsigned char*>(p);
    // Copies up to the end of the storage, then the rest from its start. With size 8, read
    // position 6 and n = 5, two bytes come from offset 6 and three from offset 0; ReadBuffer then
    // moves the position to 11 % 8 = 3. The caller must have checked n against m_nCount.
    const unsigned first = std::min(n, m_nSize - m_nReadPos);
    std::memcpy(out, m_Data.data() + m_nReadPos, first);
    std::memcpy(out + first, m_Data.data(), n - first);
}

int CKTLDecInCirBuffer::ReadBuffer(void* p, unsigned n) {
    if (PeekBuffer(p, n) == 0) return 0;
    m_nReadPos = (m_nReadPos + n) % m_nSize;
    m_nCount -= n;
    return static_cast<int>(n);
}

int CKTLDecInCirBuffer::PeekBuffer(void* p, unsigned n) const {
    if (p == nullptr || m_nCount == 0 || n > m_nCount || n == 0) return 0;
    CopyOut(p, n);
    return static_cast<int>(n);
}

bool CKTLDecInCirBuffer::AdvanceReadPos(unsigned n) {
    if (m_nCount == 0 || n > m_nCount || n > m_nSize) return false;
    m_nReadPos = (m_nReadPos + n) % m_nSize;
    m_nCount -= n;
    return true;
}

bool CKTLDecInCirBuffer::SetReadPos(unsigned p) {
    // p is an offset from the start of the storage and can only lie at or ahead of the read
    // position. The bytes skipped leave m_nCount, so they cannot be read again.
    if (p < m_nReadPos) return false;
    return AdvanceReadPos(p - m_nReadPos);
}
