// KTLHDio: the tool server's own reader and writer of encoded stream files, chunked
// containers (".ktlhd") and raw core streams (".cpt").
//
// It walks a container's chunks itself and keeps a list of them (one CHUNKIDX per chunk, in
// file order), loads the first bytes of a chunk into its bit buffer for reading, copies chunks
// into new files, writes new chunks whose sizes it patches afterwards, and rewrites single
// timecode and presentation fields of the open file in place.
//
// Ownership: the object owns its input file (a kstream) and its bit buffer; callers create
// their output files and pass them as kstream objects, which close them when destroyed.
// Failure: opening returns a tool error code (ToolErrors.h); a short write while copying or
// writing throws ErrorCodes 38; a copy that cannot read the bytes it was asked for throws 5.
// Every size, offset and count read from the file is checked against the chunk and the file
// before it is used. One object is used by one thread; only the run flag it watches may be
// cleared from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "timecode/TCmath.h"
#include "toolserver/internal/FrameHeaders.h"
#include "toolserver/internal/ToolErrors.h"

// A path in double quotes: the text between them (the last character is dropped whatever it
// is); any other path as it is.
std::string StripQuotes(const std::string& path);

// The header stores a start at its clock's base rate (32000, 44100 or 48000 Hz): the shift from
// a timecode clock of two, four or eight times a base rate down to it, 0 for a base rate.
unsigned TimecodeBaseRateShift(uint32_t clock);

// Holds one open file handle or none and closes it when destroyed.
class kstream {
  public:
    kstream() = default;
    explicit kstream(FILE* f) : m_file(f) {}
    ~kstream() { close(); }
    kstream(const kstream&) = delete;
    kstream& operator=(const kstream&) = delete;

    // Opens the path with an fopen mode, closing any file held before; false on failure.
    bool open(const std::string& path, const char* mode);
    // Takes the handle, closing any file held before.
    void reset(FILE* f);
    void close();
    FILE* get() const { return m_file; }
    bool isOpen() const { return m_file != nullptr; }

  private:
    FILE* m_file = nullptr;
};

// One entry of the chunk list.
struct CHUNKIDX {
    char chunkId[8] = {};      // the id bytes as read
    uint64_t chunkSize = 0;    // payload plus padding, from the big-endian size field
    uint64_t chunkDataPos = 0; // file position of the payload (after the 16-byte header)
    std::string chunkName;     // the 8 id characters, used for every lookup
};

// Silence arithmetic for the silence job; the caller zeroes it before use.
struct _BLACKTIME {
    uint64_t silenceSamples = 0;    // audio samples the silence file holds
    uint64_t silenceDelay = 0;      // codec delay of the leading silence file
    uint64_t silencePos = 0;        // leading: position of the silence start; trailing: the new end
    uint64_t silenceFrames = 0;     // frames of the silence file
    uint64_t silenceStartFrame = 0; // leading: frame number since midnight where the silence starts
    uint64_t silenceEndFrame = 0;   // trailing: frame number where the silence ends
    std::string silenceTimecode;    // leading: timecode of the silence start
};

class KTLHDio {
  public:
    // Watches a flag of its own, which stays true.
    KTLHDio();
    // Watches the caller's run flag: copy loops stop after the piece under way once it is false.
    explicit KTLHDio(const std::atomic<bool>* runFlag);
    ~KTLHDio();
    KTLHDio(const KTLHDio&) = delete;
    KTLHDio& operator=(const KTLHDio&) = delete;

    // ---- opening and the chunk walk -------------------------------------------------------
    // Opens a container or raw core stream: the chunk walk, then the information pass (Info).
    // 0, or 1 (no extension), 2 (extension not ".ktlhd", ".KTLHD", ".cpt", ".CPT"), 3 (cannot
    // be opened for reading), 4 (empty), 5 (an id byte not printable, or an unsound
    // navigation table or substream header), 6 (first chunk not "KTLHDHDR"), 7 (a chunk that
    // leaves the next one off the 4-byte grid), and from the information pass 18, 24 or 37.
    // A path in double quotes names the file between them. A failed open leaves no file open.
    int Open(std::string path);
    // The same without the information pass, for in-place field updates only.
    int SetOpen(std::string path);
    // The information pass over the open file: header, metadata, presentation, timecode,
    // navigation and the headers of frame 0 into the object, and the file information report.
    // 0; 24 for a smoothed (PBR-scheduled) file, 37 for a container without "TIMECODE", 18 for
    // a substream header with more than 2 presentations or assets, 5 for an unsound table or
    // substream header. The report stays empty on failure.
    int Info();
    // The file information report.
    std::string GetProperties() const { return report; }
    // 0 when the two opened files may be joined, else 21: header, presentation, timecode
    // (withTimecode) and frame header fields compared. LBRMatch: the low-bit-rate fields alone.
    int Match(KTLHDio& other, bool withTimecode);
    int LBRMatch(const KTLHDio& other) const;
    // Read by the information pass: a low-bit-rate stream; an extension substream announced
    // without a core substream.
    bool IsLBR() const { return hasLBR; }
    bool IsSACA() const { return noCoreSubstream; }
    // The chunk walk over the open file from offset 0; 0, 5, 6 or 7.
    int ReadKTLHD();
    // Releases the bit buffer, closes the file, empties the chunk list.
    void Close();
    const std::vector<CHUNKIDX>& Chunks() const { return chunkIndex; }
    bool IsOpen() const { return containerFile.isOpen(); }
    const std::string& OpenedPath() const { return openedPath; }

    // ---- chunk access -----------------------------------------------------------------------
    // Finds the first chunk of the id, positions the file at its payload + offset and loads
    // from there up to 100000 bytes (no more than the chunk holds past the offset) into the
    // bit buffer, bit position 0. Null when no file is open ("No file was opened" printed),
    // when there is no such chunk, or when the offset lies beyond the chunk.
    const CHUNKIDX* Locate(const std::string& id, uint64_t offset);
    // The next n bits (1 to 32) of the bit buffer, most significant first; bits past the
    // loaded bytes read as 0.
    uint32_t ExtractBits(unsigned n);
    uint32_t BitPosition() const { return bitPosition; }
    uint32_t LoadedBytes() const { return bitBufferLength; }
    // 0 when a "TIMECODE" chunk exists, else 15; 0 when a "BLACKOUT" chunk exists, else 16.
    int HasTimecode() const;
    int HasBlackout() const;
    bool HasChunk(const std::string& id) const { return Find(id) != nullptr; }

    // ---- copying and writing chunks ---------------------------------------------------------
    // Copies count bytes from the input's current position to the output in pieces of at most
    // 1 MiB, flushing after each; stops quietly after a piece once the watched flag is false.
    // Only bytes really read are written: a read that comes up short throws 5 after writing
    // what it got; a short write throws 38.
    void CopyData(uint64_t count, kstream& in, kstream& out);
    // Copies one chunk's payload (with its 16-byte header when withHeader) to the output and
    // returns the byte count; a missing chunk prints "<id> chunk was not found." and gives 0.
    uint64_t Export(const std::string& id, kstream& out, bool withHeader);
    // The same into a new file at the path (quotes stripped); 0 when it cannot be created.
    uint64_t Export(const std::string& id, const std::string& path, bool withHeader);
    // Copies every chunk but "JUNKDATA", "STRMDATA" and "NAVI-TBL", each from its own
    // position with its header; returns the number of chunks in the list.
    int SaveChunks(kstream& out);
    // Begins a chunk in the output: the id and 8 zero bytes for the size; returns the payload
    // position.
    uint64_t OpenHeader(const std::string& id, kstream& out);
    // Pads the chunk begun by OpenHeader to a multiple of 4 bytes, writes its size and
    // positions the output at its end.
    void CloseHeader(kstream& out);

    // Writes a trimmed copy of the file (opened with Open) from TrimFirstFrame(tcIn) up to, not
    // including, CalcFrame(tcOut, 2), both clamped to the file: the header chunks, the stream
    // data of the frames and their navigation; then sets the copy's codec delay
    // (TrimDelay(tcIn)), start, frame count and sample count. 3 when the output cannot be created, the copy's
    // Open code, or 0. A copy that fails while being written is removed and its code thrown on.
    int Save(const std::string& tcIn, const std::string& tcOut, const std::string& outputPath);

    // Free bytes for an output file at the path, in the path's folder (the working directory
    // when the path names none); 0 when the query fails.
    static uint64_t AvailableSize(const std::string& path);
    // Size in bytes of the file at the path; 0 when its status cannot be read.
    static uint64_t filesize(const std::string& path);

    // ---- timecode chunk ("TIMECODE"; without it every getter gives 0 or an empty text and
    // every setter 15, nothing written) --------------------------------------------------------
    int GetTimecodeRate();
    uint32_t GetTimecodeRefClock();
    // Start position; with end true, plus the sample count.
    Position GetSSM(bool end);
    Position GetREF();
    int SetREF(Position p);
    // Rate name of the timecode arithmetic ("29.97 DROP", ...): code into "TIMECODE" and its
    // low 4 bits into the header's frame-rate byte; an unknown name gives 13, nothing written.
    int SetTimecodeRate(const std::string& name);
    // Clock in samples per second into "TIMECODE", its clock code into the header's byte 4.
    int SetTimecodeRefClock(uint32_t clock);
    // The clock as decimal digits; anything else gives 13, nothing written.
    int SetTimecodeRefClock(const std::string& clock);
    // Start position into "TIMECODE" and, at the base rate, into the header; a base-rate start
    // that does not fit in 32 bits gives 11 (old-format start overflow), nothing written.
    int SetTimecode(Position p);
    // A position on the file's timeline as a time of day: one a timecode day or more after
    // midnight (after midnight of a file that crosses it) less that day, exactly
    // (PositionDifference); any other unchanged.
    Position TimeOfDay(const Position& p);
    // Sum and difference of two positions at tc's rate and clock, exact in their remainders
    // and rounded as FramesToSamples rounds, so that a sum or difference of frame positions is
    // the position of the summed or subtracted frames. A day at a drop-frame rate is no whole
    // number of samples (29.97 DROP at 48 kHz: 2589408 x 1601.6 = 4147195852.8); its rounded
    // count added or taken away misplaces a position by one sample. The difference needs a not
    // before b.
    static Position PositionSum(TCmath& tc, const Position& a, const Position& b);
    static Position PositionDifference(TCmath& tc, const Position& a, const Position& b);
    // A timecode text: its check code (9-13), or the start written as above.
    int SetTimecode(const std::string& timecode);
    std::string GetTimecodeStart();
    std::string GetTimecodeStop(bool unused);
    std::string GetTimecodeString(bool end);
    // "File contains no timecode", or start + " " + stop.
    std::string GetTimecodeRange(bool unused);
    std::string GetTimecodeDuration();
    std::string GetTimecodeRateString();
    // The timecode check at the file's rate as a tool code: 0, 9, 10, 11, 12 or 13.
    int TimecodeValid(const std::string& timecode);
    // The text's position on the file's timeline (TimelinePosition) clamped to the file's start
    // and end positions.
    Position Timecode2Samples(const std::string& timecode);
    // Moves t one frame (up or down): always when assign, and also whenever the moved
    // timecode lies at or beyond the file's end.
    void TimecodeBump(std::string& t, bool assign, bool up);
    // A cut from in to out: 25 for a restriped file ("TIMEORIG"), a check code, 8 when in
    // lies outside the file or out before in, else 0. Both are taken on the file's timeline
    // (TimelinePosition), so a file that crosses midnight is cut after it too.
    int CheckTimes(const std::string& in, const std::string& out);
    // Leading and trailing silence of a given length (timecode texts).
    void TCminusFrames(const std::string& length, _BLACKTIME& bt);
    void TCplusFrames(const std::string& length, _BLACKTIME& bt);
    // Timecode of F(stop) + F(x) + F(y) + F(z) - F(start), frames at the file's rate.
    std::string GetSilenceRangeTime(const std::string& x, const std::string& y, const std::string& z,
                                    const std::string& start, const std::string& stop);

    // ---- first presentation ("AUPR-HDR"; without it getters give 0 and setters 5) ----------
    uint32_t GetSampleRate();
    int GetNumFrames();
    int SetNumFrames(uint32_t frames);
    uint16_t GetSamplesPerFrame();
    uint64_t GetNumSamples();
    // Writes the low 40 bits.
    int SetNumSamples(uint64_t samples);
    uint16_t GetDelay();
    // Above 65535 gives 36, nothing written.
    int SetDelay(uint64_t delay);
    uint32_t GetStartSamples();
    uint32_t GetEndSamples();
    uint64_t GetMinFrameReqd();
    // Frame index of a position: mode 0 with the delay, 1 without it, 2 rounded up.
    uint32_t CalcFrame(uint64_t position, int mode);
    uint32_t CalcFrame(const std::string& timecode, int mode);
    // Codec delay of a file starting at the timecode: its phase to the REF frame grid, plus
    // (mode 1) the whole frames of the present delay.
    uint32_t CalcDelay(const std::string& timecode, int mode);
    // Codec delay of a copy that starts at the timecode: the timecode's offset within the frame
    // that holds it (counted with the present delay), plus the present delay's whole frames.
    // For a file whose delay follows the REF frame grid (delay and start's offset from REF
    // agree modulo a frame) it is CalcDelay(tc, 1); for any other it is still the delay the
    // copy decodes with.
    uint32_t TrimDelay(const std::string& timecode);
    // First frame of that copy: the frame that lies TrimDelay before the timecode's position.
    uint32_t TrimFirstFrame(const std::string& timecode);
    // 36 when the start's phase to REF differs from the delay's phase, else 0.
    int CheckDelay();

    // ---- navigation: offset, size and end of every frame of the stream data -----------------
    // Fills the lists from "NAVI-TBL" (noNavi false), or synthesises them from fixed frame sizes
    // when the file has none (noNavi true). 0, or 5 for a table that is not sound: an entry
    // width outside 1-8, more entries than the chunk holds, offsets that fall or lie beyond the
    // stream data.
    int ReadNavigation();
    // Frames of the core plus extension frame payload ("CORESSMD", "EXTSS_MD"; the latter is 0
    // for a VBR file) tiling the stream data the file really holds; returns their number, 0
    // leaving the lists as they were when the payload is 0.
    int FakeNavigation();
    // n + 1 frames of the blackout frame's size; nothing when there is no blackout frame.
    void FakeNavigationBlackout(uint64_t n);
    // Entry width of an output that holds the stream data of a and b (one of them when both are
    // the same object), set in both; nothing when this file has no navigation table.
    void CheckNaviWidth(KTLHDio& a, KTLHDio& b);
    // 0, or 30 when the navigation cannot address every frame: a table whose frame interval is
    // not 1, or a VBR file without a table. Every frame-range operation then throws 30.
    int FrameOps() const { return frameOpsDisabled ? kToolFrameOpsDisabled : kToolOK; }
    // Copies the stream bytes of frames first to end - 1 (end 0: to the end of the stream,
    // padding included) to the output and returns 0. A range outside the navigation throws 5.
    int ExportData(uint64_t first, uint64_t end, kstream& out);
    // The bytes ExportData would copy; 0 when end is not 0 and not after first.
    uint64_t EstimateSize(uint64_t first, uint64_t end);
    // The blackout frame n times; a blackout frame of no bytes throws 31.
    void ExportBlackout(uint64_t n, kstream& out);
    // A "NAVI-TBL" chunk: header, one ExportNavi per range copied by ExportData (in the same
    // order; prev is the object of the range before, or this one for the first), close. Nothing
    // is written for a file without navigation table.
    void OpenNaviHeader(kstream& out);
    void ExportNavi(uint64_t first, uint64_t end, KTLHDio& prev, kstream& out);
    void CloseNaviHeader(kstream& out);
    // Text reports of the navigation. "navi.txt" beside the open file: the stored and listed
    // entry counts, then per frame its index, offset and first word, marked ERROR unless it is
    // the core sync word. "navisum.txt" in the working directory, one line per frame: index,
    // offset, and the running sum of the frame sizes through that frame (equal to the frame's
    // end in a sound table). "navidelta.txt" in the working directory, one line per frame:
    // index, size, size x 750, and the size's change from the frame before ("+0" for the
    // first). Files without navigation table print "This is a CBR stream" for the last two.
    void VeriyNavi();
    void NaviSum();
    void NaviDelta();
    const std::vector<uint64_t>& FrameStarts() const { return frameStarts; }
    const std::vector<uint64_t>& FrameSizes() const { return frameSizes; }
    const std::vector<uint64_t>& FrameEnds() const { return frameEnds; }
    bool NoNavi() const { return noNavi; }
    int NaviWidth() const { return naviWidth; }
    uint64_t ExportedBytes() const { return exportedBytes; }
    uint64_t StreamDataSize() const { return streamDataSize; }

    // ---- frame headers ------------------------------------------------------------------------
    // Largest frame the stream format can carry: a core part of 16384 bytes and four extension
    // substream frames of at most 2^20 bytes each.
    static constexpr uint64_t kMaxFrameBytes = 16384 + 4 * (uint64_t{1} << 20);
    // Loads frame n - back (frame 0 when back >= n) from the stream data into the bit buffer,
    // in memory, at most kMaxFrameBytes of it; nothing is loaded for a frame the navigation
    // does not list. The bit position is left for the caller to set.
    void UnpackFrame(uint64_t n, uint64_t back);
    // Whether frame n of this file and frame m of the other have the same length and bytes
    // (frames past the navigation never do). Loads both frames.
    bool SameFrame(uint64_t n, KTLHDio& other, uint64_t m);
    // The frame at a timecode: frame 0 for an empty text, else CalcFrame of its position.
    void UnpackFrame(const std::string& timecode);
    void SetBitPosition(uint32_t bit) { bitPosition = bit; }
    // Each reader reads its header at the bit position, which must be a multiple of 32 and
    // hold the header's sync word; otherwise the position is kept and the record zeroed. On
    // success the position ends where the next header begins (the core reader: after the core
    // frame; the substream reader: after its header).
    void UnpackLOSSYheader();
    // 0; 5 for a header with the sync word that does not unpack (its CRC or a field fails);
    // 18 for more than 2 presentations or more than 2 assets.
    int UnpackSUBSTREAMheader();
    void UnpackLOSSLESSheader();
    void UnpackLBRheader();
    const LOSSYHDR& LossyHeader() const { return lossyHeader; }
    const SSHDR& SubstreamHeader() const { return substreamHeader; }
    const LLHDR& LosslessHeader() const { return losslessHeader; }
    const LBRHDR& LbrHeader() const { return lbrHeader; }

  private:
    const CHUNKIDX* Find(const std::string& id) const;
    int OpenFile(std::string path);
    void LoadBuffer(uint64_t pos, uint64_t count);
    // A big-endian field of a chunk; false when the chunk is missing or the field lies
    // outside it or outside the file.
    bool ReadField(const char* id, uint64_t offset, unsigned bytes, uint64_t& value);
    // The field's value, 0 when it cannot be read.
    uint64_t FieldOr0(const char* id, uint64_t offset, unsigned bytes) {
        uint64_t v = 0;
        ReadField(id, offset, bytes, v);
        return v;
    }
    // Writes a big-endian field in place and flushes; false when the chunk is missing or the
    // field lies outside it; a short write throws 38.
    bool WriteField(const char* id, uint64_t offset, unsigned bytes, uint64_t value);
    // Reopens the open file for reading and writing before its first in-place write; throws
    // 3 when it cannot be written (a read-only file or mount), before any byte changes.
    void OpenForWriting();
    // Arithmetic at the file's rate code and clock; false when the file has no timecode chunk
    // or a rate code the arithmetic does not know.
    bool FileTC(TCmath& tc);
    // Frames of one timecode day at tc's rate (24:00:00:00, or 24:00:00;00 at drop-frame rates).
    static uint64_t DayFrames(TCmath& tc);
    // Position of a timecode text on the file's timeline. Starts are kept as times of day, so a
    // file whose end lies past midnight holds the early hours of the next day: there a
    // timecode before the start's timecode frame lies one day later. Any other timecode (and
    // any timecode of a file that ends before midnight) is its own position.
    Position TimelinePosition(TCmath& tc, const std::string& timecode);
    void WriteBytes(const void* data, size_t n, kstream& out);
    // A frame range checked against the navigation: end resolved (0 or past the table: N, the
    // frames the presentation needs), bytes of stream data it covers; throws 30 or 5.
    struct FrameRangeBytes {
        uint64_t first, end, bytes;
        bool toEnd;
    };
    FrameRangeBytes FrameRange(uint64_t first, uint64_t end);
    void AddFrame(uint64_t start, uint64_t size);
    // Takes the 32-bit sync word at the bit position: true when it is `sync` at a position
    // that is a multiple of 32; otherwise the position is kept.
    bool TakeSync(uint32_t sync);
    void ClearNavigation();
    // Empties the chunk list and the three navigation lists.
    void ClearVectors();
    // Creates a navigation report in the working directory; null (with "This is a CBR stream"
    // printed, the file left empty) for a file without navigation table.
    FILE* OpenNaviReport(const char* name);
    // Information pass steps.
    void ClearInfo();
    int InfoRawStream();
    std::string InfoHeaderSection() const;
    std::string InfoMetadataSections();
    std::string InfoPresentationSection();
    std::string InfoFrameCountSection();
    std::string InfoTimecodeSection();
    std::string InfoTextSection(const char* id);
    // The next n bytes of the bit buffer as a big-endian number.
    uint64_t Take(unsigned bytes) {
        return bytes > 4 ? (uint64_t{ExtractBits(8 * (bytes - 4))} << 32) | ExtractBits(32)
                         : ExtractBits(8 * bytes);
    }

    std::vector<CHUNKIDX> chunkIndex;
    std::vector<uint8_t> bitBuffer; // the loaded bytes
    uint32_t bitBufferLength = 0;   // bytes loaded
    uint32_t bitPosition = 0;       // next bit to read
    kstream containerFile;
    std::atomic<bool> ownRunFlag{true};
    const std::atomic<bool>* watchFlag;
    uint64_t fileSize = 0;       // size of the open file, measured at opening
    uint64_t streamDataSize = 0; // size field of "STRMDATA"
    std::string openedPath;
    uint64_t openChunkStart = 0;       // payload position of the chunk being written
    std::vector<uint64_t> frameStarts; // offset of frame i from the start of the stream data
    std::vector<uint64_t> frameSizes;  // bytes of frame i
    std::vector<uint64_t> frameEnds;   // offset just past frame i
    int8_t naviWidth = 0;              // bytes per navigation entry, 1 to 8
    bool noNavi = true;                // the file has no navigation table
    bool frameOpsDisabled = false;     // the navigation cannot address every frame
    uint64_t exportedBytes = 0;        // stream bytes written by this object's ExportNavi chain
    bool quietOpen = false;            // Open walks the chunks only
    bool writable = false;             // the open file is held for writing too
    // Fields read by the information pass.
    uint32_t hdrVersion = 0;
    uint8_t hdrFrameRateCode = 0;
    uint16_t hdrFlags = 0; // 1 VBR, 2 PBR-scheduled, 4 VBR navigation table, 8 core, 16 extension
    uint8_t hdrPresentations = 0;
    bool noCoreSubstream = false; // extension substream without core substream
    uint32_t coreMaxSampleRate = 0, coreBitRate = 0, coreChannelMask = 0, coreFramePayload = 0;
    uint32_t extAvgBitRate = 0, extPeakBitRate = 0, extPbrBufferSize = 0, extFramePayload = 0;
    uint32_t auprIndex = 0, auprMask = 0, auprMaxSampleRate = 0, auprFrames = 0, auprSamplesPerFrame = 0;
    uint32_t auprChannelMask = 0, auprCodecDelay = 0, auprBcCoreRate = 0, auprBcCoreBitRate = 0;
    uint32_t auprBcCoreChannelMask = 0, auprLsbTrim = 0;
    bool hasLossless = false, hasLBR = false;
    uint32_t tcClock = 0, tcRateCode = 0;
    Position tcStart, tcRef;
    std::string report;   // the file information report
    LOSSYHDR lossyHeader; // headers of the frame last unpacked
    SSHDR substreamHeader;
    LLHDR losslessHeader;
    LBRHDR lbrHeader;
};
