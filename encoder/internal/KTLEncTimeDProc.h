// The encode driver: the per-encode frame loop over the channel sets.
//
// Owned by the encoder handle (CEnc) beside the Config_type it is constructed with, and handed
// to the configuration's and the channel sets' calls that need it. Holds what they read of it
// (total channels, highest set rate, output and flush flags, the low-bit-rate engine), the
// block geometry the channel sets use (frames per block, core delay, start offset), the
// configuration checks run after parsing (DriverChecks.cpp) and the channel lookups
// (ChLookup.cpp).
//
// The frame loop (KTLEncTimeDProc.cpp) gathers one block of input in every channel set, codes
// it frame by frame with the lossless encoder (or, lossy-only, through the 32-band bank and the
// core encoder, KTLEncCore.cpp), packs each frame's extension-substream header,
// and assembles the block's bytes (KTLEncOutput.cpp); the last call flushes what is left and
// codes one more frame for the container's blackout chunk. The container metadata, header and
// appendix are KTLEncHDMeta.cpp. A low-bit-rate encode takes its own road (KTLEncLBR.cpp):
// one frame per call through the low-bit-rate engine. The driver owns every engine it creates
// (lossless encoder, peak-bit-rate buffer, core encoder and its bank, the ES phase shifter,
// low-bit-rate engine) and its band planes; before the core codes a block the driver runs the
// rear attenuation and the ES fold-in (with the phase shift), and per frame the dynamic-range
// step (KTLEncDRC.cpp). The core's X96, XXCh and XBR extensions, the 64-band bank and the
// decimator are not part of this build: their pointers stay null and an encode that needs one is
// refused at Init. Failures go through Config_type::kERROR; a frame that fails its
// verification or whose sizes do not add up ends the encode.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/EncDRCAnalysis.h"
#include "encoder/internal/AudioPtrs.h"
#include "streamformat/CmpCh.h"
#include "streamformat/KTLintA.h"

class Config_type;
class CKTLEncLossLess;
class CKTLEncSubStream;
class CKTLSubStrmBlock;
namespace coreenc {
class CEncoder;
class CPhaseShifter;
} // namespace coreenc
class CAnalSynthQMFCore;
class CAnalSynthQMFExt;
class CDecimator;
class CFrame;
class CKTLEncLBREngine;
class CKTLEncChSetObj;
class CPBRBuffer;
template <typename T> class CSampleBin;

// The primary set's downmix as the stream's AUX data carries it.
struct KTLPrmDwnMixRecord {
    bool bEnabled = false; // the primary set has a downmix
    int nType = 0;         // downmix type 0-6
    int nCount = 0;        // codes used
    int nCodes[32] = {};   // 9-bit codes
};

class CKTLEncTimeDProc {
  public:
    explicit CKTLEncTimeDProc(Config_type& config);
    ~CKTLEncTimeDProc();
    CKTLEncTimeDProc(const CKTLEncTimeDProc&) = delete;
    CKTLEncTimeDProc& operator=(const CKTLEncTimeDProc&) = delete;

    // ---- frame loop (KTLEncTimeDProc.cpp) ----
    // Builds the engines and buffers of the encode; an encode that needs an engine this build
    // does not have is refused by name before anything is created.
    void Init();
    // One call per input frame of n samples per channel; leaves the call's bytes in the
    // configuration's encoded-output buffer (empty when no block was completed, or, where the
    // caller lets output lag, when the blocks completed are still in flight).
    void KTLEncodeFrame(bool last, unsigned n);
    // Codes frames [m_nFirstFrmInBlock, m_nFirstFrmInBlock + m_nFrmsInBlock) of the block.
    void KTLEncodeBlock();
    // Test hook: the core frame with this counter (from 1; 0 = none) fails to be coded, which
    // ends the encode with an error naming the frame.
    static void SetTestFailedCoreFrame(int frameCounter);
    bool FrameAdvance();
    void ProcessFadeIn();
    // Codec delay in samples: the start offset plus the frames the input is held back.
    unsigned ReportCodecDelay() const;
    // Seconds the channel sets of a media-type-7 encode hold the input back (before the start
    // offset): one long frame, else 1024 samples of the set rate's family.
    float LoadDelayBaseSec(int32_t rate) const;
    int CalculateDelay() const;
    void BufferAllocation();
    void AssignMemory4DynamicGlobals();
    void RetrofitPart1();
    void MaintainHistory();
    void UpdatePostEncodeFrameState();
    void DireferencePointersToHeap();
    // Refuses, by name, an encode that needs a part this build lacks (a low-bit-rate encode with
    // dynamic range control, parts of the lossy core road).
    void RefuseUnbuiltEngines() const;

    // ---- dynamic range and rear attenuation (KTLEncDRC.cpp) ----
    // The rings' read and write positions: the write positions lead by the frames (media type 7)
    // or blocks (media type 3) between measuring a code and applying it.
    void InitDRCAnalysis();
    // With ENABLE_DRC and a core: frame f's subframe level codes measured and the codes due now
    // handed to the core's DYNRNG slots; on media type 3 also the sub-subframe gain codes of the
    // frame's profile and dialnorm, due now, into the core's broadcast DRC bytes.
    void ProcessDRCFrame(uint32_t f);
    // The first n samples of the block (its newest input) of both surround rows, and of the ES
    // row of a matrix-ES encode, at -3 dB.
    void AttenuateRearCh(uint32_t n);
    // Fixed-point twin on two rows of 24-bit samples: x * sqrt(1/2) in Q23, rounded.
    static void AttenuateRearCh(int32_t* left, int32_t* right, uint32_t n);
    // Samples in front of the block in every band-0 row: the LFE look-ahead, plus the phase
    // shifter's look-ahead when the surrounds are phase shifted; the block's newest input starts
    // there.
    uint32_t CarryLength() const;
    coreenc::KTLEncDRCAnalysis& DRCAnalysis() { return m_DRC; }

    // ---- low-bit-rate road (KTLEncLBR.cpp) ----
    // Makes the engine (only for a low-bit-rate encode) and sets it up; false when it cannot.
    bool InitializeLBREngine();
    // Init of a low-bit-rate encode: one frame per block, no core or lossless engine.
    void InitLBR();
    // One call of a low-bit-rate encode; the last call codes what is left and the look-ahead.
    void KTLEncodeFrameLBR(bool last, unsigned n);
    // One frame into the engine (and, after the lead-in, one coded frame out).
    bool KTLEncodeLBRFrame(int channels);
    void CreateEncodedOutBufferLBR();
    bool CopyDynDownMixMatrixLBR();
    // Channels the engine reads from the band-0 planes.
    int LBRChannels() const;
    // Drops the coded frame from the band-0 planes and moves every set's history on.
    void ShiftLBRHistory();
    // ENABLE_DRC: the level code of the newest input frame (and, with an embedded stereo pair,
    // that code 3 dB down) into the input slot of the two DRC rings.
    void MeasureLBRDynamicRange(int channels);
    // ENABLE_DRC: the codes of the output slot become the current codes the frame carries.
    void TakeLBRDynamicRange();

    // ---- output assembly (KTLEncOutput.cpp) ----
    void CreateEncodedOutBuffer(unsigned coreBytes, const int* llSizes, const int* llWords,
                                CKTLEncSubStream* subStream, int wordBits, bool lossyCore, unsigned frames);
    bool CreateLossySubStream(unsigned& pos, const unsigned char* core, int frame, int frameBytes,
                              CKTLEncSubStream* subStream, unsigned& length);
    int GetNumBytesLossySubStream(int frame, const CKTLEncSubStream* subStream) const;
    unsigned CalCBRExtSubStreamSize(const CKTLEncSubStream* subStream, bool withHeader) const;
    void ResetLossLessStreamBuffer();

    // ---- container metadata (KTLEncHDMeta.cpp) ----
    void UpdateHDFileMetaData();
    bool CreateKTLHDHeader();
    bool CreateKTLHDAppendix();

    // ---- block geometry ----
    uint32_t GetFrmsPerBlock() const { return m_nFrmsPerBlock; }
    // True when the core lies beneath a lossless set of two bands (176.4/192 kHz): it is coded
    // from band 0 decimated to the core rate and rebuilt as a decoder outputs it at band 0's rate.
    bool CodesCoreBeneathTwoBands() const;
    // True when the core lies beneath a lossless set at 88.2 or 96 kHz without X96: it codes the
    // lower 32 bands of the input's 64-band analysis and is rebuilt at the input rate with the
    // upper bands silent, as a decoder of the lossless stream outputs it.
    bool CodesWholeBandCore() const;
    unsigned GetFrmSize() const;
    // The encode rate halved above 96000 Hz.
    int GetBandRate() const;
    // Core input rate above 48000 Hz with a core frame above 512 samples.
    bool GetLongFrameFlag() const;

    // ---- configuration checks (DriverChecks.cpp) ----
    void CheckPackage();
    int CheckMatrix();
    void CheckChSetObjs();
    void CheckMixConfig();
    void CheckSpkrRemap();
    void CheckSpkrConfig();
    int CrossCheck();
    void CheckMixConfigEmbDMix();

    // ---- peak-bit-rate figures (KTLEncPBR.cpp) ----
    // Builds the region boundaries once, at the flush.
    bool InitCalPBR();
    // Computes the peak and average rates into the container; false when nothing was output or
    // the encode has no lossless part.
    bool CalPBR();
    bool KTLGetPBR(int& peak, int& average);
    int KTLGetVBRPeakBitRate(int first, int last);
    int KTLGetVBRPeakBitRate(int frame);
    int KTLGetPBRByTimeInterval(int startMs, int endMs);
    int KTLGetPBRByFrameIndex(int frame);
    unsigned KTLGetTotalEncodeTime();
    int KTLGetTotalEncodeFrame();
    // Seconds per frame of the container's first presentation; 0 when it has no sample rate.
    double PresFrameDuration() const;

    // ---- lookups and input services (ChLookup.cpp) ----
    bool GetChSetChIndexByChMask(unsigned mask, unsigned& channel, unsigned& set) const;
    bool GetChMaskForLLCh(int index, unsigned& mask) const;
    bool GetPrmChIndexFromAMODE(unsigned mask, int& index) const;
    bool GetChMaskForChSetChLabel(const char* name, unsigned& mask);
    // The channel-set hierarchy of the configuration (ChSetHierarchy.h).
    int GetNumChInPrevHierChSet(const CKTLEncChSetObj* set) const;
    int GetPrevHierChSetIndex(const CKTLEncChSetObj* set) const;
    int GetHighHierChSetWithESDownMix() const;
    int GetChIndexFromChSet(const CKTLEncChSetObj* set, int n) const;
    void CreateChMask(int, int, int, int);
    CSampleBin<int>* GetDataIn(unsigned mask);
    CSampleBin<int>* GetDataInByChIndex(unsigned index);
    CSampleBin<int>* GetDataIn(std::string& label);
    const char** GetNamesOut();
    bool GetChSetBitsPerSampleByChIndex(unsigned index, unsigned& bits);
    bool GetChSetSampleRateByChIndex(unsigned index, unsigned& rate);
    bool ReInitChSetBitsPerSampleByChIndex(unsigned index, unsigned bits);
    bool GetChSetBitsPerSampleByChMask(unsigned mask, unsigned& bits);
    bool GetChSetSampleRateByChMask(unsigned mask, unsigned& rate);
    bool ReInitChSetBitsPerSampleByChMask(unsigned mask, unsigned bits);
    bool ReInitChSetData(unsigned mask, unsigned bits, unsigned rate);
    int SetFrmSize(int samples);
    int ChangeBufferSize(float seconds);

    coreenc::KTLEncDRCAnalysis m_DRC; // dynamic-range analysis of the encode
    Config_type& m_Config;
    uint32_t m_nuTotalNumCh = 0;              // input channels of all sets (CheckChSetObjs)
    int32_t m_nMaxFs = 0;                     // highest channel-set sample rate
    bool m_bOutputStarted = false;            // first encoded output buffer assembled
    bool m_bFlushFinished = false;            // last call's flush and the blackout frame done
    bool m_bBlackoutPass = false;             // the flush's extra frame is being coded
    uint64_t m_nuStreamOffset = 0;            // encoded stream bytes assembled so far
    int32_t m_nOutputFrames = 0;              // frames assembled into the output, from 1
    int32_t m_nFrameCounter = 0;              // frames encoded, from 1; not the blackout frame
    uint64_t m_nuInputSamples = 0;            // samples per channel received so far
    CPBRBuffer* m_pPBRBuffer = nullptr;       // per-frame bit counts of the output, owned
    CKTLintA m_PBRRegions;                    // region boundary frames (peak-bit-rate figures)
    int32_t m_nRegionCount = 0;               // boundaries used in m_PBRRegions
    int32_t m_nRegionStart = 0;               // first frame of the region last scheduled
    int32_t m_nRegionEnd = 0;                 // last frame of the region last scheduled
    CKTLEncLBREngine* m_pLBREngine = nullptr; // low-bit-rate engine, owned

    uint32_t m_nFrmsPerBlock = 1;    // core frames per block: 4096 / core frame, 1 for LBR
    int m_nCoreDelay = 0;            // core encoder delay in samples, 0 without a core
    float m_rStartOffsetSec = 0.0f;  // start offset within a frame, seconds
    bool m_bEmbeddedDownMix = false; // some set has a downmix matrix
    KTLPrmDwnMixRecord m_PrmDwnMix;  // the primary set's downmix record
    // The core's input rows of frame f as the ES down-mix sees them: one per channel of every
    // set, in set order (core channels, the LFE, then the extension sets' channels).
    void InitAllSamplesForLossyDownMix();
    // The extended-surround down-mix of the hierarchical sets with an embedded down-mix into the
    // channels of the hierarchical sets before them, for frame `block` of frameLength samples,
    // before the core's analysis. 0 when a set's lossy down-mix fails, else 1; ok becomes false
    // when the primary channels' scaling saturates.
    int ESDownMixingXXCh(int frameLength, int block, bool& ok);
    // The warnings of a saturating ES down-mix at frame counter `frameCounter` (its second).
    void ReportESDownMixSaturation(uint32_t frameCounter);
    std::vector<float*> m_ESPlanes;      // InitAllSamplesForLossyDownMix's rows
    bool m_bLLAvgESScale = false;        // lossless-average ES scale present
    unsigned m_nLLAvgESScaleIndex = 240; // its table index

    // ---- engines (owned; of the lossy ones only the core up to 48 kHz and its 32-band bank
    // are built, the others stay null) ----
    CKTLEncLossLess* m_pLossLess = nullptr;            // lossless frames and their verification
    coreenc::CEncoder* m_pCoreEncoder = nullptr;       // lossy core
    CAnalSynthQMFCore* m_pCoreQMF = nullptr;           // 32-band bank at the core rate
    CAnalSynthQMFExt* m_pExtQMF = nullptr;             // 64-band bank above 48 kHz
    coreenc::CPhaseShifter* m_pPhaseShifter = nullptr; // matrix-surround fold-in and phase shift
    CDecimator* m_pDecimator = nullptr;                // high-rate subbands to the core rate

    // ---- band planes and block buffers (AssignMemory4DynamicGlobals) ----
    CAudioPtrs m_BandPtrs[4];         // bands 0 and 1 allocated; row c holds channel c
    uint32_t m_nRowLength = 0;        // samples per plane row
    uint32_t m_nRowCount = 0;         // rows (channels) per plane
    std::vector<float*> m_MixRows;    // a frame's rows of the core's input, for the embedded downmix
    std::vector<float*> m_LimitRows;  // a frame's rows of the core's input, for the 24-bit limit
    uint32_t m_nBlockLength = 0;      // samples per band row coded per block
    uint32_t m_nBands = 1;            // bands of the lossless input (2 above 96 kHz)
    std::vector<int> m_LLFrameSizes;  // bytes of each lossless frame of the block
    std::vector<int> m_FrameOutSizes; // bytes each emitted frame of the block took
    uint64_t m_nuLLBlockBytes = 0;    // lossless bytes of the current block
    float m_rMaxDelay = 0.0f;         // seconds of alignment delay handed to the sets

    // ---- progress of the block being coded ----
    uint32_t m_nFirstFrmInBlock = 0; // first frame KTLEncodeBlock codes (0, or after a flush)
    uint32_t m_nFrmsInBlock = 0;     // frames KTLEncodeBlock codes
    uint32_t m_nSkipCount = 0;       // frames of the lead-in that produce no bytes

    // The stream bytes of one coded frame of the block.
    struct CodedFrame {
        bool present = false;              // the frame was coded in this block
        std::vector<unsigned char> header; // packed extension-substream header
        std::vector<unsigned char> xll;    // lossless frame
        std::vector<unsigned char> core;   // core frame: its nominal bytes, words high byte first
        std::vector<unsigned char> xbr;    // XBR component: its whole slot, zero after the data
        std::vector<unsigned char> xxch;   // XXCh component of the extension substream
        std::vector<unsigned char> x96;    // X96 component of the extension substream
    };
    // The components a lossy core's frame carries in the extension substream behind the core,
    // in stream order: their type, their bytes in the coded frame and the block record of their
    // sizes. PackFrame registers every one of them, the output writer sizes, checks and copies
    // them, all from this one table.
    struct ExtComponentSlot {
        unsigned nType;
        const char* pName;
        std::vector<unsigned char> CodedFrame::*pBytes;
        CKTLintA CKTLSubStrmBlock::*pRecorded;
        CKTLintA CKTLSubStrmBlock::*pOffset;
    };
    static const ExtComponentSlot kExtComponentSlots[3];
    std::vector<CodedFrame> m_Coded; // by frame index within the block
    // ---- lossy core (KTLEncCore.cpp) ----
    std::vector<float> m_CoreSubbands; // 32 rows of 4 + N/32 per core channel (analysis)
    // X96 (input above 48 kHz): 64 rows per channel of the full-rate analysis and of its
    // reconstruction; per channel the last input samples before the frame and the frame
    // (kX96History + 2 N), and the decimator's work row.
    static constexpr int kX96History = 256; // at least the decimator's order and delay
    std::vector<float> m_X96Subbands;
    std::vector<int> m_X96Recon;
    // When set, each coded frame's 64-band reconstruction (m_X96Recon as the frame left it) is
    // appended here, for a caller that compares it with a decoder's bands.
    std::vector<std::vector<int>>* m_pX96ReconLog = nullptr;
    std::vector<std::vector<float>> m_X96Input;
    std::vector<std::vector<float>> m_DecimationRows;
    std::vector<float> m_X96Lfe; // the frame's LFE decimated to the core rate
    // A lossy core alone at up to 48 kHz: the LFE held back by m_nLfeAlign samples before its
    // decimation ([the last m_nLfeAlign samples of the frame before][this frame]).
    std::vector<float> m_LfeAligned;
    int m_nLfeAlign = 0;
    std::vector<int> m_CoreRecon;   // the same rows of reconstructed subbands
    std::vector<int> m_CoreDecoded; // beneath a lossless stream: the frame's decoded core PCM,
                                    // N per channel slot
    // Beneath a lossless stream with extended channels in the core (XCh): the decoder's own
    // frame decoder, run on every coded core frame in turn, gives the decoded core (the ES
    // channel taken out of the surrounds as a decoder takes it out). Null otherwise.
    CFrame* m_pCoreFrameDecoder = nullptr;
    std::vector<uint32_t> m_CoreFrameWords32; // the frame's bytes as 32-bit words, then a guard
    // Samples the decoded core lags the core's input at core rates up to 48 kHz (analysis and
    // synthesis bank together), measured by the core round trips; with an LFE the core
    // channels are read the LFE delay later still.
    static constexpr int kCoreBankDelay = 480;
    std::vector<int> m_CoreWords; // one frame of core words (stream word width)
    int m_nCoreFrameWords = 0;    // core words of one frame
    int m_nCoreFrameBytes = 0;    // nominal bytes of one core frame in the output
    // ---- XBR over the core, in the extension substream (KTLEncCore.cpp) ----
    std::vector<int> m_XBRWords;          // the frame's component, 32-bit words
    std::unique_ptr<CCmpCh> m_pXBRPacker; // null without XBR
    unsigned m_nXBRSlotBytes = 0;         // the component's bytes each frame: what the frame leaves
    unsigned m_nXBRFrameBytes = 0;        // beside an XXCh slot: this frame's XBR slot bytes (frame entry)
                                          // beside the core and the substream header
    unsigned m_nSubHeaderBytes = 0;       // the substream header's bytes with XBR (or a core) declared

  private:
    // Counters and flags of a new encode; skip = frames of lead-in without output.
    void ResetProgress(uint32_t skip);
    // The navigation table's frame duration and interval, when the encode asks for one.
    void SetupNavTable();
    void SetupTimecodes();
    // Refusals of a lossy encode that needs what is not built; the core's channel order.
    void RefuseUnbuiltCore() const;
    // Beneath lossless embedded stereo (encode mode 2) the core codes the first set's stereo
    // down-mix; TakeEmbeddedStereoCoreLayout gives the configuration that core's layout.
    bool CoreCodesEmbeddedStereo() const;
    void TakeEmbeddedStereoCoreLayout();
    [[noreturn]] void RefuseXChLayout() const;
    void ReserveSubStreamHeaderForCore();
    void MeasureSubStreamHeaderBesideCappedCore();
    // The core's geometry in the configuration's bank record, its encoder and its bank.
    void InitCore();
    // Frame f of the block through the 32-band analysis and the core encoder into its bytes.
    void EncodeCoreFrame(uint32_t f);
    // The XXCh channel sets' embedded down-mix of frame f into the core's channels; saturation
    // is reported with the frame's second.
    void EmbedXXChDownMix(uint32_t f);
    void MixEmbeddedDownMixIntoCoreInput(uint32_t f);
    // Above 96 kHz: frame f's rows of the core's input limited to 24 bits (warned of).
    void LimitTwoBandCoreInput(uint32_t f);
    // With XBR: the residual layer over frame f's core into its slot's bytes (after the core,
    // before the reconstruction is synthesised).
    void EncodeXBRFrame(uint32_t f);
    // The XBR slot, the substream header it shares the frame with, and its packer.
    void InitXBR();
    // A 6.1 ES or 7.1 encode codes its centre surround or its rear surround pair in XCh behind a
    // 5.1 core (no lossless stream, ES on, one or two channels in the second set, XXCh off).
    bool CodesXChES() const;
    // A matrix 6.1 ES encode folds its centre surround (in the first channel set) into the 5.1
    // core's surrounds and codes it nowhere else (no lossless stream, ES on, no extended channel,
    // one channel beyond the 5.1, XXCh off).
    bool CodesMatrixES() const;
    // A lossy core whose further channel sets travel in XXCh inside the core substream.
    bool CodesXXChInCore() const;
    // A capped lossy core whose further channel sets travel in XXCh in an extension slot of
    // their own: an extension substream carries them behind the core substream.
    bool CodesXXChInSlot() const;
    // A lossy core (without a lossless stream) whose frames carry components of the extension
    // substream behind it (kExtComponentSlots).
    bool HasExtComponentSlots() const;
    // X96 in an extension slot of its own behind a capped core.
    bool CodesX96InSlot() const;
    bool CodesX96BesideXXCh() const;
    // The block's ES step (CodesXChES or CodesMatrixES): the fold-in of the ES channel into both
    // surrounds (of a rear pair, each into its own side), after their phase shift when
    // ES_PHASE_SHIFT is set.
    bool FoldsES() const;
    // The phase shifter of an ES encode (45 degrees, FFT of 4096 samples).
    void InitPhaseShifter();
    // Beneath a lossless stream: the frame just coded rebuilt as a decoder outputs it, handed to
    // the lossless encoder as the decoded core of its channels.
    void DecodeCoreFrame();
    void DecodeCoreFrameAsDecoder();
    // Beneath a lossless stream with an LFE: each band-0 row gets the previous block's last
    // LFE-delay samples in front of this block's.
    void CarryLFELookAhead();
    // A lossy core alone: sets how far the LFE is held back so that it leaves the decoder with the
    // core channels; AlignLfeToCoreFrame returns the frame's LFE input held back by that much.
    void InitLfeAlignment(bool highRate);
    float* AlignLfeToCoreFrame(const float* lfe, int n);
    // True when the core's input lies above 48 kHz and X96 carries the upper band.
    bool CodesX96() const;
    // The frame's input above 48 kHz: the 64-band analysis (held back by the decimator's delay)
    // and the decimated core's 32-band analysis; returns the frame's LFE input (null without one).
    float* AnalyseX96Frame(const float* plane);
    void TakeCoreFromLowerBands();
    void Flush();
    void EncodeBlockFrames(uint32_t first, uint32_t count);
    // A block's start: the sets' block input made (BeginBlockInput), then the block's stream
    // state cleared (BeginBlockOutput); a block whose frames are finished in a later call runs
    // the second part then.
    void BeginBlock();
    void BeginBlockInput();
    void BeginBlockOutput();
    // The frame's dynamic downmix matrices into the channel sets (read slot f).
    bool CopyDynDownMixMatrix(uint32_t f);
    void EncodeFrame(uint32_t frame);
    // The frame's embedded downmixes as EncodeFrame makes them, with nothing coded (the
    // downmix-saturation test).
    void EmbedFrameDownMix(uint32_t f);
    // The extension-substream header of the frame being coded, before its lossless frame.
    void SetUpFrameHeader();
    // The frame's lossless bytes into the block, its header packed and checked, its metadata.
    void PackFrame(uint32_t f);
    // The frame's extension-substream header packed, read back and kept with the frame.
    void PackSubStreamHeader(uint32_t f);
    void EnterFrame(uint32_t f, int32_t counter, bool codeCore = false);
    // Frames [first, end) of the block with their lossless frames coded by the workers.
    void EncodeFramesSideBySide(uint32_t first, uint32_t end);
    void AdvanceDynSlots();

    // ---- blocks in flight ----
    // A whole block of an encode whose lossless frames go to the workers is handed out in the
    // call that completes its input and finished (its frames taken back, packed and emitted in
    // order) up to kBlocksInFlight - 1 block calls later, so that the workers code it while the
    // next blocks' input is read (and, beneath a lossy core, their core frames coded: a block's
    // core frames are coded as it is handed out, and their bytes wait with it). Each handed-out
    // block keeps its frame counters and the dynamic-metadata slots as they stood; finishing it
    // puts those slots back for the while, so every frame is packed with exactly the state a
    // frame coded in turn would see.
    struct PendingBlock;
    bool MayHandOutBlock(uint32_t first, uint32_t end) const;
    // Hands out frames [0, end) of the block; false when a frame could not be prepared (it is
    // the last one handed out, and finishing it ends the encode).
    bool HandOutBlock(uint32_t end, std::vector<char>& out);
    // Finishes the oldest blocks until at most `keep` are left, appending their bytes to out.
    void FinishPendingBlocks(size_t keep, std::vector<char>& out);
    // Drops the blocks handed out, once every worker has let go of them (an encode that ends).
    void AbandonPendingBlocks();
    std::deque<std::unique_ptr<PendingBlock>> m_Pending;
    std::vector<char> m_HandedOut; // the bytes of a call that hands out blocks, room kept
    bool m_bMayDefer = false;      // the block being coded may be finished in a later call

    std::vector<std::string> m_NamesOutText; // what GetNamesOut's pointers point at
    std::vector<const char*> m_NamesOut;
};
