// The stream input with its peak-bit-rate analysis: reads a lossless stream frame by frame
// without decoding audio, records per frame the bits of its lossless (XLL) data and of the rest
// of its extension substream, and asks the owned CPBRBuffer for the peak and average bit rates,
// as encoded and after smoothing the transmission through a decoder buffer of at least 128 kB.
//
// One object per stream decoder, owned by it; it knows its owner through m_pDecStream (set by
// the owner, never owned here). The PBR buffer, the three raw frame buffers and the branch-point
// list are owned and exist from the first successful KTLInitPBRBuffer on. Every operation answers
// true or false and prints the analysis's own lines on standard output; nothing throws. Writing a
// peak-bit-rate-controlled stream file and schedule regions need the rescheduled-frame rebuilding,
// which is not built: those operations refuse with a message naming it.
#ifndef KTL_DECODER_FRONTEND_PBRANALYSIS_H
#define KTL_DECODER_FRONTEND_PBRANALYSIS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "streamformat/DecFrameBuffer.h"
#include "decoder/frontend/IECBurst.h"
#include "decoder/frontend/StreamInput.h"
#include "streamformat/KTLintA.h"
#include "streamformat/PBRBuffer.h"

class CKTLDecStream;
class CKTLDecEngine;

class CKTLDecLLInputApps : public CKTLDecLLInput {
public:
    CKTLDecStream* m_pDecStream = nullptr;             // owner, not owned; null = not attached
    std::unique_ptr<CPBRBuffer> pPBRBuffer;             // null until the first successful open
    std::unique_ptr<CKTLDecRawFrameBuffer> pOutFrameBuf;
    std::unique_ptr<CKTLDecRawFrameBuffer> pCoreFrameBuf;
    std::unique_ptr<CKTLDecRawFrameBuffer> pExtFrameBuf;
    CKTLintA naBranchPts{0, 16};                        // branch-point frames
    int nBranchPts = 0;                                 // entries in naBranchPts
    unsigned nPBRProgress = 0;                          // percent of the stream loaded, 0-100
    bool bPBRReportOff = false;                         // console report of the rates off
    uint32_t nPBRFrameCounter = 0;                      // frames handed to the record step
    int32_t m_nFrameCount = 0;                          // output frames of a controlled file
    bool bPBRCtrlAbort = false;                         // stops a controlled-file generation

    // Opens the stream for analysis (the integer arguments are not used).
    bool KTLInitPBRBuffer(const char* path, int, int, bool bForce, bool bClearSeamless);
    // Reads the next frame and appends its record; false at the end or on an unusable frame.
    bool KTLExtractPBRBufferFrame(int, bool bDurationFromXLL);
    // The record step for the frame just read.
    bool GetSubStrmPBRBufferFrame(int, int nCoreFrameBytes, CPBRBuffer* pBuf, bool bDurationFromXLL);
    // Loads every remaining frame.
    bool KTLReadDataPBRBuffer(int n, bool bDurationFromXLL, bool, bool bStopIfControlled);
    // As-late-as-possible schedule at nBitRate bit/s.
    bool KTLSchedulePBRBuffer(int nBitRate, bool bInclCBR);
    // Open, load and schedule in one call; true once loaded, whatever the schedule gives.
    bool KTLExtractPBRBuffer(const char* path, int nBitRate, int a, int b, bool bInclCBR);
    // Peak and average rates in kbit/s with the console report; with bWriteFile also writes the
    // controlled stream (not built: refused).
    bool KTLGeneratePBRSchedEncFileMain(const char* path, int& nPeakKbps, int& nAvgKbps, bool bWriteFile,
                                        bool bClearSeamless);
    bool KTLPBR_Disable_Screen_Report(bool bOff);
    bool DeriveBranchPoints(bool bSkip);

    // Facilities of the controlled-file writer and the rescheduled frames: not built, refused.
    bool KTLGeneratePBRScheduledEncFile(const char* path, bool flag);
    bool KTLGenerateWholePBRScheduledEncFile(const char* path, int* peakKbps, int* avgKbps, bool a, bool b);
    bool KTLPBR_Set_Schedule_Region(int nFirst, int nLast);

    // Navigation text file (NavText.cpp): tab-separated sample offsets, file positions and
    // substream sizes. Every write is refused without an open file.
    bool OpenNavFile(const char* path);
    void CloseNavFile();
    // "RefClock\t32000|44100|48000" for rate family 0-2 (nothing for another), the total
    // samples, an empty line and the column line.
    bool WriteNavTblHeader(unsigned long long totalSamples, unsigned rateFamily);
    bool WriteNavFileEntry(unsigned long long sampleOffset, unsigned long long filePos, unsigned coreBytes,
                           unsigned extBytes);
    bool WriteNavFileEntry(unsigned a, unsigned b, unsigned long long c, unsigned long long d);

    // Seek-table generation and embedding (SeekTableGen.cpp). A container gets a navigation
    // table ("NAVI-TBL") written into it; a compact lossless stream a "Seek Table" chunk in a new
    // file "<path without extension>NAV.cptl". An interval of 0 (or of milliseconds that round
    // to 0 frames) is refused.
    // Opens path for generation: a lossless stream, a container without navigation table or a
    // compact stream without seek table.
    bool KTLInitGenSeekTable(const char* path);
    // Reads the next frame (with bUnpack, decoded as well); false at the end of the stream.
    bool KTLSeekTableAdvanceFrame(bool bUnpack);
    // The table over the whole stream: bFrames non-zero: every interval-th frame; else the
    // frame nearest every interval ms.
    bool KTLGenerateSeekTable(const char* path, int bFrames, int interval);
    bool KTLGenerateSeekTableCPTL(const char* path, int bFrames, int interval);
    bool UpdateSeekTableEntry(int frame, unsigned long long pos);
    bool UpdateSeekTableEntry(int frame, long long& pos);
    // 24 ("CPTL HDR") plus, when asked and a table exists, the seek-table chunk with its key.
    unsigned long long CalFileHeaderFSize(bool withSeekTable) const;
    // Writes the seek table through the input's file writer; with bRewrite at the position it
    // was written last, else here (and that position is kept). Without a table: bRewrite.
    bool WriteSeekTable(bool bPrint, bool bRewrite);
    // Appends the navigation table to the container file and then rewrites its header; on a
    // failure the file is left as it was. The input stays open and usable.
    bool EmbedSeekTable(const char* path);
    // Writes "<path without extension>NAV.cptl": header, seek table, the stream; a failure
    // removes that output.
    bool EmbedSeekTableCPTL(const char* path);

    // Frame filter (FrameFilter.cpp): the stream opened to be copied frame by frame, each frame
    // as its raw bytes. coreOnly keeps only the core substream.
    bool KTLParseFilterInit(const char* path, bool coreOnly);
    // The next frame into buf (a byte buffer owning its storage): the raw core bytes at 0, the
    // extension substreams from the core's size rounded up to 4 bytes, zeros to the end (the
    // size rounded up to 16 bytes with pad16). False at the end or for a frame of no bytes.
    bool KTLParseFrameFilter(CKTLDecRawFrameBuffer* buf, bool pad16);
    // Writes the backward-compatible core that the substream headers designate for
    // presentation pres, frame by frame, to "<path without extension>BCCore.cpt" (BcCore.cpp).
    // Stops with false and a message on standard error at the first frame whose headers do not
    // designate a core that the frame carries. A core carried inside an extension-substream
    // asset is not extracted yet: refused with a message saying so.
    bool KTLGetBackwardCompCore(const char* path, unsigned pres);
    // Alias-sync checks (AliasSync.cpp) on a stream opened for decoding: the core sync word
    // (and with bCheckSS the extension-substream sync word) sought from byte 4 of the raw core
    // part (with bCheckCore) and of every extension-substream frame, in steps of 4 bytes or of
    // 1; every hit on standard error with its file position. One frame: false at the end of the
    // stream, or for a frame with neither substreams nor (with bCheckCore) a core.
    bool KTLCheckExtSubStrmFrm4AliasCoreSync(bool& bFound, bool bWordStep, bool bCheckCore, bool bCheckSS);
    // Every remaining frame, a running count on standard output; false when no stream is open
    // (the path is not used).
    bool KTLHD_CheckAliasSyncInExtSS(const char* path, bool bWordStep, bool bCheckCore, bool bCheckSS);
    // Extension-substream header dumps (ExtSSHeaderDump.cpp) on standard output, after the
    // container header of a container: those of frame n (from 1; 0 is refused), or of every
    // frame until one comes without substreams. False when the stream does not open.
    bool KTLGenExtSubStreamHdrInfo(const char* path, unsigned frameNumber);
    bool KTLDumpExtSubStreamHdrInfo(const char* path);
    // S/PDIF bursts of the frame read last (SPDIFBurst.cpp). The burst rate: the lowest S/PDIF
    // rate of the frame's rate family whose burst (frame duration x rate x 4 bytes) holds the
    // whole frame (core and extension substreams); with spdif the family's highest rate is left
    // out. bits is 16; frames the container's frame count, else the file size over the frame
    // size. False with "Error: Bitrate exceeds SPDIF" or "... CBR Expander" when none holds it.
    bool GetCoreSPDIFHeader(unsigned& capacity, unsigned& rate, unsigned& bits, unsigned& frames, bool spdif);
    // The burst payload of the frame's core for engine (the core-substream decoder's first
    // engine): the raw core as 16-bit little-endian words, zeros to the burst size. len: the
    // bytes dst holds on entry, the burst size on success; a burst larger than dst is refused.
    bool GetCoreFrameSPDIFBuffer(CKTLDecEngine* engine, unsigned char* dst, int& len);
    // S/PDIF stream files (SPDIFFiles.cpp), on a constant-bit-rate stream opened in parse mode.
    // The S/PDIF or CBR expander file "<path without extension>.wav": every frame (core and
    // substreams) in a burst of the first frame's burst size, as little-endian 16-bit stereo
    // samples at the burst rate, with iec an 8-byte IEC 61937 preamble first; spdifOnly keeps
    // to 32,000/64,000, 44,100 or 48,000 Hz, legacy (which implies it) refuses substreams and
    // type IV bursts. A burst holds its preamble and its whole frame, else refused.
    bool KTLGenKTLHD_SPDIF(const char* path, bool iec, bool legacy, bool spdifOnly);
    // The compactor: a padded core stream (".ktl" or ".wav") to "<path without extension>.cpt",
    // each core frame's FSIZE + 1 bytes in big-endian words, the stuffing dropped.
    bool KTLPaddedFileToCPT(const char* path);
    // The IEC header adder: a ".wav" of little-endian 2,048-byte bursts holding 2,031-byte
    // transcoded core frames (44.1 or 48 kHz families, 512-sample frames) to
    // "<path without extension>IEC.wav", each burst an IEC 61937 preamble and the first 2,040
    // bytes of the padded frame; with pause 8 zero bytes after more than one frame.
    bool KTLAddIEC2TransCodeFile(const char* path, bool pause);
    // HD cores of 2,012-byte frames to DVD-Video cores (DVDCore.cpp): the frames after the
    // first `skip`, each with FSIZE raised to 2,012 and a zero byte appended, to
    // "<path without extension>.cpt" ("...Core.cpt" when that is the input). Only target 0
    // (compact) is built; a frame of another size, with CPF set, or not in big-endian 16-bit
    // words is refused.
    bool KTLConvertHDCoreToDVDCore(const char* path, unsigned target, unsigned skip);
    bool m_bParseFilterInit = false;   // opened for the frame filter
    bool m_bParseFilterCoreOnly = false;  // the filter hands out core parts only

    std::unique_ptr<FILE, int (*)(FILE*)> m_pNavFile{nullptr, &std::fclose};  // navigation text file
    long long m_nSeekTablePos = -1;    // where the seek-table chunk was last written
    bool m_bSeekGenInit = false;       // opened for seek-table generation

private:
    // The frame read last as a burst sees it: its bytes, duration, sample rate and the frames
    // of the stream. False (with the container's messages) when the figures are not there.
    struct KTLBurstFrame {
        uint32_t nFrameBytes = 0;   // core part and every extension substream
        uint32_t nCoreBytes = 0;
        KTLFrameDuration duration;
        unsigned nSampleRate = 0;   // Hz
        unsigned nFrames = 0;
    };
    bool CurrentBurstFrame(KTLBurstFrame& out) const;
    // The rate for a burst of headerBytes + the frame's bytes, the last dropLast rates of the
    // family left out; false with the message (the S/PDIF text with spdifText).
    bool ChooseBurst(const KTLBurstFrame& f, unsigned headerBytes, unsigned dropLast, bool spdifText, unsigned& rate,
                     uint32_t& capacity) const;
    // Opens path in parse mode for a conversion (0 the expander, 1 the compactor, 2 the IEC
    // header adder; a lost sync ends the reading): false with the conversion's message for an
    // input kind it refuses, a compact lossless stream or a container whose header says VBR.
    bool OpenForConversion(int conversion, const char* path);
    // Ends a conversion: the file closed, "Frame=%d parsed\r" on success, a failed output
    // removed. ok and at least one frame written.
    bool FinishConversion(const std::string& output, bool ok, int frames);
    // Opens path for a header dump (parse mode, a lost sync ends the reading) and prints the
    // container header of a container.
    bool OpenForHeaderDump(const char* path);
    // Duration in seconds of the frame just read from its lossless frame header.
    bool DurationFromLosslessHeader(const unsigned char* xll, uint32_t size, double& duration);
};

#endif
