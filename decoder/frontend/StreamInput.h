// The decoder's stream input: opens an encoded stream file by its extension, reads the .ktlhd
// container header when there is one, and gives the sync search and the frame extraction one set
// of read and seek operations over the file (through the block-read cache) or a frame in memory.
//
// File types by the extension at the very end of the path: ".ktlhd"/".KTLHD" container,
// ".ktl"/".KTL" raw stream, ".wav"/".WAV" stream wrapped in a WAV file, ".cpt"/".CPT" compact
// stream; ".cptl"/".CPTL" is refused, any other name too. Every refusal reports one line (through
// the decoder's report sink, standard output by default), sets m_nInitError and makes Open return
// false; nothing is thrown. In container mode no read passes the end of the stream data as the
// container declares it. The input owns its file, its cache and its container model; a memory
// source is not owned.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "decoder/frontend/internal/ReadBlockBuffer.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SeekTable.h"
#include "pcmfile/StereoFile.h"

// Stream-mode bits the input sets from the file type and the container header.
enum : uint32_t {
    KTLDEC_SMODE_RAW_FILE = 0x4,         // raw stream file (also WAV-wrapped)
    KTLDEC_SMODE_CONTAINER = 0x20,       // .ktlhd container
    KTLDEC_SMODE_COMPACT_LL = 0x40,      // compact lossless file (refused)
    KTLDEC_SMODE_VBR = 0x2000,           // container header: VBR (lossless) stream
    KTLDEC_SMODE_PBR_SCHEDULED = 0x4000, // container header: peak-bit-rate scheduled
    KTLDEC_SMODE_WAV_WRAPPED = 0x1000000,
};

// Reasons of a failed Open.
enum : int32_t {
    KTLDEC_INIT_OK = 0,
    KTLDEC_INIT_CANNOT_OPEN = 1, // cannot open, .cptl input or no file named
    KTLDEC_INIT_UNKNOWN_EXTENSION = 2,
    KTLDEC_INIT_PRESENTATION_RANGE = 3,
};

class CKTLDecRawFrameBuffer;
class CKTLDecStream;

class CKTLDecLLInput {
  public:
    CKTLDecStream* m_pDecStream =
        nullptr; // the stream decoder that owns this input, not owned; null = not attached
    std::string m_strFileName;
    FILE* m_pFile = nullptr; // owned
    bool m_bInit = false;
    int32_t m_nInitError = KTLDEC_INIT_OK;
    uint32_t m_nStreamMode = 0;      // KTLDEC_SMODE_* bits from the file type and header
    uint32_t m_nLossyDecodeMode = 0; // decode-mode bits for the core decoder: 8 or 16
    int32_t m_nWordLayout = 0;       // 1 big-endian, 0 little-endian 16-bit words
    std::unique_ptr<CKTLHDFile> m_pHDFile;
    int64_t m_nStreamDataStart = 0; // byte position of the first stream byte
    int64_t m_nStreamDataEnd = 0;   // container: end of the stream data as declared
    int64_t m_nFilePos = 0;         // tracked file position
    int64_t m_nFileSize = 0;        // bytes in the file when it was opened
    uint64_t m_nOrigSamples = 0;    // container presentation: source samples (40 bits)
    uint32_t m_nCodecDelay = 0;     // container presentation: codec delay in samples
    uint32_t m_nPresSampleRate = 0; // container presentation: its sample rate in Hz
    std::unique_ptr<CKTLDecReadBlockBuffer> m_pReadBlockBuffer;
    bool m_bUseReadBlockBuffer = false;
    std::unique_ptr<CSeekTable> m_pSeekTable; // seek table of a compact lossless stream, when read
    double m_dLLFrameDuration = 0.0;          // compact lossless stream: seconds per frame
    CStereo m_Stereo;                         // the input's own file writer (core extraction)
    // Compact lossless files (".cptl") are refused by Open; only the tests set this, to reach
    // the compact paths (header, seek table) with files they make.
    bool m_bAcceptCompactLL = false;

    CKTLDecLLInput() = default;
    ~CKTLDecLLInput();
    CKTLDecLLInput(const CKTLDecLLInput&) = delete;
    CKTLDecLLInput& operator=(const CKTLDecLLInput&) = delete;

    // Opens path by its type; presentation selects the container's audio presentation.
    bool Open(const char* path, unsigned presentation);
    // Reads from bytes in memory instead of a file (not owned); refused while a file is open.
    bool OpenMemory(const unsigned char* bytes, size_t count);
    bool IsContainer() const { return (m_nStreamMode & KTLDEC_SMODE_CONTAINER) != 0; }
    bool IsRawFile() const { return (m_nStreamMode & KTLDEC_SMODE_RAW_FILE) != 0; }
    bool ReadingFromMemory() const { return m_pMemory != nullptr; }

    // Read and seek wrappers over the active source; positions are 64-bit byte offsets. A
    // position past the end of the source (or before its start) is refused and leaves the input
    // where it was, from a file as from memory.
    // Reads and positionings that the block cache serves from the block it holds (the frame by
    // frame reads of a file) are done here, inline; the others, and every edge (the end of the
    // block, of the file or of the container's stream data, a memory source), go the general way.
    unsigned KTL_fread(void* dst, unsigned size, unsigned n); // items read
    int KTL_fgetpos(long long* pos);                          // 0 on success
    int KTL_fsetpos(const long long* pos);                    // 0 on success
    int KTL_FileSetDeltaPos(long delta);                      // 0 on success
    // Origin 0 from the start, 1 from the current position (KTL_FileSetDeltaPos); another
    // origin fails. 0 on success.
    int KTL_fseek(long offset, int origin);
    // Without any source (neither a file nor memory): 0, *pos untouched. Otherwise *pos moves
    // by delta, which is returned.
    int KTL_OffsetFPos(long long* pos, int delta) const;
    // The low 32 bits of *a - *b; 0 without any source.
    int KTL_CalFPosDiff(const long long* a, const long long* b) const;
    bool KTL_FileSetPos(long long pos); // true on success
    long long Tell();
    // A positioning at pos and a read of n bytes (n > 0), without the copy where the block cache
    // serves both from the block it holds: the bytes in the block, the input then standing past
    // them as after the read. Elsewhere null, and the input is left where it was. The bytes stay
    // valid until the input's next positioning or read.
    const unsigned char* ReadInPlaceAt(long long pos, uint64_t n);

    // The 8-byte IEC 61937 burst preamble into dst (a byte buffer owning its storage), each
    // wordBits-wide word reversed (16: little-endian 16-bit words, as WAV samples carry them):
    // F8 72 4E 1F, Pc by the burst type (0: 11, 1: 268, 2: 525, 3: 17 + the code of frameSize),
    // Pd the payload in bits (SPDIFBurst.cpp).
    static bool CreateIECHeader(CKTLDecRawFrameBuffer& dst, unsigned wordBits, unsigned payloadBytes,
                                unsigned type, unsigned frameSize);

    // Seeking by table (InputSeek.cpp). Frames count from 1; positions are 64-bit file offsets.
    // Seconds per frame of the container's first presentation (0 when unknown).
    double ContainerFrameDuration() const;
    // The container carries a navigation table (file mode 0x80).
    bool HasNavTable() const;
    // The frame (counted from 1) in which byte pos of a container's stream data lies, by the
    // navigation table when it places every frame (one entry per frame): the last frame whose
    // entry is at or before pos. False without such a table, or before the first frame.
    bool NavFrameAt(long long pos, unsigned& frame);
    // A lossless stream is seekable when it has a table: a compact stream's seek table, or a
    // container's navigation table.
    bool HasSeekTable() const;
    // Position of frame `value` (mode non-zero) or of the frame nearest `value` ms (mode 0): a
    // compact stream through its seek table, a VBR container through its navigation table, a
    // constant-frame-size container by its frame payloads. False without a table entry, and for
    // a frame after the container's last (only frame 1 when it gives no frame count).
    bool KTLIndexSeekTable(int mode, int value, long long& pos, int& frame);
    bool KTLIndexSeekTableCPTL(int mode, int value, long long& pos, int& frame);
    // Seeking of the decoder that owns this input (StreamSeek.cpp): the input is positioned at
    // the landing, and the owner's decoder flushed, primed by the frames before the landing
    // (a lossy decode) and told where its output stands. Every seek returns false and leaves the
    // input where it was when it cannot land, and without an owner.
    // mode 1: value is a frame number (from 1); mode 0: a time in ms. On success value becomes
    // the frame reached (mode 1) or its time in ms, ms its time and frame the frame. A lossless
    // stream seeks through its table (a container's navigation table, a compact stream's seek
    // table), a container by its frame payloads; any other stream file by its frame size.
    bool KTLSeekDecoder(int mode, int& value, int& ms, int& frame);
    // A container to an SMPTE timecode of its TIMECODE chunk's rate: the frame nearest the
    // offset from the start (start timecode less the codec delay) in whole frames; samples and
    // timecode become those of the frame reached.
    bool KTLSeekDecoder(std::string& timecode, unsigned long long& samples, int& frame);
    // A container to a sample position (at `rate`, the presentation's when 0): frame 1 + the
    // offset from the start in frames, rounded up or to nearest; samples becomes the frame's.
    bool KTLSeekDecoder(unsigned long long& samples, int& frame, bool roundUp, unsigned rate);
    // A stream without table by its frame size (a padded raw file by its frame distance),
    // counted from the first frame's position; frame is the 0-based frame counter.
    bool KTLSeekLossy(int mode, int& value, int& ms, int& frame);
    // Reads an optional "Seek Table" chunk at the file's position: no chunk there leaves the
    // position and gives true; a chunk that does not read gives false, back at its start.
    bool ReadSeekTable(FILE* f);
    // At the file's position: an optional "CPTL HDR" header (sample count and codec delay kept)
    // with its seek table; the first stream byte follows. False when the header's size points
    // past the file or its seek table does not read.
    bool ReadLossLessHeader();

  private:
    // The general forms of KTL_fread and KTL_fsetpos.
    unsigned ReadAnySource(void* dst, unsigned size, unsigned n);
    int SetPosAnySource(const long long* pos);
    // The cache's block holds the bytes [pos, pos + n) (n > 0) of a file read through it, none of
    // them past the container's stream data: a positioning there and a read of them are served
    // from the block as the general forms would serve them.
    bool BlockHolds(long long pos, uint64_t n) const {
        if (m_pMemory != nullptr || m_pFile == nullptr || !m_bUseReadBlockBuffer) return false;
        const CKTLDecReadBlockBuffer& cache = *m_pReadBlockBuffer;
        return cache.m_pFile != nullptr && pos >= cache.m_nBlockStart && pos >= 0 && pos <= m_nFileSize &&
               pos <= cache.m_nBlockEnd && n <= uint64_t(cache.m_nBlockEnd - pos) &&
               (!IsContainer() || (pos <= m_nStreamDataEnd && n <= uint64_t(m_nStreamDataEnd - pos)));
    }

    const unsigned char* m_pMemory = nullptr; // memory source, not owned
    size_t m_nMemorySize = 0;
    int64_t m_nMemoryPos = 0;

    bool MatchExtension(const std::string& path);
    // Start of the programme in samples at clock: the TIMECODE chunk's start less the codec
    // delay (0 without a chunk). False when the chunk's rate or start does not convert.
    bool ContainerStartSamples(unsigned clock, unsigned delay, unsigned long long& start) const;
    bool ReadContainerHeader(unsigned presentation);
    bool InitLoadBuffer();
};

inline unsigned CKTLDecLLInput::KTL_fread(void* dst, unsigned size, unsigned n) {
    const uint64_t want = uint64_t(size) * n;
    const CKTLDecReadBlockBuffer* cache = m_pReadBlockBuffer.get();
    // The cache's own position and the tracked one agree after every positioning and read made
    // through this input; the block is used only when they do.
    if (cache != nullptr && cache->m_nCurPos == m_nFilePos)
        if (const unsigned char* held = ReadInPlaceAt(m_nFilePos, want)) {
            std::memcpy(dst, held, size_t(want));
            return n;
        }
    return ReadAnySource(dst, size, n);
}

inline int CKTLDecLLInput::KTL_fsetpos(const long long* pos) {
    // Inside the block or at its end: the cache keeps its block and takes the position.
    if (!BlockHolds(*pos, 0)) return SetPosAnySource(pos);
    m_pReadBlockBuffer->m_nCurPos = *pos;
    m_nFilePos = *pos;
    return 0;
}

inline const unsigned char* CKTLDecLLInput::ReadInPlaceAt(long long pos, uint64_t n) {
    // KTL_fsetpos at pos takes the block's fast path when the block holds pos, and the read of n
    // bytes that follows it when the block holds them all (the positions then agree).
    if (n == 0 || !BlockHolds(pos, n)) return nullptr;
    CKTLDecReadBlockBuffer& cache = *m_pReadBlockBuffer;
    m_nFilePos = pos + static_cast<long long>(n);
    cache.m_nCurPos = m_nFilePos;
    return cache.m_pbBlock + (pos - cache.m_nBlockStart);
}
