#include "decoder/frontend/internal/ReadBlockBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr int32_t kBlockSize = 0x40000;
// Bytes before a block's start that the storage reads and keeps with it (see LoadBlock).
constexpr int64_t kKeptBefore = 0x8000;
} // namespace

// The storage is not cleared: only the bytes a read put there are ever taken from it.
CKTLDecReadBlockBuffer::CKTLDecReadBlockBuffer()
    : m_pbBlock(nullptr), m_nBlockStart(0), m_nBlockEnd(0), m_nCurPos(0), m_nBlockSize(kBlockSize),
      m_bLimited(false), m_nEndPos(0), m_pFile(nullptr),
      m_pbStorage(new unsigned char[size_t(kKeptBefore) + kBlockSize + 1]), m_nStorageStart(0),
      m_nStorageEnd(0), m_bStorageAtEnd(false) {
    m_pbBlock = m_pbStorage;
}

CKTLDecReadBlockBuffer::~CKTLDecReadBlockBuffer() {
    delete[] m_pbStorage;
    m_pbStorage = nullptr;
    m_pbBlock = nullptr;
    m_nBlockStart = m_nBlockEnd = m_nCurPos = m_nEndPos = 0;
    m_nBlockSize = 0;
    m_bLimited = false;
    m_pFile = nullptr;
}

bool CKTLDecReadBlockBuffer::Init(FILE* file, const long long* pos, bool limited, const long long* endPos) {
    if (m_pbBlock == nullptr) return false;
    m_pFile = file;
    m_bLimited = limited;
    if (limited && endPos != nullptr) m_nEndPos = *endPos;
    m_nCurPos = pos != nullptr ? *pos : 0;
    LoadBlock(m_nCurPos);
    return true;
}

bool CKTLDecReadBlockBuffer::IsLastBlock() const {
    return m_nBlockEnd != 0 && m_nBlockEnd - m_nBlockStart < m_nBlockSize;
}

int CKTLDecReadBlockBuffer::LoadBlock(int64_t pos) {
    m_nBlockStart = m_nBlockEnd = pos;
    if (m_pFile == nullptr) return 1;
    int64_t length = m_nBlockSize;
    if (m_bLimited) {
        if (pos >= m_nEndPos) return 1;
        length = std::min<int64_t>(length, m_nEndPos - pos);
    }
    if (pos < 0) return 1;
    // The block is [pos, pos + what a read of `length` bytes there gives). The storage holds the
    // file's bytes [m_nStorageStart, m_nStorageEnd), m_bStorageAtEnd when the read that filled it
    // came back short because it reached the end of the file: when those hold the block, nothing is
    // read. A read from the file takes kKeptBefore bytes before the block as well: a frame that
    // crosses a block's end has the block loaded where the scan for the frame's end crossed it,
    // then at the frame's start a little before, and the second is then held.
    const bool held =
        pos >= m_nStorageStart && pos <= m_nStorageEnd && (pos + length <= m_nStorageEnd || m_bStorageAtEnd);
    if (!held) {
        const int64_t from = std::max<int64_t>(0, pos - kKeptBefore);
        const int64_t ask = pos - from + length;
        m_pbBlock = m_pbStorage;
        m_nStorageStart = m_nStorageEnd = from;
        m_bStorageAtEnd = false;
        if (::fseeko(m_pFile, off_t(from), SEEK_SET) != 0) return 1;
        const size_t got = ::fread(m_pbStorage, 1, size_t(ask), m_pFile);
        m_nStorageEnd = from + int64_t(got);
        // Short only because the file ended: a read that failed is tried again by the next load.
        m_bStorageAtEnd = int64_t(got) < ask && std::feof(m_pFile) != 0;
    }
    m_pbBlock = m_pbStorage + (pos - m_nStorageStart);
    m_nBlockEnd = std::max(pos, std::min(pos + length, m_nStorageEnd));
    return 0;
}

int CKTLDecReadBlockBuffer::fgetpos(long long* pos) const {
    *pos = m_nCurPos;
    return 0;
}

int CKTLDecReadBlockBuffer::fsetpos(const long long* pos) {
    m_nCurPos = *pos;
    if (m_nBlockStart <= *pos && *pos <= m_nBlockEnd) return 0;
    if (IsLastBlock() && *pos > m_nBlockEnd) {
        m_nCurPos = m_nBlockEnd;
        return 1;
    }
    return LoadBlock(*pos);
}

int CKTLDecReadBlockBuffer::FileSetDeltaPos(long delta) {
    long long pos = m_nCurPos + delta;
    return fsetpos(&pos);
}

int CKTLDecReadBlockBuffer::fseek(long offset, int origin) {
    if (origin == 0) {
        long long pos = offset;
        return fsetpos(&pos);
    }
    if (origin == 1) return FileSetDeltaPos(offset);
    return 1;
}

bool CKTLDecReadBlockBuffer::FileSetPos(long long pos) {
    return fsetpos(&pos) == 0;
}

unsigned CKTLDecReadBlockBuffer::freadBlock(void* dst, unsigned size, unsigned n) {
    if (m_pFile == nullptr) return 0;
    const uint64_t wanted = uint64_t(size) * n;
    if (wanted > uint64_t(m_nBlockSize)) return 0;
    const int64_t r = int64_t(wanted);
    if (m_nBlockStart <= m_nCurPos && m_nCurPos < m_nBlockEnd && m_nCurPos + r <= m_nBlockEnd) {
        std::memcpy(dst, m_pbBlock + (m_nCurPos - m_nBlockStart), size_t(r));
        m_nCurPos += r;
        return unsigned(r);
    }
    if (IsLastBlock()) return 0;
    if (LoadBlock(m_nCurPos) != 0) return 0;
    const int64_t copy = std::min<int64_t>(r, m_nBlockEnd - m_nCurPos);
    if (copy <= 0) return 0;
    std::memcpy(dst, m_pbBlock, size_t(copy));
    m_nCurPos += copy;
    return unsigned(copy);
}

unsigned CKTLDecReadBlockBuffer::fread(void* dst, unsigned size, unsigned n) {
    if (m_pFile == nullptr) return 0;
    const uint64_t total = uint64_t(size) * n;
    if (total <= uint64_t(m_nBlockSize)) return freadBlock(dst, size, n);
    const bool allHeld = m_nBlockStart <= m_nCurPos && m_nCurPos + int64_t(total) <= m_nBlockEnd;
    if (!allHeld && IsLastBlock()) return 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    uint64_t done = 0;
    while (done < total) {
        const unsigned ask = unsigned(std::min<uint64_t>(total - done, uint64_t(m_nBlockSize)));
        const unsigned got = freadBlock(out + done, 1, ask);
        done += got;
        if (got < ask) break;
    }
    return unsigned(done);
}

int FileSetDeltaPos(FILE* file, long delta) {
    off_t pos = ::ftello(file);
    if (pos < 0) return 1;
    return ::fseeko(file, pos + delta, SEEK_SET);
}

bool FileSetPos(FILE* file, long long pos) {
    return ::fseeko(file, off_t(pos), SEEK_SET) == 0;
}

void KTL__OffsetPos(long long& pos, long long delta) {
    pos += delta;
}
bool KTL__ComparePos(long long& a, long long& b) {
    return a == b;
}
void KTL__CopyPos(long long& dst, long long& src) {
    dst = src;
}
void KTL__SetPos(long long& pos, long long value) {
    pos = value;
}
int KTL_stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}
