// Coding engine of one channel set in one frequency band of a lossless frame.
//
// The engine takes its channel set through a small description (LLChSetInfo) and, per frame,
// one array of int32 samples per channel (values of the set's width; a channel that an
// embedded downmix is mixed into may hold up to 32 bits); it owns copies of everything it
// codes. Per frame: SetFrameInput (with the MSB/LSB split), PreProcessFrame (channel pairing and
// prediction, LLChPairing.cpp and LLPrediction.cpp), the segmentation calls driven by the
// frame encoder (LLSegmentation.cpp), then the band's header part and segment data are written
// by the frame description (LLFramePack.cpp). Nothing throws except the frame writers, whose
// field checks throw LLFieldOverflow.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lossless/internal/LLEntropy.h"
#include "lossless/internal/LLPrediction.h"
#include "streamformat/AssetHeader.h" // KTLLL_nFsTbl: the sample rates by their 4-bit index

// Index of a rate in KTLLL_nFsTbl, -1 when absent.
int LLSampleRateIndex(int rate);
// Bands a set of this rate is coded in: 1 up to 96000 Hz, 2 up to 192000 Hz, else 4.
unsigned LLBandCount(int rate);

// What the lossless encoder needs to know of one channel set.
struct LLChSetInfo {
    unsigned numCh = 1;            // channels, 1..16
    int bitWidth = 24;             // original bits per sample, 1..32
    int sampleRate = 48000;        // Hz, one of KTLLL_nFsTbl
    int interpFactor = 1;          // sample-rate interpolation factor: 1, 2, 4 or 8
    unsigned replacementGroup = 0; // 0..3
    bool activeReplacement = false;
    bool primary = true;
    // A hierarchical set's channels are rows of the down-mixes of the sets after it; a parallel
    // set (false) mixes into the hierarchical sets before it and takes no mix itself.
    bool hierarchical = true;
    // The first asset descriptor maps the channels one to one to speakers: the set header
    // carries the primary, downmix and channel-mask fields; otherwise one speaker-configuration
    // flag (0) stands in their place.
    bool oneToOneMapping = true;
    bool chMaskEnabled = true;
    uint32_t chMask = 0;       // channel-mask bits of the set's channels
    bool dmixPresent = false;  // the set carries downmix coefficients
    bool dmixEmbedded = false; // its downmix is mixed into the channels of the sets before
    unsigned dmixType = 0;     // downmix type of a primary set, 0..7
};

// Downmix coefficient codes a set's header carries: a primary set n x (1, 2, 2, 3, 3, 4, 4)
// for types 0..6 and none for type 7; another set (n + 1) for each channel of the sets before.
unsigned LLDownMixCodeCount(const LLChSetInfo& set, unsigned channelsBefore);

// Geometry and modes an engine is created with.
struct LLEngineSetup {
    unsigned band = 0;               // 0..3
    unsigned frameLength = 512;      // samples per channel in this band per frame
    unsigned segmentBase = 64;       // finest segment length G in samples
    int maxOrder = 14;               // largest adaptive order, at most 15
    unsigned bandCrcMode = 0;        // 0, 1 or 2
    bool lsbSplit = false;           // the band carries an LSB part
    bool scalableLsbSetting = false; // the configuration's scalable-LSB setting
    unsigned channelSets = 1;        // channel sets of the frame
};

constexpr unsigned kLLHistoryWidth = 32;

class CLLObjEncEngine {
  public:
    CLLObjEncEngine(const LLChSetInfo& set, const LLEngineSetup& setup);

    // Copies the frame (frameLength samples per channel), the residual-type bits (1: channel
    // coded as original audio), the PCM resolution, and for bands 1 and 3 the decimator
    // history (kLLHistoryValues per channel), then splits off LSBs when the band has an LSB
    // part; R is the frame's effective resolution.
    void SetFrameInput(const int* const* channels, uint32_t residualType, unsigned pcmResolution,
                       const int32_t* const* history, unsigned R);
    // Band 0 next to a lossy core: every channel with a decoded core row (frameLength samples
    // on the core's 24-bit scale; null: none) and a clear residual-type bit is coded as its
    // residual against that core brought to the channel's coded scale, unless the difference
    // leaves the R-bit range or the core does not pay (0.1 x sum of core^2 above sum of
    // input^2): then the channel keeps its samples and its bit is set. Runs after
    // SetFrameInput; R as there.
    void FormCoreResidual(const int32_t* const* core, unsigned R);
    // Bit c = 1: channel c coded as original audio (as the header carries it).
    uint32_t ResidualType() const { return m_nuResidualType; }
    // The core sample a decoder adds to a residual channel with `lsbCount` LSBs at effective
    // resolution R: (core + r) >> s with s = 24 + lsbCount - R, r = 2^(s - 1) when s > 0,
    // limited to 24 bits.
    static int32_t ScaledCoreSample(int32_t core, unsigned lsbCount, unsigned R);
    // The downmix coefficient codes (9 bits each) the header carries for this frame.
    void SetDownMixCodes(const std::vector<unsigned>& codes) { m_DmixCodes = codes; }
    // The channel-to-speaker mapping the frame's asset descriptor gives (see LLChSetInfo).
    void SetOneToOneMapping(bool mapped) { m_Set.oneToOneMapping = mapped; }
    // Channel pairing and prediction of every coded position and joint-difference channel.
    void PreProcessFrame();

    // Segmentation (LLSegmentation.cpp).
    void ConfigureObjInCurrentPartition(unsigned level);
    uint64_t EstObjFSIZEInSegment(unsigned segment) const; // bytes at the level under test
    // Sets the level under test aside (the next ConfigureObjInCurrentPartition starts afresh)
    // and takes it back, so that the best of several levels need not be worked out again.
    void KeepPartition() { std::swap(m_Level, m_Kept); }
    void TakeBackKeptPartition() { std::swap(m_Level, m_Kept); }
    unsigned LevelUnderTest() const { return m_Level.level; }
    void SaveCodingParamsInPartition(unsigned level);
    void FinishSegmentationSetup(unsigned segSizeWidth);
    void UpdateScalabilityStates();

    // Sizes of the chosen partition.
    uint64_t GetBandFsize(unsigned segment) const; // bytes of this set's band data
    uint64_t GetObjectFsize() const;
    uint64_t MsbBytes(unsigned segment) const; // MSB part, its CRC included
    uint64_t LsbBytes(unsigned segment) const; // LSB part, its CRC included (0 if empty)
    unsigned GetNumSamplesInSegment() const { return m_nSegLength; }
    unsigned NumSegments() const { return m_nSegCount; }

    // Writers of this band's part of the channel-set header and of one segment's data
    // (LLFramePack.cpp). The band-0 engine also writes the set-wide fields; M is the
    // channel-mask width, S the segment-size width.
    void PackObjectHeader(LLBitWriter& out, unsigned headerBytes, unsigned M, unsigned S,
                          bool scalableLsbFlag) const;
    void PackMSBInSegment(LLBitWriter& out, unsigned segment, uint64_t startByte) const;
    void PackLSBInSegment(LLBitWriter& out, unsigned segment, uint64_t startByte) const;
    // One segment's data of this band: its MSB part, then its LSB part, each checked against
    // the size the segmentation announced (LLFieldOverflow, naming `where`, otherwise). Returns
    // the LSB bytes written, their CRC not included.
    uint64_t PackObjectInSegment(LLBitWriter& out, unsigned segment, const std::string& where) const;

    // Read access for the frame encoder and the tests.
    const LLChSetInfo& Set() const { return m_Set; }
    const LLEngineSetup& Setup() const { return m_Setup; }
    unsigned ParamWidth() const { return m_nParamWidth; }
    unsigned NumCh() const { return m_nNumCh; }
    bool HasLsbPart() const { return m_Setup.lsbSplit; }
    const std::vector<unsigned>& ChannelOrder() const { return m_ChOrder; }
    const std::vector<int>& PairCoefs() const { return m_PairCoef; }
    const std::vector<bool>& JointUsed() const { return m_JointUsed; }
    const std::vector<bool>& JointCapable() const { return m_JointCapable; }
    const std::vector<unsigned>& LsbCounts() const { return m_LsbCount; }
    // The slot whose samples position p codes (its joint-difference slot when used).
    unsigned EffectiveSlot(unsigned p, const std::vector<bool>& jointUsed) const;
    const LLPredictorChoice& SlotPredictor(unsigned slot) const { return m_Pred[slot]; }
    const std::vector<int>& SlotSamples(unsigned slot) const { return m_Slot[slot]; }
    const LLCoding& ChosenCoding(unsigned segment, unsigned position) const;
    // The magnitude sum and maximum over part B of segment s at a partition level, over every
    // position's effective slot (joint-difference slots where jointUsed says), as the
    // one-parameter-set coding sees them: in segment 0 part B starts at the largest order.
    void CommonPartBStatistics(unsigned level, unsigned s, const std::vector<bool>& jointUsed, uint64_t& sum,
                               uint32_t& max) const;
    bool ChosenCommon(unsigned segment) const { return m_Chosen.common[segment]; }
    unsigned CommonPartALength() const { return m_nCommonQA; }

  private:
    // Per-level evaluation or chosen-partition state.
    struct Partition {
        unsigned level = 0;
        unsigned segments = 1;
        std::vector<LLCoding> coding;       // [segment][slot]
        std::vector<uint64_t> bits;         // [segment][slot]
        std::vector<bool> common;           // [segment]
        std::vector<LLCoding> commonCoding; // [segment]
        std::vector<uint64_t> msbBits;      // [segment] the whole set's MSB bits
        std::vector<bool> jointUsed;        // [pair]
        uint64_t lsbBitsPerSegment = 0;
    };

    // Copies the frame of every channel and, in bands 1 and 3, its decimator history (zeros
    // when none is given); clears the LSB parts.
    void SetUpChInputBuffers(const int* const* channels, const int32_t* const* history);
    // Chooses each channel's LSB count and splits its samples into MSB and LSB parts.
    void MsbLsBSplitOfInSamples(unsigned R);
    // The prediction of one slot (x becomes its residual), then its statistics.
    void PreprocessChannel(unsigned slot);
    // Magnitude sums and maxima of every finest segment of a slot's residual.
    void CalculateMetric(unsigned slot);
    void JoinChannels();
    unsigned PartALength(unsigned slot, const Partition& part, unsigned segment) const;
    unsigned CommonQA(const std::vector<bool>& jointUsed) const;
    // Bits of one slot in one segment of a level, its choice and parameters in `out`.
    uint64_t GetSegmBitConsumptionperCh(unsigned level, unsigned segment, unsigned slot, LLCoding& out) const;
    // Bits of one segment of a level with one parameter set for every channel.
    uint64_t GetSingleParamSegmBitConsumption(unsigned level, unsigned segment,
                                              const std::vector<bool>& jointUsed, LLCoding& out) const;
    // Per pair, whether it codes its joint-difference channel (cheaper over the level's
    // segments), then the set's MSB bits per segment with that choice.
    void SelectOptimalJRChScheme(Partition& part) const;
    uint64_t LsbBitsPerSegment(unsigned segLength) const;
    void WriteBandData(LLBitWriter& out, unsigned segment, const Partition& part) const;
    bool HasHistory() const { return m_Setup.band == 1 || m_Setup.band == 3; }
    unsigned NumSlots() const { return m_nNumCh + m_nNumCh / 2; }

    LLChSetInfo m_Set;
    LLEngineSetup m_Setup;
    unsigned m_nNumCh;      // channels of the set
    unsigned m_nParamWidth; // coding-parameter width A: 3, 4 or 5 bits
    unsigned m_nFinest;     // finest segments per band frame
    unsigned m_nLevels;     // partition levels (segments of G, 2G, 4G)
    uint32_t m_nuResidualType = 0;
    unsigned m_nPcmResolution = 24;
    std::vector<unsigned> m_DmixCodes;           // downmix coefficient codes of the frame
    std::vector<std::vector<int>> m_In;          // [channel] frame, MSB parts after the split
    std::vector<std::vector<uint32_t>> m_Lsb;    // [channel] LSB parts
    std::vector<std::vector<int32_t>> m_History; // [channel] decimator history
    std::vector<unsigned> m_LsbCount;            // [channel] 0..12, kept across frames
    std::vector<unsigned> m_ScalState;           // [channel] kept across frames
    std::vector<unsigned> m_ChOrder;             // [position] original channel index
    std::vector<int> m_PairCoef;                 // [pair] -64..63
    std::vector<bool> m_JointCapable;            // [pair]
    std::vector<bool> m_JointUsed;               // [pair] final choice of the frame
    std::vector<std::vector<int>> m_Slot;        // [slot] residual frame
    std::vector<LLPredictorChoice> m_Pred;       // [slot]
    std::vector<uint64_t> m_FinestSum;           // [slot][finest segment] sum of magnitudes of part B
    std::vector<uint32_t> m_FinestMax;           // [slot][finest segment] largest magnitude of part B
    std::vector<double> m_Window;                // analysis window, frameLength values
    Partition m_Level;                           // level under evaluation
    Partition m_Chosen;                          // chosen partition
    Partition m_Kept;                            // a level set aside by KeepPartition
    unsigned m_nSegCount = 1;
    unsigned m_nSegLength = 0;
    unsigned m_nSegSizeWidth = 0; // S
    unsigned m_nCommonQA = 0;     // part-A length with common parameters
};
