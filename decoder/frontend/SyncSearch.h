// Sync search, word assembly and frame extraction of the decoder input.
//
// The search scans the input byte by byte for a sync word and works out how the stream is packed:
// 16-bit words big-endian (layout 1) or little-endian (layout 0), 14 payload bits per 16-bit word,
// 24-bit samples, or an extension substream first. It checks a candidate (frame header, or the
// substream header's CRC), then each call of NextFrame brings in one whole frame: the core part as
// 32-bit words and the extension-substream frames that follow it, as bytes in stream order.
//
// Nothing here ends the process or throws: a damaged or truncated input is a status the caller
// sees (KTLDEC_FRAME_ERROR with a message through the decoder's report sink), the clean end of
// the input is KTLDEC_FRAME_END. Every size from the stream is bounded before it is used: a core part holds
// at most 16,384 bytes (4,096 words; 18,728 bytes as 14-bit words), a substream frame at most what its 16- or
// 20-bit size field can say, no frame search runs past 32,768 bytes without finding its sync, and no padding
// measurement past 32,772 bytes of padding.
//
// Placement of the substreams after a core: the core occupies its FSIZE + 1 bytes as stored in the
// stream's words, rounded up to a multiple of 4 (zero padding), and the first extension substream
// starts there. 14-bit words store 14 of the core's bits in every 16-bit word; the substreams
// that follow are plain 16-bit words of the same byte order. In 24-bit samples (stored least
// significant byte first) the core and its substreams are one run of content bytes, three to a
// sample; the core is padded to a multiple of 12 bytes, so that the substream starts both on a
// 4-byte boundary and on a sample, and the frame ends with its last sample.
//
// Raw stream files that start with extension substreams may pad every frame with zero bytes to a
// fixed distance: the search measures it at the first frame, and each frame then starts that far
// after the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/frontend/StreamInput.h"
#include "streamformat/SubStrmHdr.h"

// Stream types found by the search.
enum : unsigned {
    KTLDEC_SYNC_CORE16 = 1,     // core frame in 16-bit words
    KTLDEC_SYNC_CORE14 = 2,     // core frame in 14-bit-per-16-bit words
    KTLDEC_SYNC_CORE24 = 4,     // core frame in 24-bit samples
    KTLDEC_SYNC_SUBSTREAM = 16, // extension substream first (no core)
};

constexpr uint32_t KTL_CORE_SYNC = 0x7FFE8001u;
constexpr uint32_t KTL_CORE14_SYNC = 0x1FFFE800u;
constexpr unsigned KTLDEC_MAX_CORE_BYTES = 16384;
constexpr unsigned KTLDEC_SYNC_SEARCH_DISTANCE = 32768;

// Word assembly (w holds 4 or 3 bytes in stream order).
// Layout 1: w0 w1 w2 w3; layout 0: w1 w0 w3 w2 (little-endian 16-bit words).
uint32_t Create4ByteWord(const unsigned char* w, unsigned layout);
// 24-bit value: layout 1 big-endian (w0 most significant), layout 0 little-endian.
uint32_t Create3ByteWord(const unsigned char* w, unsigned layout);
// Applies the sync-pattern table to an assembled window: true on a match, with the stream type,
// the sync word handed on and the layout afterwards. `next` is the top byte of the following 4
// bytes (needed only for the 24-bit pattern; -1 when they could not be read).
bool FoundSyncWord(uint32_t window, int next, unsigned& word, unsigned& type, int& layout);
// The first count 32-bit words of stored 16-bit words (4 * count bytes at bytes) in the layout's
// byte order, four at a time: the number of words written, a multiple of 4 (the last count % 4
// words are left to the caller's word-by-word form).
size_t StoredWordsInto(const unsigned char* bytes, size_t count, unsigned layout, uint32_t* out);
// Four 24-bit samples (12 bytes) give three 32-bit words.
void Assemble24BitGroup(const uint32_t s[4], uint32_t out[3]);

// A 14-bit-per-16-bit core (two 16-bit words per 32-bit word, first in the top half) as
// contiguous bits: the low 14 bits of every 16-bit word in order (the core reader's repacking,
// core/FrameBuffer.h, on a copy).
std::vector<uint32_t> Pack14BitWords(const std::vector<uint32_t>& words);

// Warns of core data that imitates the core sync in a core part of 32-bit stream words (word 0
// the sync, word 1 the frame header, 14-bit words not yet repacked): from word 2 on, a word equal
// to the sync ("left alignment"), or the low half of one word and the high half of the next
// forming it ("right alignment"). In 14-bit words a left alias counts only when the top 6 bits
// of the word after it are 1 (`following` stands after the last word; -1 when there is none),
// a right alias only when the top 6 bits of the second word's low half are 1. One line per alias
// on standard output; the number of aliases.
unsigned WarnAliasSyncWords(const std::vector<uint32_t>& words, unsigned type, int64_t following);

enum KTLDecFrameStatus { KTLDEC_FRAME_OK = 1, KTLDEC_FRAME_END = 0, KTLDEC_FRAME_ERROR = -1 };

struct CKTLDecSubStreamFrame {
    unsigned nIndex = 0;              // extension-substream index 0-3
    int64_t nPos = 0;                 // file position of its sync word
    std::vector<unsigned char> bytes; // the whole substream frame in stream (big-endian) order
};

// What the chunks of an HDMI frame asked for (HDMI captures only).
struct KTLDecHDMIRequest {
    bool bCommand = false;        // a command chunk was read
    bool bCommandRefused = false; // it held a value out of range (nothing of it applies)
    bool bPresSelect = false;     // it selects an extension substream and presentation
    unsigned nExtSS = 0, nPres = 0;
    int nReplacement[3] = {-1, -1, -1};  // per replacement group 1-3: the index asked, -1 none
    bool bMetadata = false;              // a metadata chunk was read
    std::vector<unsigned char> metadata; // its payload as stored
};

struct CKTLDecFrame {
    unsigned nType = 0;              // KTLDEC_SYNC_*
    int nLayout = 0;                 // 1 big-endian, 0 little-endian 16-bit words
    int64_t nPos = 0;                // position of the frame's first sync word
    std::vector<uint32_t> coreWords; // the core part as contiguous bits in 32-bit words,
                                     // word 0 the sync (0x7FFE8001 for every width)
    unsigned nCoreBytes = 0;         // bytes of the core part in the stream
    std::vector<CKTLDecSubStreamFrame> subStreams;
    // Kept only when the search keeps raw frames: the core part's bytes as the stream stores
    // them (padding to its first substream included), at most KTLDEC_MAX_CORE_BYTES; its size
    // is the byte count.
    std::vector<unsigned char> rawCore;
    // A core frame without substreams in a stream whose cores carry them: its extension
    // substream is lost or damaged, and the frame goes on as core only (never when verifying).
    bool bSubStreamLost = false;
    // Found through an HDMI preamble (nPos is the preamble's position), with its chunks' requests.
    bool bHDMI = false;
    KTLDecHDMIRequest hdmi;
    void Clear();
};

class CKTLDecSyncSearch {
  public:
    explicit CKTLDecSyncSearch(CKTLDecLLInput& input) : m_Input(input) {}

    // Brings in the next frame. Out of sync it searches first. In stream-verify mode a frame that
    // cannot be found or extracted where the previous one ended is an error, and so is a frame
    // start the first search finds damaged (its header fails its check, or it is cut short);
    // otherwise the search starts again past it.
    KTLDecFrameStatus NextFrame(CKTLDecFrame& frame, bool streamVerify);
    // A new stream starts: out of sync, and every fact learnt from the last one (its type and
    // layout, first-frame facts, padding distance, frame count, substream headers) forgotten.
    void Reset();
    bool InSync() const { return m_bInSync; }
    // Out of sync: the next frame is searched for from where the input stands.
    void DropSync() { m_bInSync = false; }
    // The header model of substream index i (0-3), as last unpacked.
    const CKTLSubStrmHdr& SubStreamHeader(unsigned i) const { return m_SubHdr[i & 3]; }
    unsigned FramesFound() const { return m_nFrames; }
    // Frame distance in bytes of a padded raw stream file, as measured when the search found its
    // first frame; 0 when frames follow one another without padding.
    uint32_t PadDistance() const { return m_nPadDistance; }
    // Facts of the stream's first frame, kept once: whether it carried extension substreams, and
    // its size in bytes (0 in a container): in a raw stream file the distance from its start to
    // where the next frame is read (the padded distance when padded), otherwise its core part
    // plus its first substream frame.
    bool HasSubStream() const { return m_bHasSubStream; }
    uint32_t FrameSize() const { return m_nFrameSize; }
    // Byte position at which the first frame was found (-1 before it).
    long long FirstFramePos() const { return m_nFirstFramePos; }
    // Frames lost before the frame read last, after the stream started: the frames a container's
    // navigation table places between it and the frame before it, or, while every frame has
    // stood one size after the one before it, each whole frame's worth of bytes passed over
    // (by the search, or as zero bytes) where it should have started. Bytes that make no whole
    // frame are stray bytes: no frame is lost to them. 0 with frames of varying size and no
    // table, and after a repositioned input. Taking the count clears it.
    unsigned TakeLostFrames() {
        const unsigned n = m_nLostFrames;
        m_nLostFrames = 0;
        return n;
    }
    // Keep each core part's raw bytes in the frame (CKTLDecFrame::rawCore); off by default.
    void KeepRawFrames(bool on) { m_bKeepRawFrames = on; }
    // Quiet: the search prints none of its messages (a probe of the input); off by default.
    void SetQuiet(bool on) { m_bQuiet = on; }

    // Measures, from the extension-substream frame at pos of a raw stream file, the distance in
    // bytes to the first substream of the next frame: further substreams of the frame (rising
    // index) are skipped whole, anything else a byte at a time. False when the header at pos
    // does not verify, a core frame follows, or more than maxDist + 4 bytes of padding pass
    // without a substream; the end of the input ends the measurement with distance 0 (no next
    // frame to measure to). The input position is restored.
    bool ExtractExtSubStreamPadDistance(long long pos, unsigned maxDist, uint32_t& distance);
    // Whether what follows the extension-substream frame at pos looks like the next frame of a
    // stream that starts with extension substreams: the next substream of the first one's index
    // within maxDist + 4 bytes (further substreams of rising index skipped whole), or nothing
    // (the end of the input or of the distance). A core frame, or a substream header that does
    // not verify, is not stand-alone or has a lower index, gives false. The position is restored.
    bool SyncExtSubStreamFrame(long long pos, unsigned maxDist);

    // The stream is an HDMI capture: every frame wrapped in a preamble and chunks.
    bool IsHDMI() const { return m_bHDMI; }
    // Distance in bytes between the HDMI preambles of a raw capture, measured at its first
    // frame; 0 when unknown (frames are then found after the zero padding).
    uint32_t HDMIDistance() const { return m_nHDMIDistance; }
    // The chunk id and payload size, two big-endian 16-bit fields at chunk; false for null.
    static bool ParseChunkID(const unsigned char* chunk, unsigned& id, unsigned& size);

  private:
    CKTLDecLLInput& m_Input;
    bool m_bHDMI = false;
    uint32_t m_nHDMIDistance = 0;
    // HDMI captures (SyncSearchHDMI.cpp). A preamble at p: its word F8 72 4E 1F in the stream's
    // layout, a core or substream sync 20 bytes after its start and, when searching (not where
    // the last frame placed the next), two zero words before it.
    bool VerifyHDMISyncWord(int layout, long long p, bool zerosBefore);
    // A core or substream sync word found at pos: when an HDMI preamble stands 20 bytes before
    // it, pos moves there and word becomes the preamble's word; false (nothing changed) else.
    bool Check4HDMISyncWord(unsigned& word, unsigned type, int layout, long long& pos);
    // Reads the HDMI frame at p: preamble, audio chunk (the frame), further chunks; the input
    // then stands where the next frame is looked for.
    KTLDecFrameStatus ExtractHDMIFrame(long long p, CKTLDecFrame& frame);
    // The first HDMI frame of the search, at p: the frame distance measured (the next preamble
    // within maxDist + 4 bytes, in 4-byte steps; 0 when none), then the frame read.
    KTLDecFrameStatus SyncHDMIFrame(long long p, unsigned maxDist, CKTLDecFrame& frame);
    // Every later HDMI frame, at pos where the last one placed it (no zero words before it).
    KTLDecFrameStatus ExtractSyncHDMIFrame(long long pos, CKTLDecFrame& frame);
    // Whether the input holds the size payload bytes at payload of a chunk of the HDMI frame at
    // p (a message when not).
    bool ChunkInInput(long long p, long long payload, unsigned size);
    // The 16-bit words of n bytes at pos as big-endian bytes (swapped for layout 0).
    bool ReadHDMIHeaderBytes(long long pos, unsigned char* dst, unsigned n);
    bool m_bInSync = false;
    bool m_bVerify = false;        // stream-verify mode of the current NextFrame call
    bool m_bCoreMisplaced = false; // the last core read was cut short or found its substream off its place
    bool m_bSubStreamConflict = false; // the last core read was followed by substreams that conflict with it
    bool m_bAnyFrame = false;
    bool m_bKeepRawFrames = false;
    bool m_bQuiet = false;
    // Storage that ReadCore reuses from frame to frame: the scan's chunk of input and the core
    // part's bytes.
    std::vector<unsigned char> m_ScanChunk;
    std::vector<unsigned char> m_FrameBytes;
    // printf unless quiet.
    void Say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    bool m_bCoresCarrySubStreams = false; // the core frame found by the search had substreams
    bool m_bFirstFrameDone = false;
    bool m_bHasSubStream = false;
    uint32_t m_nFrameSize = 0;
    unsigned m_nType = 0;
    int m_nLayout = 0;
    unsigned m_nFirstSubIndex = 0;
    unsigned m_nFrames = 0;
    int64_t m_nSampleBase = 0;       // 24-bit samples: a position at which a sample starts
    uint32_t m_nPadDistance = 0;     // frame distance of a padded raw stream file, 0 when unpadded
    long long m_nFirstFramePos = -1; // where the first frame was found
    // Frame-size tracking for the count of lost frames: where the last frame found in sequence
    // starts (-1: none, or the input was repositioned since), where the input stood after it,
    // whether two frames in sequence ever stood other than FrameSize() bytes apart, and the count.
    long long m_nLastFramePos = -1;
    long long m_nAfterLastFrame = -1;
    bool m_bVariableFrameSize = false;
    unsigned m_nLostFrames = 0;
    // A frame found at frame.nPos: the distance from the last one checked against the frame size.
    void NoteFrameInSequence(const CKTLDecFrame& frame);
    // The input's bytes of the first frame (its frames' size when they have one).
    uint32_t m_nFirstFrameBytes = 0;
    // The distance from the first frame in sequence to the second (0 before it is known).
    uint32_t m_nFrameDistance = 0;
    // The distance of frames in sequence: the padded distance, else the measured distance of
    // the first two frames, else the first frame's bytes.
    uint32_t SequenceSize() const;
    // The frames lost between the last frame in sequence and `frame`, which should have started
    // at `expected`: set in m_nLostFrames (left 0 when the bytes between are no frames).
    void CountLostFrames(const CKTLDecFrame& frame, long long expected);
    // The frames lost before the stream's first frame found, which the search started looking
    // for at `from`: set in m_nLostFrames.
    void CountLostAtStart(const CKTLDecFrame& frame, long long from);
    // Verifying, a frame lost where the last one ended fails the stream.
    KTLDecFrameStatus FailLostFrame(long long pos);
    CKTLSubStrmHdr m_SubHdr[4];

    KTLDecFrameStatus Synchronize(CKTLDecFrame& frame);
    KTLDecFrameStatus ReadFrameAt(long long pos, CKTLDecFrame& frame, bool& clean);
    // Header at pos, unpacked on top of the last header of its index into *out (when given):
    // frame size in bytes, 0 at the end of the input, -1 when no valid header, -2 when the input
    // ends inside it.
    long VerifySubStreamHeader(long long pos, CKTLSubStrmHdr* out, unsigned* index);
    KTLDecFrameStatus ReadSubStreams(long long pos, CKTLDecFrame& frame, bool requireFirst);
    KTLDecFrameStatus ReadCore(long long pos, unsigned type, CKTLDecFrame& frame, long long& end);
    bool CheckCoreHeader(long long pos, unsigned type);
    // The check of CheckCoreHeader on the 8 bytes at b of a core in 16-bit words.
    bool CoreHeaderIn(const unsigned char* b, unsigned type) const;
    // The checks of a substream-first frame found at p, its substreams already read into frame:
    // the next frame must look right, and a raw stream file's padding is measured. False when
    // either does not check out.
    bool MeasurePadding(long long p, const CKTLDecFrame& frame);
    // A core frame read in sync without the substreams its stream carries: marked lost (the
    // first such frame only, until substreams come again), or an error when verifying.
    KTLDecFrameStatus CheckSubStreamKept(CKTLDecFrame& frame);
    // Keeps the first frame's facts (HasSubStream, FrameSize); the input stands where the next
    // frame is read.
    void NoteFirstFrame(const CKTLDecFrame& frame);
    bool ReadBytesAt(long long pos, unsigned char* dst, unsigned n);
    // Reads n content bytes at pos: the stream's bytes, or in 24-bit samples the samples' bytes
    // most significant first (content and stream positions agree where a sample starts). The
    // count read.
    unsigned ReadContentAt(long long pos, unsigned char* dst, unsigned n);
    // An IEC 61937 burst preamble (S/PDIF stream files) starts at pos.
    bool IsBurstPreambleAt(long long pos);
    // The byte order in which content words are assembled: 1 big-endian, 0 little-endian 16-bit.
    unsigned ContentLayout() const { return m_nType == KTLDEC_SYNC_CORE24 ? 1u : unsigned(m_nLayout); }
    long long SampleStart(long long pos) const;
};
