// The stream input with its peak-bit-rate analysis: reads a lossless stream frame by frame
// without decoding audio, records per frame the bits of its lossless (XLL) data and of the rest
// of its extension substream, and asks the owned CPBRBuffer for the peak and average bit rates,
// as encoded and after smoothing the transmission through a decoder buffer of at least 128 kB.
//
// One object per stream decoder, owned by it; it knows its owner through m_pDecStream (set by
// the owner, never owned here). The PBR buffer, the three raw frame buffers and the branch-point
// list are owned and exist from the first successful KTLInitPBRBuffer on. Every operation answers
// true or false and reports the analysis's own lines through the decoder's report sink
// (decreport, standard output by default); nothing throws. Writing a
// peak-bit-rate-controlled stream file (whole or segment by segment between branch points) and
// schedule regions build on the rescheduled-frame rebuilding (PBRFrames.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "streamformat/DecFrameBuffer.h"
#include "decoder/frontend/internal/PBRSlots.h"
#include "decoder/frontend/internal/IECBurst.h"
#include "decoder/frontend/StreamInput.h"
#include "streamformat/KTLintA.h"
#include "streamformat/PBRBuffer.h"
#include "streamformat/SubStrmHdr.h"

class CKTLDecStream;
class CKTLDecSubStream;
class CKTLDecEngine;
class CKTLDecConfig;
class CKTLPCMAudioBuffer;
struct CKTLDecFrame;

// The base of the controlled file's names: the path without the extension of its last
// component (a '.' in a folder name does not count).
std::string PBRCtrlBaseName(const std::string& path);

class CKTLDecLLInputApps : public CKTLDecLLInput {
  public:
    std::unique_ptr<CPBRBuffer> pPBRBuffer; // null until the first successful open
    std::unique_ptr<CKTLDecRawFrameBuffer> pOutFrameBuf;
    std::unique_ptr<CKTLDecRawFrameBuffer> pCoreFrameBuf;
    std::unique_ptr<CKTLDecRawFrameBuffer> pExtFrameBuf;
    CKTLintA naBranchPts{0, 16};            // branch-point frames
    int nBranchPts = 0;                     // entries in naBranchPts
    unsigned nPBRProgress = 0;              // percent of the stream loaded, 0-100
    bool bPBRReportOff = false;             // console report of the rates off
    uint32_t nPBRFrameCounter = 0;          // frames handed to the record step
    int32_t m_nFrameCount = 0;              // output frames of a controlled file
    std::atomic<bool> bPBRCtrlAbort{false}; // stops a controlled-file generation (any thread)
    std::string m_strPBRCtrlDigest;         // MD5 of the last controlled file written, hex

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
    // controlled stream.
    bool KTLGeneratePBRSchedEncFileMain(const char* path, int& nPeakKbps, int& nAvgKbps, bool bWriteFile,
                                        bool bClearSeamless);
    bool KTLPBR_Disable_Screen_Report(bool bOff);
    bool DeriveBranchPoints(bool bSkip);

    // Writes "<path without extension>PBRCtrl.ktlhd" from the schedule in force (PBRCtrlFile.cpp),
    // with bNavFile also "<...>PBRCtrl_NavTbl.txt"; proves the file by MD5 against the bytes
    // produced before it takes its name. Only a lossless container flagged VBR and not yet
    // controlled is written; a failure or an abort (bPBRCtrlAbort, checked after each frame)
    // leaves no file behind.
    bool KTLGeneratePBRScheduledEncFile(const char* path, bool bNavFile);
    // Reads the file back: the first nHeaderBytes must give the header digest, the rest the
    // data digest (either null: not checked). Prints the proof and gives the whole file's MD5;
    // the proof names the file shownAs when given (a file proved before it is renamed).
    bool KTLVerifyPBRScheduledEncFile(const std::string& name, const unsigned char* pDataDigest,
                                      const unsigned char* pHeaderDigest, unsigned nHeaderBytes,
                                      std::string& hexDigest, const char* shownAs = nullptr);
    // Whether the stream is, or has been made, PBR-scheduled: a container by its header flag; a
    // stream under analysis when its first frame carries its own buffer size (the container
    // model is then flagged). A non-VBR container or an input not opened gives false with a line.
    bool KTLIsPBRScheduledEncFile();
    // Writes the same file segment by segment: the segments run between the branch points (with
    // bOneSegment, or without branch points, the whole stream is one), each scheduled on its own
    // through the smallest buffer; the header records the whole stream's average and the highest
    // segment peak (given back in kbit/s). Every segment's frames must be rebuilt; a failure or
    // an abort leaves no file. The schedule in force afterwards is the last segment's.
    bool KTLGenerateWholePBRScheduledEncFile(const char* path, int* peakKbps, int* avgKbps, bool bOneSegment,
                                             bool bNavFile);
    // The segment writer without navigation text; false without a path or an open analysis.
    bool KTLWritePBRSchedEncFileMain(const char* path, bool bOneSegment);
    // Limits the output to the 1-based frames nFirst..nLast (a bound within the codec-delay
    // frames, or a last bound of 0 or less, means the stream's start or end) and, for a lossless
    // container not yet controlled, schedules the stream over that region again (its result). A
    // controlled container takes only the whole stream; a lossless stream otherwise is refused.
    bool KTLPBR_Set_Schedule_Region(int nFirst, int nLast);
    // Stores in every record of the region (or the stream) the walk as it stands before that
    // frame is rebuilt, once per schedule, so that the walk can start at any frame.
    bool KTLGenRanNavPBRSchedule();
    // Its step for frame n: the walk state nav stored in frame n's record, then nav advanced
    // over frame n's slot. False when the slot cannot be planned.
    static bool KTLGenRanNavPBRScheduledFrame(CPBRBuffer& buf, int n, CPBRNavState& nav);
    // Peak and average rates of the output in kbit/s: a controlled container's header figures
    // (core substream included), the schedule of a container not yet controlled, a lossy
    // container's recorded rate. False for other input.
    bool KTLPBR_Get_Schedule_BitRate(int& nPeakKbps, int& nAvgKbps);
    // Prepares the analysed stream for controlled output: every frame loaded, or the records
    // taken from a database of the stream (pDB, nDBLen) when it proves to be the stream's, then
    // scheduled. A stream that carries its own buffer size is flagged controlled; one with
    // several assets in its extension substream passes through unchanged.
    bool KTLPBR_Load_EncFile(const unsigned char* pDB, unsigned nDBLen);
    bool bPBRDBLoaded = false; // the records came from a database

    // Rescheduled frames (PBRFrames.cpp). The walk over the schedule: where the next output
    // frame's lossless bytes start.
    CPBRNavState m_Nav;
    // Rebuilds output frame nFrm of a scheduled single-asset stream into pCoreFrameBuf (its
    // core substream, when the stream has one) and pExtFrameBuf (the extension substream with
    // the rewritten header), or with bSizeOnly only gives the two sizes. Reads the source file;
    // advances the walk only on success. A header that does not verify, a slot the schedule
    // leaves unfilled or a frame whose bytes disagree with its header fails with a message.
    bool KTLGeneratePBRScheduledFrame(unsigned nAsset, int nFrm, unsigned& nCoreBytes, unsigned& nExtBytes,
                                      bool bSizeOnly);

    // The walk over the output (PBRNavigation.cpp), one output frame per query. A lossless
    // container not yet peak-bit-rate controlled is rebuilt from its schedule; every other
    // stream is read frame by frame as it is. Time stamps count a 90 kHz clock from 0 at the
    // first output frame; the decoding time stamp is always 0. The Data forms need byte buffers
    // (made growable, read position reset); any other kind is refused.
    CPBRAccessUnits m_AccessUnits;        // access units of the current output frame
    unsigned long long m_nAUFramePTS = 0; // time stamp of that frame
    // With m_bLeadingDelayFrames the output begins with PBRLeadingEmptyFrames() empty frames (no
    // bytes, their own time stamps; the frames after them are timed after them); this hands out
    // the next of them, false when none is left.
    bool KTLPBR_Create_2FrmCodecDelay(unsigned long long& nPTS, unsigned long long& nDecTS);
    unsigned m_nLeadingHanded = 0; // leading empty frames handed out by the walk
    // Restarts the walk at the first frame (of the region in force); false when the input cannot
    // be repositioned.
    bool KTLPBR_Init_FrameNavigation();
    // Restarts the walk at the 1-based frame nFrame (within the region in force).
    bool KTLPBR_Init_FrameNavigation(unsigned nFrame);
    bool KTLPBR_Get_Frame_Schedule(unsigned long long& nPTS, unsigned long long& nDecTS, unsigned& nCoreBytes,
                                   unsigned& nExtBytes);
    bool KTLPBR_Get_Frame_Schedule(unsigned long long& nPTS, unsigned long long& nDecTS, unsigned& nBytes);
    bool KTLPBR_Get_Frame_Data(unsigned long long& nPTS, unsigned long long& nDecTS, unsigned& nCoreBytes,
                               unsigned& nExtBytes, CKTLDecRawFrameBuffer* pCore,
                               CKTLDecRawFrameBuffer* pExt);
    // The whole frame, core bytes first.
    bool KTLPBR_Get_Frame_Data(unsigned long long& nPTS, unsigned long long& nDecTS, unsigned& nBytes,
                               CKTLDecRawFrameBuffer* pFrame);
    // The next access unit: nFirst 0 for a frame's first unit, -1 for the others; its frame's
    // time stamps, its size and the modelled decoder-buffer occupancy after it.
    bool KTLPBR_Get_Frame_APAK_Schedule(int& nFirst, unsigned long long& nPTS, unsigned long long& nDecTS,
                                        unsigned& nAUBytes, int& nOccupancy);
    bool KTLPBR_Get_Frame_APAK_Data(int& nFirst, unsigned long long& nPTS, unsigned long long& nDecTS,
                                    unsigned& nAUBytes, CKTLDecRawFrameBuffer* pAU, int& nOccupancy);
    bool KTLPBR_Cal_Frame_APAK_Schedule(unsigned nCore, unsigned nExt, int& nCount, CKTLintA* pSizes);
    // Seconds per frame and frame count of a container's first presentation; false for other
    // input.
    bool Get_Stream_Duration(double& rFrameDuration, unsigned& nFrames);

    // The PBR database (PBRDataBase.cpp): the records as a big-endian byte image, header chunk
    // "KTLHDPBR", entries chunk "PBRDATA" and a CRC-32 making the whole image's CRC 0.
    // Bytes per position entry: the fewest (1-8) that hold the last record's position.
    int CalBytesPerPBRDataEntry();
    bool CalPBRDataEntrySize(unsigned& nEntry, unsigned& nPosBytes);
    // 60 + E bytes; E = the entries' bytes rounded up to a multiple of 4.
    unsigned CalPBRDataBaseSize(unsigned& nHeaderChunk, unsigned& nEntries, unsigned& nPosBytes);
    // nSize 0 (and true) when the stream gives no database; false before every frame is loaded.
    bool KTLPBR_Get_PBR_DBase_Size(unsigned& nSize);
    bool KTLPBR_Get_PBR_DBase_Data(unsigned char* pDst, unsigned nCapacity);
    // nLen: the capacity of pDst on entry, the database's length on return; false when short.
    bool WritePBRDataBaseToBuffer(unsigned char* pDst, unsigned& nLen);
    // Fills pBuf from a database; with bCheck it must match the stream's header and its
    // navigation table. A CRC failure, a size, width or entry count the bytes cannot hold, or a
    // mismatch is refused (false) with pBuf cleared or partly filled.
    bool ReadPBRDataBaseFromBuffer(CPBRBuffer* pBuf, const unsigned char* pDB, unsigned nLen, bool bCheck,
                                   bool bVerbose);
    // Writes the database of the current records and reads it back with the checks on.
    bool TestPBRDataBase();

    // HD DVD authoring tables (HDDVDTables.cpp), next to the input: with bAPAK the access-unit
    // table "<base>_APAKTbl.txt", else the frame navigation table "<base>_HDDVDNavTbl.txt".
    // Time stamps in 90 kHz ticks from 0. With m_bLeadingDelayFrames the tables begin with
    // empty rows for the codec delay (PBRLeadingEmptyFrames), counted in every figure.
    bool m_bLeadingDelayFrames = false;
    // Empty frames that start an output wanting two frames of codec delay: for a container
    // 2 less its whole frames of codec delay (none from 2 on), for other input 1; 0 when not
    // wanted.
    unsigned PBRLeadingEmptyFrames() const;
    bool KTLGenHDDVDAnalysisTbl(const char* path, bool bAPAK);
    // One pass over the stream's frames; with f null only counting.
    bool KTLCalHDDVDPackTblSingleSubStrm(FILE* f, long long& nFirstPos, unsigned long long& nAUs,
                                         unsigned& nFrames, double& rDuration);
    bool KTLGenHDDVDNavTbl(FILE* f, long long& nFirstPos, double& rDuration);
    // The access-unit table in two columns, core units and extension units numbered apart: a
    // frame's row holds its core unit and its first extension unit, its further extension units
    // follow on rows of their own; time stamps step 960 ticks a frame. An extension substream
    // without lossless data over one unit's 2013 bytes is refused with a line. The substream
    // argument is not used; with f null only counting.
    bool KTLCalHDDVDPackTblTwoSubStrm(CKTLDecSubStream* pSS, FILE* f, long long& nFirstPos,
                                      unsigned long long& nCoreAUs, unsigned long long& nExtAUs,
                                      unsigned& nFrames);
    // The navigation text file "<base>_NavTbl.txt" over both substreams (NavText.cpp's format,
    // reference clock 48000): the total samples, then per frame its sample position, its file
    // position and its core and extension-substream bytes. Written under a temporary name and
    // put in place when complete; false when the stream does not open or a frame has no
    // duration.
    bool KTLGenNavTblTwoSubStrm(const char* path);

    // BD navigation metadata (BDNavMeta.cpp): "<base>_BDMetaData.dat" (bPacked: 14-byte
    // entries, end entry, zeros to a multiple of 4 bytes) or "<base>_BDMetaData.txt". Time
    // advances 960 ticks a frame from 0. False when the stream does not open or the file
    // cannot be written; nothing is left behind then.
    bool KTLGenBDNAVMetaFile(const char* path, bool bPacked);

    // Navigation text file (NavText.cpp): tab-separated sample offsets, file positions and
    // substream sizes. Every write is refused without an open file.
    bool OpenNavFile(const char* path);
    // Closes the file; false when its buffered text could not be written (true with none open).
    bool CloseNavFile();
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
    // Extension-substream header dumps (ExtSSHeaderDump.cpp) written to `out` (standard output
    // by default), after the container header of a container: those of frame n (from 1; 0 is
    // refused), or of every frame until one comes without substreams. False when the stream does
    // not open.
    bool KTLGenExtSubStreamHdrInfo(const char* path, unsigned frameNumber, std::FILE* out = stdout);
    bool KTLDumpExtSubStreamHdrInfo(const char* path, std::FILE* out = stdout);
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
    // first `skip`, each with FSIZE raised to 2,012 and a zero byte appended, written by the core
    // writer below as target `target`. A frame of another size or with CPF set is refused.
    bool KTLConvertHDCoreToDVDCore(const char* path, unsigned target, unsigned skip);

    // The core parser (CoreParser.cpp): the core of every frame of a stream copied into a
    // core-only file of the target type: 0 a compact ".cpt" stream, 1 a ".ktl" stream of frames
    // padded to their S/PDIF burst, 2 the same bursts in a 16-bit stereo ".wav" file (with an
    // IEC 61937 preamble when asked), 3 a ".ktlhd" container reduced to its core substream.
    // Frames are written in big-endian 16-bit words whatever the input's layout. A failed
    // extraction removes its output.
    unsigned m_nLossyTargetType = 0; // 0 .cpt, 1 .ktl, 2 .wav, 3 .ktlhd
    // The command line: "file_name [-tN] [-r]"; without a file name the usage and exit(0).
    void KTLGenerateLossyFromLossLessCmdInit(int argc, char** argv, CKTLDecConfig* config);
    // On the stream the owner opened: raw core frames kept, core only, then the extraction.
    bool KTLGenerateLossyFromLossLess(const char* path);
    // Every frame's core written (the int is not used); true when every frame was written.
    bool KTLExtractLossyFromLossLess(const char* path, int, bool iec);
    // Writes m_CoreFrame as frame `frame` (from 1; frame 1 creates the output); bytes: the bytes
    // the frame took in the output. model: the container model of target 3, else null.
    bool WriteLossyFrameFromLossless(int frame, const char* path, unsigned& bytes, bool iec,
                                     CKTLHDFile* model);
    // Creates the output of the target type ("<base>Core.<ext>" when "<base>.<ext>" is the input).
    bool OpenLossyFileFromLossless(const char* path, int bits, int rate);
    // The core-only S/PDIF file: the core parser's WAV target on a stream opened here; refuses
    // ".ktl" and ".wav" inputs as the S/PDIF file does. The extraction's result.
    bool KTLHD_CoreToSPDIF(const char* path, bool iec);
    // The burst payload of the frame's core (as the byte form below) in a PCM buffer described as
    // 16-bit stereo at the burst rate, channel mask 6, the burst size its data size.
    bool GetCoreFrameSPDIFBuffer(CKTLDecEngine* engine, CKTLPCMAudioBuffer* buffer);
    bool m_bParseFilterInit = false;     // opened for the frame filter
    bool m_bParseFilterCoreOnly = false; // the filter hands out core parts only

    std::unique_ptr<FILE, int (*)(FILE*)> m_pNavFile{nullptr, &std::fclose}; // navigation text file
    long long m_nSeekTablePos = -1; // where the seek-table chunk was last written
    bool m_bSeekGenInit = false;    // opened for seek-table generation

  private:
    CKTLSubStrmHdr m_RebuildHdr; // source headers unpack into one model: absent fields carry over
    // n bytes of the source file at pos; false with a message when the file ends before.
    bool ReadSourceBytes(long long pos, unsigned n, std::vector<unsigned char>& out);
    bool PBRRescheduled() const;
    class PBRCtrlWriter;
    // A lossless container flagged VBR, not yet controlled (and with bNeedSchedule scheduled);
    // false with a message otherwise.
    bool PBRCtrlInputUsable(const char* path, bool bNeedSchedule);
    // The controlled file's header figures: the rates less the core substream's and the buffer.
    void PBRCtrlHeaderRates(int nAvgKbps, int nPeakKbps, unsigned nBufferKB);
    // Restarts the walk at the region's first frame; with bKeepAbort a stop request stays.
    bool PBRRestartWalk(bool bKeepAbort);
    // Repositions a stream read as it is at 1-based frame nFrame.
    bool PBRSeekToFrame(int nFrame);
    int PBRCodecDelayFrames() const;
    // Seconds per frame for the HD DVD tables, from the frame just read; false with a message.
    bool HDDVDFrameDuration(double& rDuration);
    // Samples of the frame just read: the extension substream's frame duration (reference-clock
    // periods) when it has one, else the core's sample blocks x 32; false with a line when none.
    bool NavFrameSamples(uint64_t& nSamples);
    // A database can be fetched: every frame loaded, a VBR container not yet controlled.
    bool PBRDataBaseAvailable(bool bQuiet);
    double PBROutputFrameDuration() const;
    // The next output frame into pCoreFrameBuf and pExtFrameBuf (sizes only with bSizeOnly).
    bool PBRNextFrame(bool bSizeOnly, unsigned long long& nPTS, unsigned& nCore, unsigned& nExt);
    bool PBRNextAccessUnit(bool bData, int& nFirst, unsigned long long& nPTS, unsigned long long& nDecTS,
                           unsigned& nAUBytes, CKTLDecRawFrameBuffer* pAU, int& nOccupancy);
    bool UnpackSourceHeader(const std::vector<unsigned char>& ext, CKTLSubStrmHdr& hdr);
    // The frame read last as a burst sees it: its bytes, duration, sample rate and the frames
    // of the stream. False (with the container's messages) when the figures are not there.
    struct KTLBurstFrame {
        uint32_t nFrameBytes = 0; // core part and every extension substream
        uint32_t nCoreBytes = 0;
        KTLFrameDuration duration;
        unsigned nSampleRate = 0; // Hz
        unsigned nFrames = 0;
    };
    bool CurrentBurstFrame(KTLBurstFrame& out) const;
    // A core frame's duration ((NBLKS + 1) x 32 samples) and sample rate from its header.
    static bool CoreFrameTiming(const CKTLDecFrame& frame, KTLFrameDuration& duration, unsigned& rate);
    // The rate for a burst of headerBytes + the frame's bytes, the last dropLast rates of the
    // family left out; false with the message (the S/PDIF text with spdifText).
    bool ChooseBurst(const KTLBurstFrame& f, unsigned headerBytes, unsigned dropLast, bool spdifText,
                     unsigned& rate, uint32_t& capacity) const;
    // Opens path in parse mode for a conversion (0 the expander, 1 the compactor, 2 the IEC
    // header adder; a lost sync ends the reading): false with the conversion's message for an
    // input kind it refuses, a compact lossless stream or a container whose header says VBR.
    bool OpenForConversion(int conversion, const char* path);
    // Ends a conversion: the file closed, "Frame=%d parsed\r" on success, the output moved into
    // place (CommitConversionOutput). ok, at least one frame written and the output in place.
    bool FinishConversion(const std::string& output, bool ok, int frames);
    // A conversion's output (ConversionOutput.cpp): m_Stereo opens a unique temporary file
    // beside the target (a WAV file of 2 channels at rate and bits, raw when bits is 0). A
    // target that exists already is refused with a message naming it, nothing created.
    bool OpenConversionOutput(const std::string& target, int rate, int bits);
    // Closes m_Stereo; with ok the temporary file is flushed to disk and moved to the target's
    // name unless a file has taken that name meanwhile (refused with its name); otherwise, or
    // when that fails, it is removed. ok and the output in place.
    bool CommitConversionOutput(bool ok);
    std::string m_strConvTarget; // the output's name, while its temporary file is written
    std::string m_strConvTemp;   // the temporary file's name; empty when none is open
    // Opens path for a header dump (parse mode, a lost sync ends the reading) and writes the
    // container header of a container to `out`.
    bool OpenForHeaderDump(const char* path, std::FILE* out);
    // The 8-byte IEC 61937 preamble as 16-bit samples; false with "IEC header not=8 Bytes".
    bool IECPreamble16(unsigned payloadBytes, unsigned type, unsigned frameSize,
                       unsigned char (&out)[kIECPreambleBytes]);

    // Core parser state (CoreParser.cpp).
    std::vector<unsigned char> m_CoreFrame; // the frame the core writer writes, big-endian words
    std::string m_strLossyOutName;          // the output created by OpenLossyFileFromLossless
    uint32_t m_nCoreBurst = 0;              // padded targets: the burst size of frame 1, bytes
    int m_nCoreBurstCode = 0;               // its frame-duration code
    bool m_bCoreBurstIEC = false;           // its bursts carry the IEC preamble
    // The core of the frame read last into m_CoreFrame in big-endian words; false without one.
    bool TakeCoreFrame();
    // Target 3: the input checks and its container model; false with the message.
    bool OpenCoreContainerModel(const char* path, std::unique_ptr<CKTLHDFile>& model);
    // Padded targets, frame 1: the burst size and rate and the preamble's use; false with the message.
    bool ChooseCoreBurst(bool iec, unsigned& rate);
    // Ends the core writer's output: a container's appendix and its stream size (the header
    // written again when the bytes differ), the file closed, removed when !ok. ok.
    bool FinishLossyOutput(CKTLHDFile* model, unsigned long long total, bool ok);
    // Duration in seconds of the frame just read from its lossless frame header.
    bool DurationFromLosslessHeader(const unsigned char* xll, uint32_t size, double& duration);
};
