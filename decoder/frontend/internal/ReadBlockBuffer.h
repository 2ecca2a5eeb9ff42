// The block-read cache of the decoder input and the 64-bit file-position helpers.
//
// CKTLDecReadBlockBuffer serves the decoder's small reads (single bytes of the sync search, 4- and
// 6-byte probes, whole frames) and short backward seeks from one 256 KiB block held in memory; the
// file is touched only when a read leaves the block. In container mode every read stops at the
// end of the stream data (the limit). Positions are signed 64-bit byte offsets, so files beyond
// 4 GiB read like any other.
//
// The file is not owned (the stream input closes it). Nothing is reported in text: a read at or
// past the limit or the end of the file returns 0 bytes (or what remains when the crossing read is
// the one that loads the final block); a failed positioning leaves an empty block at the asked
// position, which counts as the file's last block until the position is set outside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

class CKTLDecReadBlockBuffer {
  public:
    unsigned char* m_pbBlock; // the block's first byte, in the storage
    int64_t m_nBlockStart;    // file position of the first byte held
    int64_t m_nBlockEnd;      // file position just past the last byte held (= start when empty)
    int64_t m_nCurPos;        // position of the next byte a read returns
    int32_t m_nBlockSize;     // bytes per block: 0x40000
    bool m_bLimited;          // reads stop at m_nEndPos
    int64_t m_nEndPos;        // end limit: the end of a container's stream data
    FILE* m_pFile;            // the open stream file, not owned

    CKTLDecReadBlockBuffer();
    ~CKTLDecReadBlockBuffer();
    CKTLDecReadBlockBuffer(const CKTLDecReadBlockBuffer&) = delete;
    CKTLDecReadBlockBuffer& operator=(const CKTLDecReadBlockBuffer&) = delete;

    // Binds the file, positions the cache at *pos (loading its block) and records the limit.
    // False only when the block storage is missing.
    bool Init(FILE* file, const long long* pos, bool limited, const long long* endPos);

    // C-library results: 0 on success, non-zero on failure.
    int fgetpos(long long* pos) const;
    int fsetpos(const long long* pos);
    int FileSetDeltaPos(long delta);
    int fseek(long offset, int origin); // origin 0 from the start, 1 from here; others fail
    bool FileSetPos(long long pos);     // true on success

    // Reads at most one block's worth (size * n <= block size); the number of bytes copied.
    unsigned freadBlock(void* dst, unsigned size, unsigned n);
    // Reads size * n bytes in block-sized pieces; the number of bytes copied.
    unsigned fread(void* dst, unsigned size, unsigned n);

  private:
    // The bytes read from the file: the block and up to 32 KiB before it (owned).
    unsigned char* m_pbStorage;
    int64_t m_nStorageStart; // file position of the storage's first byte
    int64_t m_nStorageEnd;   // just past the last byte read into the storage
    bool m_bStorageAtEnd;    // the read into the storage reached the end of the file

    bool IsLastBlock() const;
    int LoadBlock(int64_t pos);
};

// Free helpers over 64-bit positions.
int FileSetDeltaPos(FILE* file, long delta); // 0 on success
bool FileSetPos(FILE* file, long long pos);  // true on success
void KTL__OffsetPos(long long& pos, long long delta);
bool KTL__ComparePos(long long& a, long long& b);
void KTL__CopyPos(long long& dst, long long& src);
void KTL__SetPos(long long& pos, long long value);
int KTL_stat(const char* path, struct stat* info);
