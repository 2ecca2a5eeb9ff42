// Chunk classes of the .ktlhd container.
//
// A .ktlhd file is a flat sequence of chunks: an 8-character id, an 8-byte big-endian size
// (the bytes that follow the size field up to the next chunk) and the payload followed by
// 0 to 3 zero fill bytes, so every chunk starts on a 4-byte boundary. STRMDATA is the one
// exception: its size is the exact stream length and no fill follows the stream. All numeric
// fields are unsigned big-endian; a field of n bytes holds the low n bytes of its value.
//
// Every chunk object belongs to one CKTLHDFile (its owner), through which it writes into the
// owner's output buffer and reads from the owner's read stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class CKTLHDFile;

// The 15 chunk ids in index order; the index names a chunk in the appendix operations.
extern const char* const KTLHDRKeyword[15];

enum KTLHDChunkIndex : unsigned {
    KTLHD_CHUNK_HEADER = 0,    // "KTLHDHDR"
    KTLHD_CHUNK_CORESS = 1,    // "CORESSMD"
    KTLHD_CHUNK_EXTSS = 2,     // "EXTSS_MD"
    KTLHD_CHUNK_AUPR = 3,      // "AUPR-HDR"
    KTLHD_CHUNK_AUPRINFO = 4,  // "auprinfo" (recognised id only)
    KTLHD_CHUNK_NAVI = 5,      // "NAVI-TBL"
    KTLHD_CHUNK_BITSHVTB = 6,  // "BITSHVTB" (recognised id only)
    KTLHD_CHUNK_STRMDATA = 7,  // "STRMDATA"
    KTLHD_CHUNK_TIMECODE = 8,  // "TIMECODE"
    KTLHD_CHUNK_ALDERSUM = 9,  // "ALDERSUM" (recognised id only)
    KTLHD_CHUNK_BUILDVER = 10, // "BUILDVER"
    KTLHD_CHUNK_FILEINFO = 11, // "FILEINFO"
    KTLHD_CHUNK_BLACKOUT = 12, // "BLACKOUT"
    KTLHD_CHUNK_BRANCHPT = 13, // "BRANCHPT"
    KTLHD_CHUNK_ASSET_MD = 14, // "ASSET_MD"
};

// Length of the chunk head: id and size field.
constexpr uint64_t KTLHD_CHUNK_HEAD_BYTES = 16;

// Zero bytes needed after a payload of p bytes to reach a multiple of 4.
inline uint32_t KTLHDFillFor(uint64_t payload) {
    return static_cast<uint32_t>((4 - payload % 4) % 4);
}

// Smallest width in bytes (1 .. maxWidth) whose range holds v; maxWidth when none does.
unsigned KTLHDSmallestWidth(uint64_t v, unsigned maxWidth);

// Abstract base of every chunk class.
class CKTLHDFileBase {
  public:
    CKTLHDFileBase() = default;
    virtual ~CKTLHDFileBase() = default;

    // Whole chunk length (head, payload and fill) for the payload as held. With setFill the
    // fill is recomputed first; with store the result becomes the chunk size.
    virtual uint64_t CalSize(bool setFill, bool store) = 0;
    // Byte offset of a numbered payload field inside the chunk (field numbers count the
    // payload fields from 0 in file order); false for a number the chunk does not have.
    virtual bool GetByteOffset(unsigned fieldId, unsigned& offset) const;
    // Appends the chunk (id, size, payload, fill) to the owner's output buffer; bytes written.
    virtual int64_t WriteBuffer() = 0;
    // Writes the same bytes to the owner's write stream: true when the whole chunk
    // (m_chunkSize bytes) went out, false without an owner.
    virtual bool WriteFile();
    // Readable description of the chunk.
    virtual bool DumpInfo(FILE* out) = 0;

    uint64_t m_chunkSize = 0; // whole chunk length including the 16-byte head and the fill
    uint64_t m_calSize = 0;   // work value of CalSize
    uint32_t m_fill = 0;      // zero bytes written after the payload (0 to 3)
    int64_t m_pos = 0;        // file position of the chunk's first byte when last read
    CKTLHDFile* m_owner = nullptr;

  protected:
    CKTLHDFileBase(const CKTLHDFileBase&) = default;
    CKTLHDFileBase& operator=(const CKTLHDFileBase&) = default;

    // Shared by GetByteOffset: the offset from the chunk's first byte of field fieldId, given the
    // payload offsets of the chunk's `count` fields in order; false for a number beyond them.
    static bool OffsetOf(const unsigned* offsets, unsigned count, unsigned fieldId, unsigned& offset);
    // Shared by the writers: the chunk's id and the size field (chunk size - 16).
    int64_t WriteHead(unsigned index);
    // Stores the computed size and returns it.
    uint64_t FinishCalSize(uint64_t payload, bool setFill, bool store, bool withFill = true);
    // Shared by the readers: records the chunk position, checks the id and reads the size.
    // size receives the size field, which may point past the end of the file (a file cut
    // short): the reader then continues there and the walk ends at the next id.
    bool ReadHead(unsigned index, uint64_t& size);
    // ReadHead for a reader that allocates or reads by its size, counts or lengths: the payload
    // must also lie inside the file, else false.
    bool ReadHeadInFile(unsigned index, uint64_t& size);
    // Continues at the chunk's position plus its chunk size, or at the end of the file when
    // that lies beyond it.
    bool SeekToChunkEnd();
};

// "KTLHDHDR": version, timecode start and clock, frame-rate code, flags, presentation count.
class CKTLHDMetaHdr : public CKTLHDFileBase {
  public:
    // Metadata flags.
    static constexpr unsigned kVBR = 0x1;
    static constexpr unsigned kPBRScheduled = 0x2;
    static constexpr unsigned kVBRNavTable = 0x4;
    static constexpr unsigned kCoreSubStream = 0x8;
    static constexpr unsigned kExtSubStream = 0x10;
    static constexpr unsigned kMaxPresentations = 8;

    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    // Flags 1, 2, 4, 8, 16 only; other values change nothing and read false.
    bool SetMetaDataMode(unsigned flag, bool on);
    bool GetMetaDataMode(unsigned flag) const;

    uint32_t nVersion = 0;
    uint64_t nTCStart = 0;      // start timecode as a sample count at the clock (38 bits)
    uint16_t nTCClockCode = 0;  // 0 32000 Hz, 1 44100 Hz, 2 48000 Hz, 3 undefined
    uint8_t nFrameRateCode = 0; // timecode rate code 0-12
    uint16_t nMetaDataFlags = 0;
    uint8_t nNumAudioPresentations = 0;
    uint64_t nRefTCSamples = 0; // reference timecode as a sample count (not written)
};

// "CORESSMD": the core substream's rate, bit rate, speaker mask and frame payload.
class CKTLHDCoreSSMetaHdr : public CKTLHDFileBase {
  public:
    CKTLHDCoreSSMetaHdr() = default;
    CKTLHDCoreSSMetaHdr(const CKTLHDCoreSSMetaHdr&) = delete;
    // Copies the four payload fields only.
    CKTLHDCoreSSMetaHdr& operator=(const CKTLHDCoreSSMetaHdr& other);
    void CopyData(const CKTLHDCoreSSMetaHdr& other);

    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    uint32_t nSampleRate = 0;
    uint16_t nBitRate = 0; // kbit/s
    uint16_t nSpkrActChMask = 0;
    uint32_t nFramePayload = 0; // bytes per frame
};

// "EXTSS_MD": the extension substream's rates; the layout follows the header's VBR flag.
class CKTLHDExtSSMetaHdr : public CKTLHDFileBase {
  public:
    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    uint32_t nAvgBitRate = 0;   // kbit/s
    uint32_t nPeakBitRate = 0;  // kbit/s (VBR)
    uint16_t nPBRBufSize = 0;   // kB (VBR)
    uint32_t nFramePayload = 0; // bytes per frame (CBR)

  private:
    bool IsVBR() const;
};

// "AUPR-HDR": one audio presentation.
class CKTLHDAudioPresMetaHdr : public CKTLHDFileBase {
  public:
    // Metadata mask bits.
    static constexpr unsigned kBcCoreDesignated = 0x1;
    static constexpr unsigned kBcCoreFields = 0x2;
    static constexpr unsigned kLosslessVBR = 0x4;
    static constexpr unsigned kLBR = 0x8;

    CKTLHDAudioPresMetaHdr() = default;
    CKTLHDAudioPresMetaHdr(const CKTLHDAudioPresMetaHdr&) = delete;
    // Copies the payload fields only.
    CKTLHDAudioPresMetaHdr& operator=(const CKTLHDAudioPresMetaHdr& other);

    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    // Mask bits 1, 2, 4, 8 only; other values change nothing and read false.
    bool SetMetaDataMask(unsigned bit, bool on);
    bool GetMetaDataMask(unsigned bit) const;

    uint8_t nIndex = 0;
    uint16_t nMetaDataMask = 0;
    uint32_t nMaxSampleRate = 0;
    uint32_t nNumFrames = 0;
    uint16_t nSamplesPerFrame = 0;
    uint64_t nNumSourceSamples = 0; // 40 bits in the file
    uint16_t nSpkrActChMask = 0;
    uint16_t nCodecDelay = 0;
    uint32_t nBcCoreSampleRate = 0;
    uint16_t nBcCoreBitRate = 0;
    uint16_t nBcCoreSpkrActChMask = 0;
    uint8_t nLSBTrimPercent = 0;

  private:
    bool HasBcCoreFields() const;
    bool HasLSBTrim() const;
};

// "STRMDATA": the stream length; the payload itself is written by the caller.
class CKTLHDStreamChunk : public CKTLHDFileBase {
  public:
    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    // Writes the head only: the id and the stream length.
    int64_t WriteBuffer() override;
    bool WriteFile() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    uint64_t nStreamSize = 0;
    int64_t nStreamStartPos = 0; // file position of the first stream byte (reader)
    int64_t nStreamEndPos = 0;   // file position after the last stream byte as declared
                                 // (reader); beyond the file's end when it was cut short
};

// "TIMECODE": timecode clock, rate and the start and reference timecodes.
class CKTLHDTimeCodeHdr : public CKTLHDFileBase {
  public:
    uint64_t CalSize(bool setFill, bool store) override;
    bool GetByteOffset(unsigned fieldId, unsigned& offset) const override;
    // Converts the texts with TCmath; an unknown rate name throws "Timecode rate not
    // recognized".
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    // A rate code that TCmath rejects fails the read (no exception leaves it).
    bool ReadFile();

    void SetTimeCode(unsigned clock, std::string rate, std::string start, std::string reference);
    // Start timecode plus the first presentation's length; without a clock, that length as a
    // timecode from zero at the header's frame rate. Empty when the container counts no
    // presentation, or has neither a clock nor a presentation sample rate. A rate TCmath does
    // not know throws "Timecode rate not recognized".
    std::string GetEndTimeCode(bool oneFrameMore);

    uint32_t nClock = 0; // samples per second of the counts
    std::string sRate;   // rate name, e.g. "29.97 DROP"
    std::string sStart;  // HH:MM:SS:FF
    std::string sReference;
    uint64_t nStartSamples = 0; // set by the reader

  private:
    // The payload fields as written: rate code, counts and remainders.
    bool Convert(uint8_t& code, uint64_t& start, uint64_t& startRem, uint64_t& ref, uint64_t& refRem) const;
};

// "BUILDVER": the library's build text followed by one NUL.
class CKTLHDBuildVerHdr : public CKTLHDFileBase {
  public:
    CKTLHDBuildVerHdr();
    uint64_t CalSize(bool setFill, bool store) override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    std::string sBuildText;
};

// "FILEINFO": the file-information text without a NUL.
class CKTLHDFileInfoHdr : public CKTLHDFileBase {
  public:
    uint64_t CalSize(bool setFill, bool store) override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    void SetFileInfo(std::string text) { sFileInfo = std::move(text); }

    std::string sFileInfo;
};

// "BLACKOUT": one spare encoded frame, kept as an owned byte block.
class CKTLHDBlackoutHdr : public CKTLHDFileBase {
  public:
    CKTLHDBlackoutHdr() = default;
    CKTLHDBlackoutHdr(const CKTLHDBlackoutHdr&) = delete;
    CKTLHDBlackoutHdr& operator=(const CKTLHDBlackoutHdr&) = delete;
    ~CKTLHDBlackoutHdr() override;

    uint64_t CalSize(bool setFill, bool store) override;
    int64_t WriteBuffer() override;
    bool DumpInfo(FILE* out) override;
    bool ReadFile();

    // Frees the previous block and keeps a copy of n bytes.
    void SetBlackout(const char* bytes, unsigned n);
    // Shortens the block to n bytes (no effect when n is not below the length).
    void Truncate(unsigned n);
    const unsigned char* GetData() const { return pData; }
    uint32_t GetLength() const { return nLength; }

  private:
    void Free();
    unsigned char* pData = nullptr;
    uint32_t nLength = 0;
};

// "ALDERSUM": recognised but not interpreted; the reader checks the id, records the size and
// skips the chunk.
class CKTLHDAlderSumHdr : public CKTLHDFileBase {
  public:
    uint64_t CalSize(bool setFill, bool store) override;
    int64_t WriteBuffer() override { return 0; }
    bool WriteFile() override { return false; }
    bool DumpInfo(FILE* out) override;
    bool ReadFile();
};
