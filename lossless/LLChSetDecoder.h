// CKTLLLChSetDecoder: one channel set of a lossless (XLL) frame.
//
// It reads the set's header (channels, widths, rate, layout, down-mix codes, sound-field
// configurations and the per-band prediction and LSB fields), its segments (entropy-coded
// residuals, decimator histories, LSB parts, with their CRC checks) and rebuilds the set's
// samples (inverse fixed and adaptive prediction, pairwise decorrelation, MSB/LSB assembly).
// The engine CDecLossLessEngine owns one decoder per set, gives it the frame's bit cursor and
// frame-wide values, and owns the sample buffers the set writes into.
//
// Every operation answers true or false; nothing throws. Every count read from the stream is
// checked against the arrays and buffers here (at most 8 channels per set, 8192 samples per
// channel and frame, 128 reflection indexes per band), so a damaged frame fails, never overruns.
#pragma once

#include <cstdint>
#include <vector>

#include "streamformat/KTLintA.h"
#include "streamformat/LLCodeTables.h"
#include "streamformat/SndFieldCfg.h"

class CDecLossLessEngine;

class CKTLLLChSetDecoder {
  public:
    static constexpr unsigned kMaxBands = 4;
    static constexpr unsigned kMaxChannels = 8;               // channels per set the arrays hold
    static constexpr unsigned kMaxRefCoeffs = 128;            // reflection indexes per band
    static constexpr unsigned kMaxFrameSamples = 8192;        // samples per channel and band frame
    static constexpr unsigned kHistoryLen = kLLHistoryValues; // decimator history per channel

    // Q16 reflection coefficients, indexed by |index| 0..127: the format's shared table.
    static constexpr const int32_t (&m_pnTanhTbl)[128] = kLARQTbl;

    CDecLossLessEngine* m_pEngine = nullptr; // owner, not owned

    // Set-wide header fields.
    unsigned m_nHeaderSize = 0;       // bytes of the set's header, CRC included
    unsigned m_nNumChannels = 0;      // coded channels, 1..8
    unsigned m_nResidualEncMask = 0;  // bit c clear: channel c is a residual over the core
    unsigned m_nBitResolution = 0;    // first width field + 1 (PCM resolution)
    unsigned m_nStorageWidth = 0;     // second width field + 1
    unsigned m_nSampleRate = 0;       // Hz
    unsigned m_nInterpolation = 1;    // 1, 2, 4 or 8
    unsigned m_nReplacementGroup = 0; // 0..3
    bool m_bActiveReplacement = false;
    bool m_bSkipped = false; // inactive replacement set: parsed, not decoded
    bool m_bPrimary = false;
    bool m_bDmixCoeffsEmbedded = false; // the set carries down-mix coefficients
    bool m_bDmixEmbedded = false;       // its down-mix is embedded in the coded channels
    unsigned m_nDmixType = 0;           // primary sets, 3 bits
    bool m_bHierarchical = false;
    bool m_bChMaskEnabled = false;
    unsigned m_nChMask = 0;
    std::vector<KTLSpkrEntry> m_SpkrPositions; // per channel when there is no channel mask
    unsigned m_nNumFreqBands = 1;              // 1, 2 or 4
    unsigned m_nCodingParmWidth = 3;           // 3..5 bits
    unsigned m_nSamplesPerSegment = 0;
    unsigned m_nSamplesPerFrame = 0; // per band

    // Per-band fields.
    bool m_bDecorrelation[kMaxBands] = {};
    uint8_t m_nChOrder[kMaxBands][kMaxChannels] = {};
    int32_t m_nPairCoeff[kMaxBands][kMaxChannels / 2] = {};
    uint8_t m_nAdaptOrder[kMaxBands][kMaxChannels] = {};
    unsigned m_nMaxAdaptOrder[kMaxBands] = {};
    uint8_t m_nFixedOrder[kMaxBands][kMaxChannels] = {};
    int32_t m_nRefCoeffIdx[kMaxBands][kMaxRefCoeffs] = {};
    unsigned m_nLSBFSize[kMaxBands] = {}; // bytes of each segment's LSB part, 0 = none
    uint8_t m_nScalableLSBs[kMaxBands][kMaxChannels] = {};
    uint8_t m_nBitWidthAdjust[kMaxBands][kMaxChannels] = {};
    bool m_bBandDmixEmbedded[kMaxBands] = {}; // stored, not used

    // Segment coding parameters, one set or one per channel.
    bool m_bCommonParms = true;
    bool m_bRice[kMaxChannels] = {};
    unsigned m_nIsolatedWidth[kMaxChannels] = {};
    unsigned m_nWarmUp[kMaxChannels] = {};
    unsigned m_nFirstParm[kMaxChannels] = {};
    unsigned m_nSecondParm[kMaxChannels] = {};
    unsigned m_nSegSampleOffset = 0;
    CKTLintA m_SegmentSizes; // data sizes of the segments read since the header

    // Embedded down-mix (codes and Q15 coefficients).
    unsigned m_nDmixRows = 0;
    std::vector<uint32_t> m_DmixCodes;
    std::vector<int32_t> m_DmixCoeffs;    // Q15, rows x (channels + 1) or rows x channels
    std::vector<int32_t> m_InvDmixScales; // Q16, one per row
    bool m_bDmixLookedUp = false;
    bool m_bPrevDmix = false; // previous frame's values are held
    std::vector<int32_t> m_PrevDmixCoeffs;
    std::vector<int32_t> m_PrevInvDmixScales;

    // Sound-field configurations (sets not mapped one to one).
    std::vector<CKTLSndFieldCfg> m_SndFieldCfgs;
    unsigned m_nSndFieldCoeffWidth = 0; // 6..20 bits
    unsigned m_nSelectedSndFieldCfg = 0;
    bool m_bSndFieldCoeffsReady = false;
    std::vector<int32_t> m_SndFieldCoeffs; // signed, speakers x channels

    bool m_bInitialised = false;

    CKTLLLChSetDecoder() = default;

    bool InitializeDecoder(int wordWidth);
    bool InitDecoderParms(int wordWidth);
    void Reset();

    // Header and segments.
    bool UnpackObjHeader(const int* words, unsigned& bytePos, unsigned setIndex, bool bPrimaryOnly,
                         bool bSizeOnly);
    unsigned CalulateFrameSize(unsigned set0Rate);
    bool UnpackSegment(unsigned seg, unsigned band, const int* words, int** msb, unsigned** lsb,
                       int** history, bool bCrcOnly);
    bool GetNaviData(unsigned seg, unsigned band, unsigned& offset, unsigned& size) const;
    unsigned GetLSBFSize(unsigned band) const { return band < kMaxBands ? m_nLSBFSize[band] : 0; }

    // Reconstruction.
    bool DecodeFrame(unsigned band, int** msb, unsigned** lsb);
    bool InverseFixedPrediction(int** ch, unsigned band);
    bool InverseAdaptivePrediction(int** ch, unsigned band);
    static bool RCInd2Coeffs(int order, const int* indexes, int* coeffs);
    bool InverseJChDecorrelation(int** ch, const int* coeffs, const unsigned char* order,
                                 unsigned char shift);
    bool AssembleMsbLsbParts(int** msb, unsigned** lsb, unsigned channels, unsigned fixedWidth,
                             unsigned band);
    // The channel's shift when its MSB and LSB parts are joined.
    static unsigned LsbShift(unsigned fixedWidth, unsigned adjust, unsigned lsbs);

    // Embedded down-mix coefficients.
    unsigned DeriveNumDwnMixCodeCoeffs();
    bool VerifyPrevDwnMixCodeCoeffs() const;
    // A 9-bit code (bit 8 = positive) to its Q15 coefficient; false for an index above 242.
    static bool DecodeDmixCode(unsigned code, int32_t& coeff);
    bool LookUpLLPCMDownMixCoefArray();
    bool LookUpLLESDownMixCoefArray();
    // ES down-mix matrix of an extension set: row i + 1, columns 1 .. channels + 1 of m take row
    // i's scale and coefficients. False for a primary set, a failed look-up or a matrix that does
    // not fit nine columns.
    bool GetLLESDownMixCoefArray(unsigned (*m)[9]);
    void StorePrevFrameDownMixCoefData();
    int32_t GetDwnMixCoeffByIndex(unsigned i) const;
    int32_t GetInvDwnMixCoeffByChIndex(unsigned i) const;
    int32_t GetScaleCoeffByChIndex(unsigned row) const;
    // The previous frame's coefficient i and row inverse scale i; 0 when not held.
    int32_t GetPrevFrmDwnMixCoeffByIndex(unsigned i) const;
    int32_t GetPrevInvDwnMixCoeffByChIndex(unsigned i) const;
    // Row's scale (Q15) after a look-up; false for a primary set, no look-up or a row out of range.
    bool GetLLES_ScalePrmCh(unsigned row, int32_t& scale) const;
    // Primary sets only: keeps the current values as the previous frame's and takes count / 2
    // values of v[0], then of v[1], as a looked-up down-mix of type 1 (count at most 12).
    bool SetPrmDownMixCoeff(const int32_t (*v)[6], unsigned count);
    // On the set embedding a primary stereo set: the stereo as a down-mix of C, L, R, Ls, Rs and
    // LFE (columns in that order): L of row 0 and R of row 1 take the row scales, the C, Ls, Rs
    // and LFE columns the coefficients of this set's channels of those bits, other channels the
    // C, Ls, Rs columns left free, in that order. amode: the layout the rows fold.
    // False unless the engine has embedded stereo, 2 rows and at most 4 channels, or for a code
    // out of range or a channel without a free column.
    bool DeriveEmbeddedStereoPrmDownMix(int32_t (*v)[6], unsigned& amode) const;
    static int32_t InterpolatedGain(int n, int i, int32_t cur, int32_t prev);
    static void LLES_ScalePrmCh(int* x, int n, int32_t cur, int32_t prev, bool bNoLimit);
    static void LLES_InvScalePrmCh(int* x, int n, int32_t cur, int32_t prev);
    bool InvLLESDownMixing(int** x, int rows, int n);
    // Adds this set's channels (x[base + j], base its first lossless channel) into the first
    // `rows` channels with the coefficients ramped from the previous frame's; sums saturate
    // to 32 bits. False before a look-up or for rows beyond the set's.
    bool LLESDownMixing(int** x, int rows, int n);
    // Scales the first `rows` channels by the row scales (LLES_ScalePrmCh of one channel); with
    // bOnlyWithPrev nothing happens until a previous frame is held.
    bool LLES_ScalePrmCh(int** x, int rows, int n, bool bOnlyWithPrev, bool bNoLimit);
    // Rescales this set's looked-up coefficients through the next set's row scales (the next
    // set mixes into this set's channels too); false unless both are looked up.
    bool ScaleEmbedDownMixCoeffs(const CKTLLLChSetDecoder& next);

    // Layout and sound field.
    bool UnpackSndFieldCfgs(unsigned channelMaskBits);
    bool SelectSoundFieldCfg(bool& bDownMix, int dmixAMODE, unsigned& amode, int& lfe);
    bool InitSndFieldCoeff();
    unsigned GetNumChannels(bool bOutput) const;
    bool GetChMaskEnabledFlag() const;
    unsigned GetChannelMask() const;
    bool GetChMaskForCh(int ch, unsigned& mask) const;
    // False when a channel mask is in use; else the three position values of channel i (mapped
    // one to one) or of speaker i of the selected configuration; false when i is out of range
    // or no positions are held.
    bool GetChSpeakerConfig(int i, int& a, int& b, int& c) const;
    bool HasResidualEncCh() const;

    unsigned GetNumSegmentsInFrame() const;
    unsigned GetNumBits4SegSize() const;
    unsigned GetNumBits4ChMask() const;
    bool GetScalableLSBsFlag() const;

  private:
    bool One2One() const;
    unsigned ExpectedDmixRows() const;
    unsigned ExpectedDmixCodes(unsigned rows) const;
    unsigned RepresentationType() const;
    bool UnpackBandHeader(unsigned band, unsigned lsbSizeBits);
    bool CheckSegmentCrcs(unsigned band, unsigned offset, unsigned size, unsigned lsbStart, bool hasLsb);
    bool ReadCodingParms(unsigned seg, unsigned band);
    bool ReadResiduals(unsigned band, unsigned nBits, int** msb);
    bool ReadHistories(int** history);
    bool ReadLsbParts(unsigned band, unsigned** lsb);
};
