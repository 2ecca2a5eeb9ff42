// CDecLossLessEngine: decodes the lossless (XLL) extension of one audio asset.
//
// It parses a frame's common header, every channel-set header and the navigation table, then
// decodes the frame band by band through one CKTLLLChSetDecoder per set (owned), leaving the
// reconstructed MSB samples and the LSB parts in sample stores it owns: 4 bands x 9 channels
// (channel c of band b is m_pnMsbCh[b][c]), each as long as the longest band frame parsed since
// the engine was made or emptied (StoreSamples(), at most 8192; no store and null pointers before
// the first frame). A longer frame grows the stores when its headers are parsed, keeping what
// they hold; Init sets them back to zero.
// Decimator histories (7 values per channel for bands 1 and 3) live from frame to frame and are
// restored when a band fails.
//
// The frame is an array of 32-bit words holding the stream most significant bit first. Reads
// are bounded by the frame size of the common header and, when the caller has given it
// (SetNumFrmLossLessBytes), by the bytes really held; every count from the stream is checked
// against the stores. Each operation answers true or false and prints the decoder's own line on
// failure; nothing throws.
//
// Asset-descriptor questions (one-to-one mapping, representation type, lossy residual) are read
// from m_pAssetHdr when one is attached; without one the asset counts as not mapped one to one,
// of representation type 0 and without a lossy residual. Without an owning asset engine the
// frame's sets are decoded up to 8 channels and no down-mix state is touched.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lossless/internal/LLBitCursor.h"
#include "lossless/LLChSetDecoder.h"

class CKTLAssetHeader;

// The down-mix decisions a frame's choice of decoded sets makes for the owning asset engine.
struct KTLLLDownMixDecision {
    enum Branch {
        kNone,           // no set chosen for a down-mix: every set that fits is decoded
        kEmbeddedData,   // the sets above mixed their channels into the chosen ones: kept
        kEmbeddedCoeffs, // the sets above carry coefficients to fold them in with: decoded
        kNeither,        // the chosen sets are down-mixed by themselves
    };
    Branch nBranch = kNone;
    int nLastSet = -1;             // last chosen set
    int nDecodedAMODE = -1;        // arrangement of the decoded channels (-1: none chosen)
    int nDecodedLFE = 0;           // 2 when an LFE lies in the chosen sets, else 0
    bool bLLESDownMixOn = false;   // the owner folds in the sets above by their coefficients
    bool bInvEmbeddedDmix = false; // the owner undoes down-mixes embedded among decoded sets
    int nESCoeffChSet = -1;        // the set whose ES coefficients the owner uses
    int nInitDmixAMODE = -1;       // the owner's down-mix starts from this arrangement (-1: none)
    bool bInitDmixWithES = false;  // ... with the ES channels folded in first
};

class CDecLossLessEngine {
  public:
    static constexpr unsigned kSyncWord = kLLSyncWord;
    static constexpr unsigned kBands = 4;
    static constexpr unsigned kChannelsPerBand = 9;
    // Channels a frame decodes when no down-mix asks for fewer: the sets that fit in 8.
    static constexpr unsigned kMaxChannelsDecoded = 8;
    // Samples of one band frame a channel store can grow to.
    static constexpr unsigned kMaxStoreSamples = CKTLLLChSetDecoder::kMaxFrameSamples;
    static constexpr unsigned kLFEBit = 0x20; // channel-mask bit of the LFE

    // Channel-set decoders, owned; the capacity never shrinks.
    std::vector<std::unique_ptr<CKTLLLChSetDecoder>> m_pChSetDecoders;
    CKTLAssetHeader* m_pAssetHdr = nullptr; // asset descriptor, not owned (may be null)

    // Common-header fields of the current frame.
    unsigned m_nNumChSets = 0;      // sets in the frame, 1..16
    unsigned m_nVersion = 0;        // version of the common header, 1..16
    unsigned m_nHeaderSize = 0;     // bytes
    unsigned m_nBits4FrameSize = 0; // width of the frame size field, 1..32
    uint64_t m_nFrameSize = 0;      // bytes
    unsigned m_nNumSegments = 0;
    unsigned m_nSegmentSize = 0;  // samples of one band
    unsigned m_nBits4SegSize = 0; // 1..32
    unsigned m_nBandCrcMode = 0;  // 0..3
    bool m_bScalableLSBs = false;
    unsigned m_nBits4ChMask = 0;   // 1..32
    unsigned m_nFixedLSBWidth = 0; // 0 = per channel

    unsigned m_nNumChSetsDecoded = 0; // the first sets of the frame that are decoded
    // Down-mix the owner wants, set by the owner: arrangement 0..8 (-1: none, every set that
    // fits is decoded) and whether the down-mix keeps the LFE a channel of its own.
    int m_nDwnMixAMODE = -1;
    bool m_bDwnMixLFESeparate = false;
    // What the last choice of decoded sets decided for the owner.
    KTLLLDownMixDecision m_DmixDecision;
    unsigned m_nNumChSetsNotDecoded = 0;
    unsigned m_nLastDecodedChSet = 0;
    unsigned m_nNumFreqBands = 0;   // largest band count of any set of the frame
    unsigned m_nTotalBands = 0;     // sum of all sets' band counts
    uint64_t m_nBandDataOffset = 0; // byte of the first band data

    CLLBitCursor m_Cursor;
    const int* m_pnLLFrame = nullptr; // the current frame, set by the owner
    int m_nFrmLossLessBytes = 0;      // bytes held at m_pnLLFrame (0 = not given)

    // Sample stores: per band, 9 channel pointers into one allocation each, StoreSamples()
    // samples behind each pointer.
    int* m_pnMsbCh[kBands][kChannelsPerBand] = {};
    unsigned* m_pnLsbCh[kBands][kChannelsPerBand] = {};

    // Decimator histories of bands 1 and 3, their saved copies, and the band-1 channel masks.
    int m_nDeciHistBand1[kChannelsPerBand][CKTLLLChSetDecoder::kHistoryLen] = {};
    int m_nDeciHistBand3[kChannelsPerBand][CKTLLLChSetDecoder::kHistoryLen] = {};
    int m_nSavedHistBand1[kChannelsPerBand][CKTLLLChSetDecoder::kHistoryLen] = {};
    int m_nSavedHistBand3[kChannelsPerBand][CKTLLLChSetDecoder::kHistoryLen] = {};
    unsigned m_nHistChMask[kChannelsPerBand] = {};
    unsigned m_nSavedHistChMask[kChannelsPerBand] = {};

    int m_nDesiredActiveReplacementChSetIndex[3] = {-1, -1, -1};
    int m_nSelectedSndFldCfg = -1;
    // The owning asset engine's debug mode (2 and 3 decode the sets without undoing their
    // embedded down-mixes); set by the owner.
    unsigned m_nOwnerDebugMode = 0;
    // Source layout of the primary down-mix this frame derived from an embedded stereo set
    // (DeriveEmbeddedStereoPrmDownMixCoeff): AMODE of all the frame's channels (-1: none derived),
    // LFE flag 2 or 0.
    int m_nEmbStereoAMODE = -1;
    int m_nEmbStereoLFE = 0;
    unsigned m_nuSpkrOutChMask = 0;
    bool m_bSpkrOutSelect = true;
    bool m_bDecode96kOnly = false;
    bool m_bCheckICBuffer = false;
    bool m_bFullBandSamples = false;

    CDecLossLessEngine();
    ~CDecLossLessEngine();
    CDecLossLessEngine(const CDecLossLessEngine&) = delete;
    CDecLossLessEngine& operator=(const CDecLossLessEngine&) = delete;

    bool Init(bool);
    int DeInit() { return 0; }
    void Empty();
    void Reset(bool bClearHistory);
    void ResetDeciHistory();
    bool ReallocNumChSetDecoders(unsigned n);
    void ManageNumChSetDecoders();
    bool IsFrameFilled() const { return m_pnLLFrame != nullptr; }
    // Samples behind each channel pointer of the stores: the longest band frame parsed so far.
    unsigned StoreSamples() const { return m_nStoreSamples; }
    void SetNumFrmLossLessBytes(int n) { m_nFrmLossLessBytes = n; }

    // Frame parsing.
    bool UnpackCommonHeader(const int* words, bool);
    bool UnpackNavigationTable(const int* words, unsigned& bytePos);
    bool UnpackLLHeader(const int* words, unsigned& bytePos, bool);
    bool UnpackLLFrame(bool bHeaderOnly);
    bool GetNaviData(unsigned seg, unsigned set, unsigned band, unsigned& byteOffset,
                     unsigned& byteSize) const;
    // The first channel-set header behind the last parsed common header: read as far as its
    // primary flag after its CRC check (rate in Hz, storage width and resolution in bits), or
    // only its size field.
    bool PeekFirstChSetHeader(const int* words, unsigned& sampleRate, unsigned& storageWidth,
                              unsigned& bitResolution);
    bool PeekFirstChSetHeaderSize(const int* words, unsigned& size);
    bool GetNaviData(unsigned seg, const CKTLLLChSetDecoder* set, unsigned band, unsigned& byteOffset,
                     unsigned& byteSize) const;

    // Decoding.
    bool DecodeFrame();
    bool DecodeFrame(const int* words);
    bool DecodeFrame(unsigned band, const int* words, int** msb, unsigned** lsb);
    bool AssembleMsbLsbParts(unsigned firstBand, int);
    bool AssembleMsbLsbParts(int** msb, int, unsigned band);
    bool AssembleMsbLsbParts(int** msb, unsigned** lsb, int, unsigned band);
    void StorePrevDecHistoryFreqBand();
    void RecallPrevDecHistoryFreqBand();
    bool GetDecHistoryFreqBand1(int ch, int*& history);
    bool GetDecHistoryFreqBand3(int ch, int*& history);

    // Per-channel queries (lossless channel index; 0 or false when out of range).
    int GetObjectByChIndex(int ch, int& chInSet) const;
    unsigned GetSampleRate(int ch) const;
    unsigned GetBitsPerSample(int ch) const;
    unsigned GetOrigBitsPerSample(int ch) const;
    unsigned GetNumSamples(int ch, bool bFullBand) const;
    unsigned GetBlockSize(int ch) const;
    unsigned GetSampleRateInterpolator(int ch) const;
    unsigned GetNumFreqBandsByChIndex(int ch) const;
    unsigned GetScalableLSBs(int ch, unsigned band) const;
    bool IsResidualChEncoded(int ch) const;
    // Position values of lossless channel ch's speaker: false when its set is described by a
    // channel mask or holds no positions for it.
    bool GetChSpeakerConfig(int ch, int& a, int& b, int& c) const;
    bool ChHasChMaskEnabled(int ch) const;
    bool GetChMaskForLLCh(int ch, unsigned& mask) const;
    // ES down-mix matrix of a one-to-one frame: row 0, columns 2..8, the channel masks of the
    // first extension set (no C, L, R, Ls, Rs or LFE channel); rows 1..8, column 0, the channel
    // masks of the sets before it; that set fills the scales and coefficients.
    bool GetLLESDownMixCoefArray(unsigned (*m)[9]);
    // Q15 mean of the ES matrix's row scales that lie within 9 dB of the largest (itself at least
    // 3277, -20 dB); false without a matrix or without such a scale.
    bool GetLLAvgESDownMixScaleCoeff(unsigned& scale);

    // Set queries.
    unsigned GetTotalNumChannels(bool bOutput, int nSets) const;
    CKTLLLChSetDecoder* GetChSetDecByIndex(int i) const;
    bool IsChSetDecoded(int i) const { return i >= 0 && unsigned(i) < m_nNumChSetsDecoded; }
    int GetFirstDecodedChSet() const;
    unsigned GetNumDecodedChSet() const;
    unsigned GetNumDecodableChSet() const;
    bool SetLastDecodedChSet(unsigned i);
    unsigned GetLastInverseLLChSet() const;
    unsigned CalTotalLSBFSize() const;
    bool HasResidualEncoded() const;
    int GetLLChIndexFromChSet(const CKTLLLChSetDecoder* set, int ch, bool bAllSets) const;
    bool HaveChSetMemberOfReplacementGroup(unsigned g) const;
    bool SetDesiredActiveReplacementChSetIndex(unsigned g, int i);
    bool GetDesiredActiveReplacementChSetIndex(unsigned g, int& i) const;
    bool HasDesiredActiveReplacementChSet(unsigned g, int& i) const;
    unsigned GetNumChInPrevHierChSet(unsigned set) const;

    // Layout (the parts an asset engine without owner needs).
    bool GetOne2OneMapChs2SpkrsFlag() const;
    unsigned GetRepresentationType() const;
    bool GetLossyResidualFlag() const;
    // The core beneath the asset takes part in the frame: the asset has a lossy residual
    // (GetLossyResidualFlag) and the frame is the first of an embedded down-mix, codes some
    // channel as a residual, decodes more than one set, or its first decoded set is not the
    // one primary set of two channels.
    bool UseLossyDecoder() const;
    bool GetLLChannelIndex(unsigned mask, int& ch, int& set) const;
    // Arrangement (AMODE) of the decoded channels, of the primary sets' only with
    // bPrimaryOnly; lastSet the largest set holding a counted channel.
    int DeriveLLAMODE(int& lastSet, bool bPrimaryOnly) const;
    int DerivePrimaryGrpAMODE(int& lastSet) const;
    // Output channels of the leading decoded primary sets, and the last of them (-1: none).
    unsigned GetNumChInPrimaryChSetGrp(int& lastSet) const;
    // Set i holds one of C L R Ls Rs LFE (a primary set also when the primary group's layout
    // has a front or surround channel).
    bool ChSetHasCorePrmCh(int i) const;
    // Arrangement of the channels of the decoded sets 0..i; false unless set i is decoded and
    // has a channel mask.
    bool DeriveChSetLLAMODE(int i, unsigned& amode) const;
    // The hierarchical set j after set i, or a parallel set after it before the next
    // hierarchical one, carries down-mix coefficients.
    bool ChSetHasEmbeddedESCoeff(int i, int& j) const;
    bool SetMaxChannelsDecoded(unsigned max);
    // Per frame: with a down-mix wanted, the sets its arrangement needs
    // (ManageNumChannelsDecodedByAMODE), else every set that fits in 8 channels.
    bool ManageNumChannelsDecoded();
    // Chooses the decoded sets for a down-mix to arrangement a (0..8) and records the
    // decisions in m_DmixDecision; false when no set can be chosen.
    bool ManageNumChannelsDecodedByAMODE(int a);
    // The same for a wanted channel count n; false when the sets never reach n channels.
    bool ManageNumChannelsDecodedByDecCh(int n);
    void ResetDownMixDecision();
    bool ManageCfgForNotOne2OneCh2Spker();
    void DeriveSpeakerDistance();
    // Speaker feed out[0..n-1] of lossless channel llCh of a set not mapped one to one, from
    // the set's coded channels ch[] through its mapping coefficients.
    void ConvertLLCh2Speaker(int** ch, int llCh, int n, int shift, int* out);

    // Embedded down-mixes and alternate surrounds. Sets are taken in frame order; skipped
    // (inactive replacement) sets are passed over.
    // The first later set (up to the decoded sets with bDecodedOnly) that is not skipped and,
    // after a primary set, not primary either; -1 when none or i is out of range.
    int GetNextChSetIndex(int i, bool bDecodedOnly) const;
    // The set j after set i embeds a down-mix into i's channels: j itself, or, when j is a
    // parallel set that does not, a later set before the next hierarchical one.
    bool ChSetHasEmbeddedESData(int i, int& j) const;
    // The last set of the primary group: the primary sets at the start, skipped ones aside.
    int GetLastPrimaryGrpChSet() const;
    // The first decoded set is the last primary one and a 2-channel L R set whose stereo is a
    // down-mix embedded by the next set, which holds C and LFE when they are present.
    bool HaveEmbeddedStereo() const;
    // Set i is decoded, has a channel mask, and that mask holds an alternate surround pair
    // (mask: the pair's bits).
    bool ChSetHasAltSrrd(int i, unsigned& mask) const;
    // The first decoded primary set with an alternate surround pair; with bEmbedded, also the set
    // embedding the stereo down-mix when HaveEmbeddedStereo().
    bool GetAltSrrdChSet(int& set, bool bEmbedded) const;
    bool GetAltSrrdChMask(unsigned& mask, bool bEmbedded) const;
    bool HaveAltSrrd(bool bEmbedded) const;
    bool GetLFEChannelIndex(int& ch, int& set) const { return GetLLChannelIndex(kLFEBit, ch, set); }
    bool GetLFEChannelIndex(int& ch) const;
    // An LFE channel is decoded and its set is primary.
    bool LLPrimaryGrpHasLFE() const;
    // Every set forgets the previous frame's down-mix coefficients.
    void ResetPrevFrmDownMixCoeffFlag();
    // The set of channel 0 is decoded, the set after it embeds a down-mix for which no previous
    // frame's coefficients are held yet, and the owner's debug mode is neither 2 nor 3.
    bool IsXLLEmbDmixFirstFrame() const;
    // When the decoded stereo set is an embedded stereo down-mix and the set embedding it is
    // parsed too, gives the stereo set the primary down-mix the embedding set carries (a type-1
    // down-mix over the channels of the decoded layout in its order, then the LFE) and records
    // the layout's AMODE and LFE flag for the owner. Always true.
    bool DeriveEmbeddedStereoPrmDownMixCoeff();

    // The frame's readable bytes: its frame size, bounded by the bytes held when given.
    uint64_t ReadableBytes() const;
    // Some set 1..last (skipped ones aside) embeds a down-mix.
    bool SetsEmbedDownMix(unsigned last) const;
    // A core channel beneath residual channel ch plays the down-mix the next set embeds in ch's
    // set with the row's scale; the residual completes it without: the row's inverse scale (this
    // frame's, ramped from the previous frame's) is applied to the n core samples. False when
    // the next set's coefficients do not decode or have no row for ch.
    bool InverseScaleLossy(int* samples, int ch, int n);

  private:
    static constexpr int kMaxChSets = 16;
    int CountAMODE(int upToSet, bool bPrimaryOnly, bool bAltEmbedded, int& lastSet) const;
    bool DecodeUpTo(unsigned i);
    // Records the decisions for taking sets up to i of arrangement r for a request a.
    void ChooseDownMixSets(unsigned i, int r, int a, int lfe);
    bool ApplyDownMixDecision();
    int GetNextDecodableChSet(unsigned i) const;
    // The first set after set j, before the next hierarchical one (skipped sets passed over),
    // whose `flag` is set; -1 when none.
    int FindParallelSetBeforeNextHierarchical(unsigned j, bool CKTLLLChSetDecoder::*flag) const;

    bool m_bInitialised = false;       // Init has run since the engine was made or emptied
    unsigned m_nStoreSamples = 0;      // samples per channel store, 0..kMaxStoreSamples
    std::unique_ptr<int[]> m_MsbStore; // kBands x kChannelsPerBand stores, zero-filled
    std::unique_ptr<unsigned[]> m_LsbStore;
    std::vector<uint64_t> m_NaviOffset;   // per band, segment and set: byte offset of the data
    std::vector<uint32_t> m_NaviSize;     // per band, segment and set: bytes (0 = set lacks band)
    std::vector<uint64_t> m_BandBytes;    // per band
    std::vector<uint64_t> m_BandSegBytes; // per band and segment

    void ResetChannelTables(unsigned band);
    // Grows every channel store to `samples` (no change when it holds that many already): what
    // each store holds moves with it and the new samples are zero, and every channel pointer
    // keeps pointing at the same store, also one that pair decorrelation left on another
    // channel's store.
    void ReserveStores(unsigned samples);

    // Calls f(set, first channel, channels) for every decoded set that has the band, its
    // channels numbered from 0 in set order; false when f fails or the band's channels would
    // exceed the stores.
    template <class F> bool ForEachSetInBand(unsigned band, F f) {
        unsigned k = 0;
        for (unsigned i = 0; i < m_nNumChSetsDecoded && i < m_pChSetDecoders.size(); ++i) {
            CKTLLLChSetDecoder& set = *m_pChSetDecoders[i];
            if (set.m_bSkipped || set.m_nNumFreqBands <= band) continue;
            const unsigned n = set.GetNumChannels(false);
            if (k + n > kChannelsPerBand || !f(set, k, n)) return false;
            k += n;
        }
        return true;
    }
    size_t NaviIndex(unsigned band, unsigned seg, unsigned set) const {
        return (size_t(band) * m_nNumSegments + seg) * m_nNumChSets + set;
    }
};
