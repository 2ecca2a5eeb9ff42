// CKTLHDFile: the in-memory model of one .ktlhd container.
//
// It owns one object per chunk type, records in mode bits which chunks are present, offers
// the setters through which the encoder fills the metadata, writes the header (the chunks
// before the stream, ending with the STRMDATA head) and the appendix (the chunks after the
// stream) into caller-owned byte buffers, and reads a container from an open file.
//
// Layout written: KTLHDHDR, CORESSMD (mode 0x8), EXTSS_MD (0x10), the presentations, the
// STRMDATA head; the stream; then NAVI-TBL (0x80), TIMECODE (0x1000), BUILDVER (0x4000),
// FILEINFO (0x8000), BLACKOUT (0x10000), BRANCHPT (0x20000), ASSET_MD (0x40000).
//
// The object takes no locks; each container object is used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "streamformat/KTLHDChunks.h"
#include "streamformat/NaviTable.h"

// Mode bits of CKTLHDFile.
enum KTLHDMode : unsigned {
    KTLHD_MODE_READ_COMPLETE = 0x1,
    KTLHD_MODE_NAVI_AFTER_STREAM = 0x2,
    KTLHD_MODE_BITSHVTB_AFTER_STREAM = 0x4,
    KTLHD_MODE_CORESS = 0x8,
    KTLHD_MODE_EXTSS = 0x10,
    KTLHD_MODE_AUPR = 0x20,
    KTLHD_MODE_UNUSED_40 = 0x40,
    KTLHD_MODE_NAVI = 0x80,
    KTLHD_MODE_BITSHVTB = 0x100,
    KTLHD_MODE_VBR = 0x200,
    KTLHD_MODE_HEADER = 0x400,
    KTLHD_MODE_STRMDATA = 0x800,
    KTLHD_MODE_TIMECODE = 0x1000,
    KTLHD_MODE_UNUSED_2000 = 0x2000,
    KTLHD_MODE_BUILDVER = 0x4000,
    KTLHD_MODE_FILEINFO = 0x8000,
    KTLHD_MODE_BLACKOUT = 0x10000,
    KTLHD_MODE_BRANCHPT = 0x20000,
    KTLHD_MODE_ASSET_MD = 0x40000,
};

class CKTLHDFile {
  public:
    CKTLHDFile();
    ~CKTLHDFile();
    CKTLHDFile(const CKTLHDFile&) = delete;
    CKTLHDFile& operator=(const CKTLHDFile&) = delete;

    // ---- modes and header flags -------------------------------------------------------
    // Only the single bits of KTLHDMode are accepted; other values change nothing and
    // read false.
    bool SetMode(unsigned bit, bool on);
    bool GetMode(unsigned bit) const;
    // Sets a KTLHDHDR metadata flag and its mode bit: 1 -> 0x200, 4 -> 0x80, 8 -> 0x8,
    // 16 -> 0x10 (flag 2 has none).
    bool SetHDHeaderMode(unsigned flag, bool on);
    bool GetHDHeaderMode(unsigned flag) const;
    void ResetHDHeaderMode();

    // ---- setters used by the encoder (each returns the value stored) -----------------
    // At most 8 presentations: a larger count is refused and the stored count returned.
    unsigned SetNumAudioPresentations(unsigned n);
    unsigned SetCoreSSFramePayload(unsigned bytes);
    unsigned SetCoreSSMaxSampleRate(unsigned rate);
    unsigned SetCoreSSBitRate(unsigned kbps);
    unsigned SetCoreSSChMask(unsigned spkrMask);
    unsigned SetExtSSAvgBitRate(unsigned kbps);
    unsigned SetExtSSPBR(unsigned kbps);
    unsigned SetExtSSPBRBufSize(unsigned kB);
    unsigned SetExtSSFramePayload(unsigned bytes);
    void SetHdrMetaData(uint64_t tcStart, unsigned sampleRate, unsigned frameRateCode,
                        unsigned presentations);
    // Timecode clock code of a sample rate: 0 32 kHz family, 1 44.1 kHz, 2 48 kHz, 3 other.
    static unsigned ClockCodeForSampleRate(unsigned sampleRate);

    void InitNavTableSize(unsigned capacity, unsigned growBy);
    void InitBranchTableSize(unsigned capacity, unsigned growBy);
    // Adds an entry when frame (counted from 1) is the next frame due for navigation.
    void AddSeekData(unsigned frame, uint64_t offset);
    unsigned AddBranchData(unsigned frame);

    // Speaker-activity mask of a channel mask (a group's bit when any of its channels is set).
    static void ConvertChMaskToSpkrActChMask(unsigned chMask, unsigned& spkrMask);

    // ---- positions ----------------------------------------------------------------------
    bool GetStreamDataStartPos(int64_t* pos) const;
    bool GetStreamDataEndPos(int64_t* pos) const;
    bool GetReadFilePos(int64_t* pos) const;
    bool SetReadFilePos(int64_t* pos);
    bool GetWriteFilePos(int64_t* pos) const;
    bool SetWriteFilePos(int64_t* pos);
    static void OffsetPos(int64_t& pos, int64_t delta) { pos += delta; }
    static void CopyPos(int64_t& dst, const int64_t& src) { dst = src; }

    // ---- writing --------------------------------------------------------------------------
    unsigned PrepHeader();
    unsigned PrepAppendix();
    // One appendix chunk by its KTLHDRKeyword index (5, 8, 10-14); 0 when absent.
    unsigned PrepAppendixByType(unsigned index);
    // The buffer must hold the size the matching Prep call returned; nothing is written
    // beyond that size.
    bool WriteHeaderToBuffer(unsigned char* buffer, unsigned& written);
    bool WriteAppendixToBuffer(unsigned char* buffer, unsigned& written);
    bool WriteAppendixToBuffer(unsigned index, unsigned char* buffer, unsigned& written);

    // Typed buffer writers: append at the cursor, return the bytes written (0 when the width
    // is above the type's size or the buffer has no room).
    unsigned WriteBuffer(const char* bytes, unsigned n);
    unsigned WriteBuffer(uint64_t v, unsigned n);
    unsigned WriteBuffer(uint32_t v, unsigned n);
    unsigned WriteBuffer(uint16_t v, unsigned n);
    unsigned WriteBuffer(uint8_t v, unsigned n);
    // The same bytes to the write stream; false without one or for a too-large width.
    bool WriteFile(const char* bytes, unsigned n);
    bool WriteFile(uint64_t v, unsigned n);
    bool WriteFile(uint32_t v, unsigned n);
    bool WriteFile(uint16_t v, unsigned n);
    bool WriteFile(uint8_t v, unsigned n);
    void SetWriteFile(FILE* file) { m_writeFile = file; }
    // Writes one chunk through the typed writers to the write stream instead of the buffer;
    // true when all expected bytes went out.
    bool EmitChunkToFile(CKTLHDFileBase* chunk, uint64_t expected);

    // ---- reading --------------------------------------------------------------------------
    // Reads a container from the file's current position; true when complete (mode 0x1).
    // A damaged or hostile file gives false, never an exception. A file cut short inside its
    // stream data still reads: the stream keeps its declared size and end (beyond the file's
    // length), so a later check of the stream can tell where it stops.
    bool ReadFile(FILE* file);
    // Typed readers at the read stream's position; false (target unchanged) without a read
    // stream, for a too-large width or a short read.
    bool ReadFile(char* buffer, unsigned n);
    bool ReadFile(uint8_t& v, unsigned n);
    bool ReadFile(uint16_t& v, unsigned n);
    bool ReadFile(uint32_t& v, unsigned n);
    bool ReadFile(uint64_t& v, unsigned n);
    bool SkipUnknownChunk();
    FILE* GetReadFile() const { return m_readFile; }
    // Length of the read stream's file, measured when ReadFile(FILE*) started.
    int64_t GetReadFileLength() const { return m_readFileLength; }
    // Byte position of the first chunk the read file cuts short (its 16-byte head or the size it
    // states runs past the end of the file); -1 when every chunk is whole.
    int64_t GetTruncatedChunkPos() const { return m_truncatedChunkPos; }
    bool SeekRead(int64_t pos);
    // SeekRead to pos, or to the end of the file when pos lies beyond it.
    bool SeekReadUpToEnd(int64_t pos);
    int64_t TellRead() const;

    // ---- other ----------------------------------------------------------------------------
    // Turns the model of a full stream into that of its core substream alone.
    bool LimitToCoreSubStream();
    bool DumpInfo(FILE* out);
    // Writes prefix ("\tChannels:" when null), the label of every set speaker-activity bit
    // from bit 0 up, and a line break.
    static bool DumpSpkrActChMask(unsigned mask, FILE* out, const char* prefix);

    // ---- chunk objects --------------------------------------------------------------------
    CKTLHDMetaHdr* GetMetaHdr() { return m_header; }
    CKTLHDCoreSSMetaHdr* GetCoreSSHdr() { return m_core; }
    CKTLHDExtSSMetaHdr* GetExtSSHdr() { return m_ext; }
    // n = 0 .. 7; null otherwise.
    CKTLHDAudioPresMetaHdr* GetAudioPresHdr(unsigned n) {
        return n < kMaxPresentations ? m_pres[n] : nullptr;
    }
    CKTLHDStreamChunk* GetStreamChunk() { return m_stream; }
    CKTLHDNavTable* GetNavTable() { return m_nav; }
    CKTLHDTimeCodeHdr* GetTimeCodeHdr() { return m_timecode; }
    CKTLHDBuildVerHdr* GetBuildVerHdr() { return m_buildVer; }
    CKTLHDFileInfoHdr* GetFileInfoHdr() { return m_fileInfo; }
    CKTLHDBlackoutHdr* GetBlackoutHdr() { return m_blackout; }
    CKTLHDBranchTable* GetBranchTable() { return m_branch; }
    CKTLHDAssetTable* GetAssetTable() { return m_asset; }
    const CKTLHDMetaHdr* GetMetaHdr() const { return m_header; }
    const CKTLHDAudioPresMetaHdr* GetAudioPresHdr(unsigned n) const {
        return n < kMaxPresentations ? m_pres[n] : nullptr;
    }
    const CKTLHDStreamChunk* GetStreamChunk() const { return m_stream; }

    // Presentations served by the writers and the dump: the header's count, at most 8.
    unsigned NumPresentations() const;
    unsigned GetHeaderSize() const { return m_headerSize; }
    unsigned GetAppendixSize() const { return m_appendixSize; }
    unsigned GetNextNavFrame() const { return m_nextNavFrame; }

    static constexpr unsigned kMaxPresentations = 8;

  private:
    bool IsModeBit(unsigned bit) const;
    void BeginBuffer(unsigned char* buffer, unsigned capacity);
    unsigned PutBytes(uint64_t v, unsigned n, unsigned maxWidth);
    bool PutFileBytes(uint64_t v, unsigned n, unsigned maxWidth);
    bool GetBytes(uint64_t& v, unsigned n, unsigned maxWidth);
    // Appendix chunk object and mode bit of an index; null for other indices.
    CKTLHDFileBase* AppendixChunk(unsigned index, unsigned& modeBit);

    uint32_t m_mode = 0;
    uint32_t m_reserved = 0;
    uint32_t m_headerSize = 0;
    uint32_t m_appendixSize = 0;
    CKTLHDMetaHdr* m_header;
    CKTLHDCoreSSMetaHdr* m_core;
    CKTLHDExtSSMetaHdr* m_ext;
    CKTLHDAudioPresMetaHdr* m_pres[kMaxPresentations];
    CKTLHDStreamChunk* m_stream;
    CKTLHDNavTable* m_nav;
    CKTLHDTimeCodeHdr* m_timecode;
    CKTLHDBuildVerHdr* m_buildVer;
    CKTLHDFileInfoHdr* m_fileInfo;
    CKTLHDBlackoutHdr* m_blackout;
    CKTLHDBranchTable* m_branch;
    CKTLHDAssetTable* m_asset;
    unsigned char* m_bufStart = nullptr;
    unsigned char* m_bufCursor = nullptr;
    unsigned char* m_bufEnd = nullptr;
    uint32_t m_nextNavFrame = 1;
    FILE* m_readFile = nullptr;
    FILE* m_writeFile = nullptr;
    int64_t m_readFileLength = 0;
    int64_t m_truncatedChunkPos = -1; // see GetTruncatedChunkPos
    bool m_emitToFile = false;
};
