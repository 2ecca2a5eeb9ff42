// The core frame decoder: its bit reader with the decode-mode bits, the frame header state, its
// primary channels and the synthesis tables it shares between them.
//
// UnpackHeader reads the frame header of the frame the reader points at; it returns 0 for a
// usable header and 5 for an unusable one, after printing the system's message where there is
// one. Nothing read from a stream throws.
//
// The frame owns eight primary channels, the synthesis windows (two 32-band windows, one per
// value of the header's filter flag, and one 64-band window, each in a float and an integer
// form), the two fixed-point transform objects and the flags saying which bank is set up. The
// windows are built from the prototypes of core/QmfPrototypes.h by the builders of
// core/QmfSynthesis.h, so decoder and encoder use the very same coefficients. The fixed-point
// set-up hands the frame's transform object to every channel in use (primary plus extension
// channels). Everything is freed by the destructor; the rest of the frame (bit reader, tables,
// headers, extensions) is not part of this class yet.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "core/internal/FixPointFastDCT.h"
#include "core/FrameBuffer.h"
#include "core/internal/FrameHeader.h"
#include "core/internal/FrameTables.h"
#include "core/internal/Subframe.h"
#include "core/internal/LFECh.h"
#include "core/internal/PrmCh.h"
#include "core/internal/X96Decoder.h"
#include "core/internal/XBRDecoder.h"
#include "core/internal/XXChDecoder.h"
#include "streamformat/PeakLimiter.h"

// Level in dB of an 8-bit dynamic-range code: 20 log10(m + 0.5) + ((code >> 5) + 1) 6.02, m the
// sum of 2^(n - 6) over the set bits n = 4..0.
double ktl_dynrng_to_db(int code);

// The decoder's down-mix configuration of a core frame.
struct CoreDownMixConfig {
    int nDwnMixAMODE = 9;      // target layout: AMODE 0 or 2..9; 9 none
    bool bLFESeparate = false; // the LFE stays a channel of its own
    int nDualMonoSel = 2;      // 0 channel A, 1 channel B, 2 both
    float rLFEMixGain = 0.0f;  // linear; 3.16 with LFE mixing on
    bool bLtRtDwnMix = false;  // matrix-surround (Lt/Rt) output
    bool bAnalogComp = false;  // analog-domain levels
};

class CFrame {
    friend class CKTLDecXXChEngine;
    friend class CKTLDecXXChChSet;

  public:
    static constexpr int kNumPrmCh = 8;

    // Seeds the generators: channel c with 3472584 + 237c, band b of every channel with
    // 5874587 + 137b, the LFE channel with 5237673; no subband samples in the subframe yet.
    CFrame();
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    // Parses the frame header from the frame's first word: 0 usable, 5 unusable (bad sync, NBLKS
    // below 5, FSIZE below 95, more than 5 primary channels, SUBS above 30, VQSUB 0, JOINX above
    // 4, SHUFF or BHUFF 7, an encoder revision above 7, a header running past the frame). With
    // sizeOnly it stops after AMODE.
    int UnpackHeader(bool sizeOnly = false);

    // Reads subframe `subframe` of the frame: the count of soft errors (0 when clean) or 5 for an
    // unusable subframe (bad JOIN_SHUFF or DSYNC, LFF 3, more than 32 samples per band, reads
    // past the frame).
    int UnpackSubFrame(int subframe);
    // Dequantises the current subframe of the channels in use into their subbands; returns 1.
    int AssembleSubbands();
    // One dequantised sample: clip24((x M + r) >> S) with M and S the scale (times the Q22
    // adjustment) times the Q22 step normalised to 23 bits; saturates where S would be negative.
    static int Dequantize(int x, int scale, int adj, int step);
    // M and S of Dequantize for one scale, adjustment and step, worked once for a run of samples
    // that share them: Apply(x) == Dequantize(x, scale, adj, step) for every x.
    struct DequantStep {
        int64_t nM = 0;
        int nShift = 0; // below 0: every non-zero sample saturates
        int64_t nRound = 0;
        DequantStep(int scale, int adj, int step);
        int Apply(int x) const;
    };
    // The LFE factor of an RMS value: (rms 0.56 in Q23 + 2^22) >> 23.
    static int LFEScaleFactor(int rms);

    // Synthesis of the channels in use and the LFE on the chosen path; false (after its message)
    // when the LFE decimation by 128 meets a path that cannot interpolate it.
    bool ReconstructPCM(bool floatingPoint);
    // Sum/difference of the front (and surround) pair undone on the PCM, then, unless decoding
    // the base of a lossless stream, limiting with dither to the output word length.
    void PostProcessing();
    void SumDiff();
    void LimitandDither();
    // One sample limited (and, below 24 bits, dithered) to the output word length W with the
    // dither generator `state`: the result stays on the 24-bit scale with its low 24 - W bits zero.
    int LimitSample(int x, int32_t& state) const;
    // After a core error (status above 4): mutes the channels in use and the LFE, clears their
    // ADPCM history and the reader's in-sync flag. After an XCh error (status above 4) mutes
    // the extension channels and clears their history. The arguments are not used.
    void ErrorHandling(int subframe, int frameNumber);

    // Reads the header (unless a 512-sample call continues a frame) and decodes the frame, or
    // its next subframe in 512-sample mode; returns the core status (0 clean, 1-4 soft errors,
    // 5 unusable: the frame's output is silence).
    // x96Retry: the X96 loss counter of the caller (100 after a frame with X96; see ResolveX96);
    // without it the frame keeps its own.
    int DecodeCoreFrame(int frameNumber, int& x96Retry);
    int DecodeCoreFrame(int frameNumber) { return DecodeCoreFrame(frameNumber, m_nOwnX96Retry); }
    // The subframe loop over a frame whose header has been read; returns the core status, 5
    // when X96 could not be recovered (m_bX96Fatal).
    int DecodeFrameBuffer(int frameNumber, int& x96Retry);
    int DecodeFrameBuffer(int frameNumber) { return DecodeFrameBuffer(frameNumber, m_nOwnX96Retry); }
    // PCM samples per channel of a subframe (doubled for double-rate output), times the
    // subframes with wholeFrame; in 512-sample mode the per-subframe count.
    int GetNumSamples(bool wholeFrame) const;
    // The frame decoded, but not clean: soft errors in the core (its later subframes rebuilt
    // from the last one read), or an extension missing or failed (its channels or bands left
    // out). What stream verification reports as errors, the unusable core aside.
    bool DecodedWithErrors() const;
    void PrepareNextSubFrame();
    // The optional information after the last subframe (time stamp, AUX bytes, DCRC); 1.
    int UnpackOptionalInfo();
    // The progress line of the frame just decoded: the core's words read, then each extension
    // decoded in it with its size in words.
    void PrintProgress() const;
    // Resets the decoding state: synthesis windows and transforms, channel and LFE state, the
    // 512-sample position.
    void flush();
    void DeleteQMFCoeffArrays();
    // In stream-verify mode prints the frame's first error ("Error found in Core for frame
    // %d.\n", or the extension this decoder cannot decode); true when one was printed.
    bool HandleStreamVerifyError(int frameNumber);

    void SetDecodeMode(unsigned bit, bool on) { m_FrameBuffer.SetDecodeMode(bit, on); }
    bool GetDecodeMode(unsigned bit) const { return m_FrameBuffer.GetDecodeMode(bit); }
    void ResetDecodeMode() { m_FrameBuffer.ResetDecodeMode(); }
    // The reader's word width by stream layout: 14 for layout 2, 24 for layout 4, 16 otherwise.
    void SetBitStreamType(unsigned layout) {
        m_FrameBuffer.m_nWordWidth = layout == 2 ? 14 : layout == 4 ? 24 : 16;
    }
    // The reader's in-sync flag: set by the owner for a frame found in sync, cleared by a frame
    // whose decode loses it.
    void SetInSyncState(bool inSync) { m_FrameBuffer.m_bInSync = inSync; }
    bool GetInSyncState() const { return m_FrameBuffer.m_bInSync; }
    // Entry `index` of the high-frequency and of the ADPCM-coefficient codebook into dst[0 .. n-1];
    // false for an index outside the book.
    bool HFreqVQ_LookUp(int index, int* dst, int n) const { return m_Tables.m_HFreqVQ.LookUp(index, dst, n); }
    bool ADPCMCoeffVQ_LookUp(int index, int* dst, int n) const {
        return m_Tables.m_ADPCMVQ.LookUp(index, dst, n);
    }
    // X96 selector widths by ABITS index - 1 (the core's widths for its first ten quantisers).
    static constexpr int nWidethSEL[10] = {1, 2, 2, 2, 2, 3, 3, 3, 3, 3};

    // 32-band float windows (both filter flags); sets the 32-band flag.
    bool InitializeQMF_FastFloat();
    // A 32-band transform of width m_nFixedWidth for the channels in use and the two 32-band
    // integer windows; sets the 32-band flag.
    bool InitializeQMF_FastFixed();
    // 64-band float window; sets the 64-band flag.
    bool InitializeQMF96k_FastFloat();
    // A 64-band transform for the channels in use and the 64-band integer window; sets the
    // 64-band flag.
    bool InitializeQMF96k_FastFixed();

    // Sets the down-mix configuration. False (with its message) for target 1, or a target or
    // selection out of range; nothing is changed then.
    bool SetDownMixConfig(const CoreDownMixConfig& config);
    // Builds the frame's down-mix matrix for source layout sourceAMODE with LFE flag lff. 1 when
    // built (or not needed), 0 after its message when the layout cannot be down-mixed (Lt/Rt from
    // a layout without surrounds, a user layout, target 1): the frame then fails.
    int InitCoreDwnMixCoeffs(int sourceAMODE, int lff, bool unused = false);
    // Down-mixes n samples of ch (the source's channels in core order, then the LFE) in place
    // into the target's channels; inputs beyond them are cleared, a separate LFE is scaled.
    void DownMixinPCMDomain(int sourceAMODE, int lff, int n, int** ch);
    // Down-mixes block `block` of the saved output buffers when the down-mix is active, then
    // relabels them; the previous matrix serves only the first subframe after it was stored.
    void ControlDownMix(int block);
    void SetChBufferMaskByDmixAMODE();
    void StorePrevFrameCoreDownMix();
    void InitDwnMixLevel();
    // Converts the AUX block's dynamic down-mix codes to Q15 gains once per block; false when a
    // code's level index is above 242.
    bool LookUpIntDynDownMixCoefArray();
    // Converted dynamic coefficient i; 0 at or beyond the array's capacity.
    int32_t GetDynCoreDwnMixCoeffByIndex(int i) const;
    void ReallocCoreDwnMixCoeff(unsigned n);
    void DeallocCoreDwnMixCoeff();
    // The AUX coefficients for the engine: one row of 8 per output channel of the AUX type, the
    // header's inputs (plus the LFE); false without usable dynamic coefficients.
    bool GetCoreDownMixCoeffTable(unsigned& sourceAMODE, unsigned& dmixType, unsigned rows[][8]);
    // Layout after the down-mix, or the native one when `native` is true.
    int GetLocalAMODE(bool native) const;
    int GetLocalLFF(bool native) const;
    int GetLocalPCHS(bool native) const;
    unsigned DeriveChMask(bool native) const;

    // AUX block at the recorded AUX position: 1 when read, 0 without its sync word.
    int UnpackAux();
    // Sets the output channel count of the AUX down-mix type and returns the number of 9-bit
    // codes the block carries: (channels of AMODE + 1 with an LFE) x outputs; 0 for AMODE above
    // 15 or type 7.
    int DeriveNumDwnMixCodeCoeffs();
    // Makes room for n codes (grown only) and zeroes them; 1.
    int ReallocDwnMixCodeCoeff(unsigned n);
    void DeallocDwnMixCodeCoeff();
    // Finds (searching back from `from`, or the frame's end), verifies and reads the AUX block of
    // a frame whose AUXF is 1; the read position is kept. False when none was found.
    bool PeekAUXInfo(uint32_t* from);
    // Rev2 AUX chunk: found once per flush cycle, its ES scale and broadcast metadata read.
    bool PeekRev2AUXInfo(uint32_t* from);
    bool UnpackRev2AUX();
    bool UnpackBCastRev2AUX(unsigned int chunkBytes);
    void FlushBCastRev2AUX();
    // The ES primary scale of the frame's Rev2 AUX chunk; false with decode-mode bit 0x20 or
    // 0x10000, or without a chunk carrying one.
    bool GetESPrimaryScaleFromRev2AUX(unsigned int& scale);
    // Writes the chunk's metadata to standard error; true when the broadcast part was written.
    bool DumpBCastRev2AUX() const;

    // XCh header from the position the XCh search left: 0, or 5 for an unusable header (SUBS
    // above 30, VQSUB 0, SHUFF or BHUFF 7, more than 2 channels, a core of other than 5
    // channels). The first channel index and channel count are restored on every exit, the
    // reader goes back to the core position. The frame number is not used.
    int UnpackXChHeader(int frameNumber, KTL_StreamTypes type);
    // Reads subframe `subframe` of the XCh channels from the position saved for `type`: the core
    // subframe's fields for channels 5 up to 5 + the announced count, with the core's
    // subsubframe and sample counts, no ADPCM flag, LFE, down-mix or range codes; a bad DSYNC is
    // unusable without a message. Returns the soft errors or 5 (also for a core of other than
    // five channels). The first channel index and the channel count are restored on every exit,
    // the XCh position is saved and the core position reloaded.
    int UnpackXChSubFrame(int subframe, KTL_StreamTypes type);
    // The 8 codes of one band and subsubframe from `reader` for quantiser ABITS abits (1..27)
    // and selector sel into out: Huffman, block or linear codes; the count of failed reads
    // (in stream-verify mode) and bad block codes. c, b, ss and subframe only label messages.
    int UnpackQuantCodes(CFrameBuffer& reader, int abits, int sel, int* out, int c, int b, int ss,
                         int subframe);
    // The messages of a block code that leaves a residue (its four samples v); returns 1.
    static int BlockCodeError(int abits, int sel, int code, const int* v, int residue, int c, int b, int ss,
                              int subframe);

    // X96 (core/FrameX96.cpp). Decides for the frame whether X96 is present and usable and
    // reads its header: from the frame's end when the header announces it (found with
    // CFrameBuffer::SearchXGenericSync), from the registered X96 component otherwise. A
    // lost X96 counts x96Retry down (100 after every frame with X96): 0 no X96, 1 the error text
    // and m_bX96Fatal, above 1 a warning and a frame at twice the rate without X96 data.
    void ResolveX96(int& x96Retry);
    // Subframe step of X96 with the subband count at 64.
    void DecodeX96SubFrame(int subframe);
    // 64-band synthesis: X96 present or double-rate output asked for.
    bool Band64() const { return m_bX96Present || GetDecodeMode(DECMODE_96K_OUTPUT); }
    // The rate of the frame's output: the header's, doubled with 64-band synthesis.
    int OutputSampleRate() const { return m_Hdr.nSampleRate * (Band64() ? 2 : 1); }
    // Removes the extension channels matrixed at -3 dB from the surrounds of an ES frame.
    void DecodeES();
    // ES down-mix matrix for the engine: row 0 the extension channels' masks, rows 1-6 an output
    // mask, its primary gain and the extension gains (Q15). False unless it applies.
    bool GetXChESDownMixMatrix(unsigned m[][9]) const;
    bool GetESDownMixMatrix(unsigned m[][9]) const;
    unsigned GetESPrimaryScale() const;
    bool GetEmbeddedSixChDmixFlag() const;
    bool GetEmbeddedSixChDmixCoeffFlag() const;
    bool GetXXChCoreSubStrmAltSrrdEmbeddedSixChFlag() const;

    // XXCH (core/FrameXXCh.cpp). The channel slot of the lowest channel of mask: by the core
    // layout (or the XXCH core speaker mask), then the XCh centre surround or the XXCH sets; -1
    // for the LFE and channels the frame lacks.
    int GetPrmChIndexByChMask(unsigned mask) const;
    // The PCM of that slot (the LFE's for mask 32 with an LFE); null when none or when the slot
    // is not below `below`.
    int* GetPCMAudioBufferByChMask(unsigned mask, int below = kNumPrmCh);
    int GetNumXXCHChSetsDecode() const;

    static constexpr uint32_t kXXChSync = CKTLDecXXChEngine::kSync;
    CKTLDecXXChEngine m_XXCh{this};
    bool m_bXXChPresent = false;
    int m_nXXChStatus = 5;      // 0 usable, 5 unusable
    int m_nXXChSyncWord = -1;   // word index of the XXCH sync in the core frame; -1 none
    bool m_bExtMissing = false; // an announced extension was not found

    // An extension-substream component for the next frame (X96, XBR or XXCH by stream type):
    // count 32-bit words from `words` (not owned; valid until the frame is decoded). The frame
    // takes it at its start and forgets it then (a frame whose header is unusable drops it).
    // False, nothing recorded, for any other type.
    bool SetExtSubStreamComponent(KTL_StreamTypes type, uint32_t* words, int count);

    static constexpr uint32_t kXChSync = 0x5A5A5A5Au;
    static constexpr int32_t kChannelSeed = 3472584;
    static constexpr int32_t kChannelSeedStep = 237;
    static constexpr int32_t kBandSeedStep = 137;
    static constexpr int32_t kLFESeed = 5237673;

    CFrameBuffer m_FrameBuffer;
    CCoreFrameHeader m_Hdr;
    CCoreSubframe m_Sub;
    CCoreDecTables m_Tables;
    int m_nPCMSamples = 0;  // PCM samples per channel of the current subframe
    int m_nBandSamples = 0; // samples per band of the current subframe
    int m_nOutputBits = 24; // output word length: 16 or 24
    int m_nCoreStatus = 0;  // 0 clean, 1-4 soft errors, 5 unusable
    int m_nErrorMask = 0;
    bool m_bExtensionAnnounced = false; // EXT_AUDIO set with an extension this decoder skips
                                        // (any but XCh)
    int m_nNextSubframe = 0;
    int m_nRemainingSamples = 0; // of the frame, in 512-sample mode
    // The words the frame in progress was started on: a 512-sample call continues that frame
    // only while the reader still points at them (a new buffer is a new frame).
    const uint32_t* m_pnFrameStartWords = nullptr;
    int m_nFrameStartWordCount = 0;
    // An owner that refills one buffer frame after frame counts the frames it hands over here;
    // a frame goes on only while the count is the one it was started at (0 for owners that do
    // not count: the address and count above tell them apart).
    uint64_t m_nHandedFrames = 0;
    uint64_t m_nFrameStartHanded = 0;
    int32_t m_nTimeStamp = 0;
    int m_nAUXCT = 0;
    uint8_t m_nAuxBytes[63] = {};
    int m_nDCRC = 0;
    // The frame's output: per channel in use, then the LFE, the subframes' PCM one after another.
    std::vector<int32_t> m_OutputPCM[kNumPrmCh + 1];
    int m_nOutputChannels = 0;  // primary channels in m_OutputPCM (the LFE follows)
    int m_nOutputSubframes = 0; // subframes saved
    int m_nOutputSamplesPerSubframe = 0;
    // The frame's subframes gave another sample count than its header's blocks: its output is
    // silence of the header's length, and the frame unusable. Its decoder reports it, naming the
    // frame in its own count, with the count the subframes gave.
    bool m_bLengthHeld = false;
    int m_nUnheldSamples = 0;
    CPrmCh m_PrmCh[kNumPrmCh];
    CLFECh m_LFECh;
    // Labels of the saved output buffers (channel mask; Lt/Rt mark), the LFE buffer last.
    unsigned m_nOutputChMask[kNumPrmCh + 1] = {};
    bool m_bOutputLtRt[kNumPrmCh + 1] = {};
    bool m_bOutputAltSrrd[kNumPrmCh + 1] = {}; // labelled as an alternative surround
    // The frame's view of its extension-substream asset: its channels are not mapped one to one
    // to speakers and its representation type is 0 (set by the lossy handle for each frame; false
    // for a core substream). XXCh sets are then not managed for a down-mix.
    bool m_bAssetChannelsUnmapped = false;
    unsigned m_nDecChMaskB4DMix = 0; // channel mask before the down-mix of this subframe

    CoreDownMixConfig m_DmixCfg; // the configured down-mix (SetDownMixConfig)
    // Down-mix state.
    bool m_bDwnMixActive = false;     // this frame is down-mixed
    int32_t m_nDwnMixMtrx[8][8] = {}; // Q15 [output][input]; [0][7] separate-LFE gain
    int32_t m_nPrevDwnMixMtrx[8][8] = {};
    bool m_bDwnMixMtrxBuilt = false;
    bool m_bPrevDwnMixStored = false;
    float m_rDwnMixLevel = 1.0f;     // linear
    int32_t m_nDwnMixLevel = 0x8000; // Q15
    int m_nDwnMixLimiterMode = 1;    // 0 hard, 2 soft cubic spline, else soft linear
    bool m_bAnalogLevelApplied = false;
    std::vector<int32_t> m_DynDmixCoeffs; // converted AUX codes, Q15 signed

    // AUX block state (UnpackAux); kept in frames without AUX data.
    bool m_bAUXTimeCodePresent = false;
    int64_t m_nAUXTimeCode = 0; // 36 bits
    bool m_bDynDmixPresent = false;
    bool m_bDynDmixConverted = false;
    int m_nAUXDmixType = 0;            // 3 bits; 0..6 a layout, 7 unusable
    int m_nNumDmixOutCh = 0;           // output channels of the type: 1..4, 0 for type 7
    std::vector<uint32_t> m_DmixCodes; // 9-bit codes: sign 0x100 (set: positive), level index
    int m_nNumDmixCodes = 0;           // codes of the current block

    // Rev2 AUX chunk state.
    bool m_bRev2AUXPeeked = false;        // searched in this flush cycle
    bool m_bRev2AUXFound = false;         // found and read
    bool m_bESMetaDataFlag = false;       // the chunk carries a valid ES scale
    int32_t m_nESPrimaryScale = 32768;    // Q15
    bool m_bBCastMetadataEnabled = false; // broadcast metadata are decoded
    // Progress report: after each whole frame, the words unpacked per stream on one line
    // ("Core: %d , X96k: %d , XCh: %d , XXCh: %d , XBR: %d words unpacked\r").
    bool m_bProgressReport = false;
    // When the progress line last flushed standard output (at most once a second).
    mutable bool m_bProgressFlushed = false;
    mutable std::chrono::steady_clock::time_point m_ProgressFlushedAt;
    bool m_bBCastMetadataPresent = false;
    bool m_bDRCMetadataPresent = false;
    bool m_bDialNormMetadata = false;
    int m_nDRCCodes[4][4] = {}; // [subframe][subsubframe], 8-bit codes
    int m_nDynDialNorm = 0;     // 5 bits

    int m_nNumPrmCh = 0; // primary channels of the current frame (PCHS + 1)
    int m_nNumXChCh = 0; // extension channels carried beside them
    bool m_bXChPresent = false;
    int m_nXChStatus = 0;    // 0 usable, 5 unusable
    int m_nXChAMODE = 0;     // XCh layout: 1 centre surround, 2 rear pair
    int m_nXChChannels = 0;  // channels the XCh header announces
    int m_nXChSyncWord = -1; // word index of the XCh sync; -1 none
    // XBR component of the extension substream: its decoder (made for the first one), present flag
    // and status (0 usable, 5 unusable) for the frame.
    std::unique_ptr<CKTLDecXBREngine> m_pXBR;
    bool m_bXBRPresent = false;
    int m_nXBRStatus = 0;
    // Components registered for the next frame, by stream type (SetExtSubStreamComponent).
    uint32_t* m_pnExtComponent[CFrameBuffer::kNumStreamTypes] = {};
    int m_nExtComponentWords[CFrameBuffer::kNumStreamTypes] = {};
    int m_nFixedWidth = 24; // fixed-point width: 24, or 32 without the lossless extension

    CKTLDecX96kEngine m_X96Engine{this};
    bool m_bX96Present = false;
    int m_nX96Status = 5;       // 0 usable, 1-4 soft errors, 5 unusable
    bool m_bX96Missing = false; // announced (or carried as a component) and not usable
    bool m_bX96Fatal = false;   // the loss counter ran out: decoding stops
    int m_nOwnX96Retry = 0;     // loss counter for callers without one

    std::unique_ptr<float[]> m_pQMFWindowFloat[2]; // 32 bands, 1024 entries, by filter flag
    std::unique_ptr<int[]> m_pQMFWindowFixed[2];
    std::unique_ptr<float[]> m_pQMF96kWindowFloat; // 64 bands, 2048 entries
    std::unique_ptr<int[]> m_pQMF96kWindowFixed;
    std::unique_ptr<CFixPointFastDCT32Band> m_pFixDCT32;
    std::unique_ptr<CFixPointFastDCT64Band> m_pFixDCT64;
    bool m_bQMFInitialized = false;    // 32-band synthesis set up
    bool m_bQMF96kInitialized = false; // 64-band synthesis set up
    bool m_bBuiltFloat = false;        // the windows set up are the floating-point ones

  private:
    // The primary audio coding header (channel fields, SEL, ADJ, AHCRC): 0 or 5.
    int UnpackCodingHeader();
    // The steps of UnpackSubFrame; each returns its count of soft errors or 5.
    // The fields after SSC and PSC for channels first .. count - 1: the core's (core) or an
    // extension's (SICRC only between the joint scales and the vectors; no LFE). A DSYNC other
    // than 0xFFFF is a hard error, reported with "Wrong DSYNC" when dsyncText is set (the core and
    // the XXCh sets; XCh fails silently).
    int UnpackChannelFields(int subframe, bool core, bool dsyncText);
    void UnpackPrediction(bool core);
    int UnpackBitAllocation();
    int UnpackTransientModes();
    int UnpackScales(int subframe);
    int UnpackJointScales();
    void UnpackDownMixAndRange();
    void UnpackHighFreqVQ();
    int UnpackLFE();
    int UnpackAudio(int subframe, bool dsyncText);
    int UnpackBandSamples(int c, int b, int ss, int subframe);
    inline void AssembleBand(int c, int b, int n, bool lossless); // defined where AssembleSubbands is
    void SetUpSynthesis(bool floatingPoint);
    // Frame start: the extensions inside the core frame or registered as components (XCh, XXCH,
    // X96 with the caller's loss counter, XBR), each taking and clearing its own registration.
    void StartFrame(int& x96Retry);
    // Searches the XCh data of a frame announcing them and reads their header (its status); a
    // usable header puts its channels in use for the frame, a frame without them gets error-
    // mask bit 0.
    void FindXCh();
    // Reads the header of a registered XBR component (not in core-only modes): present when
    // usable; an unusable one stays present in stream-verify mode, so the frame is reported.
    void FindXBR();
    // Reads subframe `subframe` of the XBR data and, when usable, adds its residuals (to the
    // X96 arrays with DECMODE_X96 while the X96 status is usable).
    void DecodeXBRSubframe(int subframe, int frameNumber);
    // Finds the XXCH data of a frame announcing them (EXT_AUDIO_ID 6) or takes the registered
    // extension-substream component, and reads their header; a usable header puts the decoded
    // sets' channels in use, a missing one sets error-mask bit 1.
    void FindXXCh(bool announced);
    void LabelXXChBuffers(int core);
    void SaveSubframe(int block);
    // At a whole frame's end: output of another length than the header's block count is
    // replaced by silence of that count (a damaged subframe layout) and marked.
    void HoldToHeaderLength();
    void MuteFailedExtension();
    // PCM samples per channel of the subframe, doubled for double-rate output.
    int OutputSamples() const;
    // The down-mix runs unless the core is the base of a lossless decode that has its data.
    bool DownMixApplies() const;
    // Labels the saved output buffers with the native layout.
    void LabelOutputBuffers();
    // Output channel count of an AUX down-mix type (0..7); its layout for the matrix builder.
    static int DmixTypeChannels(int type);
    // The matrix steps of InitCoreDwnMixCoeffs: rows of the Lt/Rt rule or the built-in table
    // with the LFE coefficient in the LFE rows; 0 after a message when refused.
    int BuildDwnMixRows(int source, int n, bool lfeIn, int32_t lfeCoeff);
    void SetDwnMixLevel(int source, bool lfeMixed, bool dynamic);

    CPeakLimiter m_Limiter;
    // Channels 0 .. primary + extension channels - 1 (at most eight).
    int ChannelsInUse() const;
};
