// The XXCH extension decoder of a core frame: up to four channel sets of extra channels coded as
// core channels, placed after the frame's primary channels, with an optional embedded (ES)
// down-mix of each set into the channels before it.
//
// CKTLDecXXChEngine reads the XXCH header (sync 0x47004A03, header CRC, speaker-mask width m,
// set count and sizes, core speaker mask), decides which sets fit beside the primary channels
// (eight channels with the LFE at most), reads the set headers into the frame's per-channel
// coding fields, and per subframe reads the sets' channel fields through the frame's own
// subframe readers. After synthesis it either removes an embedded down-mix (ramped from the
// previous frame's coefficients) or, when the listener asked for the core layout, folds the sets
// into their target channels itself (decode-mode bit DECMODE_XXCH_SETS_MANAGED).
//
// The engine belongs to one CFrame and never owns stream words: it reads the words the frame
// hands it (the core frame's or an extension-substream component's) through readers bounded by
// their word count, so a damaged size or index reads zeros and fails the frame's XXCH (status 5)
// instead of leaving the words. Every count and index read from the stream is checked before it
// is used. Nothing throws; messages go to standard output.
#pragma once

#include <cstdint>
#include <vector>

#include "core/FrameBuffer.h"
#include "streamformat/KTLintA.h"

class CFrame;
class CKTLDecXXChEngine;

class CKTLDecXXChChSet {
  public:
    static constexpr int kUnity = 32768;    // Q15 gain 1.0
    static constexpr int kInvUnity = 65536; // Q16 gain 1.0

    CKTLDecXXChChSet() = default;
    void Link(CKTLDecXXChEngine* engine, CFrame* frame) {
        m_pEngine = engine;
        m_pFrame = frame;
    }

    // Reads the set header at the reader's position: its size and channel count (and the CRC
    // when the engine's CRC flag is set) with sizeOnly, everything with the channels first ..
    // first + n - 1 otherwise. crcStart is the set's byte offset in the reader's words. 0 or 5.
    int UnpackXXChChSetHeader(int subframe, int first, unsigned int crcStart, bool sizeOnly);
    // The set's channels of one subframe through the frame's subframe readers: the soft-error
    // count or 5.
    int UnpackXXChSubFrame(int subframe, unsigned int first);
    // Converts the coefficient codes to Q15 gains (once per header); false without down-mix
    // data, for an ES scale code below 11 (but above 1), or a level index above 61.
    bool LookUpXXChESDownMixCoefArray();
    bool GetXXChESPrimaryScale(unsigned int& scale) const;
    // Row entries 2 + c of matrix rows 1.. for the target bits of targetMask; false without
    // converted coefficients.
    bool GetXXChESDownMixCoeffArray(unsigned int (*matrix)[9], unsigned int targetMask) const;
    // Mixes the set's channels (frame channels first ..) into their targets, or takes the
    // embedded mix out of them, over n samples with the ramps from the previous frame.
    bool ESDownMixing(int first, int samples);
    bool InvESDownMixing(int first, int samples);
    // ES primary scale (Q15) ramp on count samples; the inverse (Q16) ramp from previous to
    // current. shift is the ramp's k (ceil(log2 count)).
    bool ES_ScalePrmCh(int* samples, int count) const;
    static void ES_InvScalePrmCh(int* samples, int count, int current, int previous, int shift);
    void StorePrevFrameDownMixCoef();
    // Capacity of n x m coefficient entries (n, m of the current header); keep preserves values.
    void ReallocDownMixCoeffCodes(bool keep);
    void ReallocDownMixCoeffCodes(unsigned int capacity, bool keep);
    // Index channel x m + bit; false when channel >= n or bit >= m (previous m for the
    // previous-frame arrays).
    bool GetDownMixCoeffCodeIndex(unsigned int ch, unsigned int bit, unsigned int& index) const;
    bool GetDownMixCoeffIndex(unsigned int ch, unsigned int bit, unsigned int& index) const;
    bool GetPrevDownMixCoeffIndex(unsigned int ch, unsigned int bit, unsigned int& index) const;
    bool SetDownMixCoeffCode(unsigned int index, unsigned int code);
    bool SetDownMixCoeff(unsigned int index, int32_t coeff);
    // Points the set's reader at words (count valid) at word `word`, bit 0.
    void SetDecBuffer(uint32_t* words, int count, int64_t word);
    // Clears the converted and previous-stored flags: the next frame starts without ramps.
    void Reset();

    // The ramped gain of sample i of n: g0 + ((i (g1 - g0) + 2^(k-1)) >> k), k = ceil(log2 n).
    static int64_t RampGain(int64_t g0, int64_t g1, int i, int shift);
    static int RampShift(int samples);
    // Q15 coefficient of level index e (2 .. 61) with the Q16 inverse of the ES primary scale.
    static int32_t CoefOfLevel(unsigned int e, uint32_t inverse);

    CFrameBuffer m_Reader;
    CKTLintA m_DmixTargetMask; // per channel, m bits
    unsigned int m_nCoefCapacity = 0;
    std::vector<uint32_t> m_DmixCoefCode; // 7-bit codes: 0x40 sign (set: positive), level e
    std::vector<int32_t> m_DmixCoef;      // Q15, signed
    unsigned int m_nHeaderBytes = 0;      // set header size in bytes
    unsigned int m_nNumCh = 0;            // n: 1 .. 8
    uint32_t m_nChMask = 0;               // speaker bits of the set's channels (bits 6 .. m-1)
    bool m_bDmixPresent = false;
    bool m_bDmixEmbedded = false;
    bool m_bCoefConverted = false;
    bool m_bPrevFrameStored = false;
    unsigned int m_nESScaleCode = 0;  // 6 bits: 0, 1 none; 11 .. 61 table entry 4s - 4
    int32_t m_nESPrimaryScale = 0;    // Q15
    int32_t m_nESInvPrimaryScale = 0; // Q16
    CKTLintA m_PrevDmixTargetMask;
    std::vector<int32_t> m_PrevDmixCoef;
    int32_t m_nPrevESPrimaryScale = 0;
    int32_t m_nPrevESInvPrimaryScale = 0;
    bool m_bSkip = false;

  private:
    CKTLDecXXChEngine* m_pEngine = nullptr;
    CFrame* m_pFrame = nullptr;
    int ReadCodingHeader(int first);
    // Adds (sign 1) or takes away (sign -1) every channel's ramped product in its targets.
    void MixIntoTargets(int first, int samples, int sign);
};

class CKTLDecXXChEngine {
  public:
    static constexpr uint32_t kSync = 0x47004A03u;
    static constexpr int kMaxChSets = 4;
    static constexpr int kMaxChannels = 8; // primary + XXCH channels + LFE

    explicit CKTLDecXXChEngine(CFrame* frame);
    void SetCoreDec(CFrame* frame);

    // Reads the header at `first` (a word of `words`, count valid words): 0 or 5. With
    // verifyOnly it stops after the header (the sync search's check).
    int UnpackXXChHeader(uint32_t* words, int count, uint32_t* first, int subframe, bool verifyOnly);
    int UnpackXXChSubFrame(int subframe);
    unsigned int GetFSIZE() const;
    unsigned int GetNumXXCh() const;
    unsigned int GetNumXXCh(unsigned int k) const;
    bool GetChSetOffset(unsigned int set, unsigned int& bytes) const;
    void ManageNumChSetDecode(bool firstPass);
    // After synthesis, once per subframe: undoes the embedded down-mix or folds the sets in.
    void ControlDownMix();
    void InvESEmbeddedDownMixing();
    void ESDownMixing();
    void ScalePrimary(int samples, int channels, int set);
    void InverseScalePrimary(unsigned int set, int channels, int samples);
    void ScaleESDownMix(int samples, int lastSet, int set);
    bool GetChByChMask(unsigned int mask, unsigned int& index, unsigned int& set,
                       unsigned int& position) const;
    // Labels the frame's output buffers firstBuffer, ... with the decoded sets' speaker bits;
    // channels folded away by the decoder's own down-mix get 0.
    void SetChMaskForDecodedAudioBuffer(unsigned int firstBuffer);
    int GetStartChSetWithDwnMixCoefNoES() const;
    bool GetEmbeddedSixChDmixCoeffFlag() const;
    bool GetEmbeddedSixChDmixFlag() const;
    bool GetESPrimaryScale(unsigned int& scale) const;
    bool GetESDownMixCoefArray(unsigned int (*matrix)[9]) const;
    void Reset();
    void ResetPrevFrameDownMixCoeffFlag();
    // The first frame channel of set k: primary channels plus the decoded sets before k.
    int FirstChannelOfSet(int k) const;
    int NumChSets() const { return m_nNumChSets; }
    unsigned int NumSpkrBits() const { return m_nNumSpkrBits; }
    unsigned int PrevNumSpkrBits() const { return m_nPrevNumSpkrBits; }
    bool CrcPresent() const { return m_bChSetCrcPresent; }
    uint32_t CoreSpkrMask() const { return m_nCoreSpkrMask; }

    CKTLDecXXChChSet m_ChSet[kMaxChSets];
    CFrameBuffer m_Reader;
    unsigned int m_nHeaderBytes = 0;
    bool m_bChSetCrcPresent = false;
    unsigned int m_nNumSpkrBits = 0; // m: 1 .. 32
    unsigned int m_nPrevNumSpkrBits = 0;
    int m_nNumChSets = 0; // 1 .. 4 after a header
    unsigned int m_nChSetBytes[kMaxChSets] = {};
    uint32_t m_nCoreSpkrMask = 0;
    uint32_t* m_pnFirstWord = nullptr;
    int m_nNumChSetsDecoded = 0;
    int m_nLastDecodedChSet = -1;
    bool m_bInvDmix = false;
    int m_nFirstXXChCh = 0; // the primary channel count

  private:
    CFrame* m_pFrame;
    uint32_t* m_pnWords = nullptr; // the words read (not owned)
    int m_nNumWords = 0;
    int64_t m_nFirstWordIndex = 0; // the sync's word index in them
    // N of the mixing steps: the subframe's PCM samples (doubled for 64-band output).
    int MixSamples() const;
    // True when the frame has no down-mix request the sets' channels should serve.
    bool SetsReady(int k) const;
};
