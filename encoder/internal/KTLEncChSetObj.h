// One channel set of the encode input.
//
// Created by the configuration-file reader from a BEGIN CHSETOBJ line and filled by the lines
// that follow (name, channels, BITWIDTH, SAMPLERATE, DOWNMIX_MATRIX, EMBEDDED_STEREO); owned by
// the configuration's list of channel sets. The channel-set check (ChSetCheck.cpp) completes
// it: channel count, mask, mode bits, layout code, truncation and band factor. It owns its
// channels (sample bins), the band, state and snapshot bins of the two-band split, the
// interpolator chains and the embedded-downmix coefficient arrays; the matrix and the downmix
// target are links. Every failure goes through Config_type::kERROR (the message, then the
// encode ends with the exception "PROGRAM TERMINATED"). The calls that read the encode's block
// geometry or its primary down-mix record are handed the encode driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lossless/Decimate.h"
#include "lossless/SampleBin.h"

class Config_type;
class CKTLEncTimeDProc;
class CMatrix;
class CInterpolate;

// Mode bits of a channel set (m_nMode).
enum : unsigned int {
    KTLCHSETOBJ_MODE_PRIMARY = 1,
    KTLCHSETOBJ_MODE_DWNMIX_ENABLED = 2,
    KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED = 4,
    KTLCHSETOBJ_MODE_HIERARCHICAL = 8,
    KTLCHSETOBJ_MODE_CHMASK_ENABLED = 16,
    KTLCHSETOBJ_MODE_ACTIVE_REPLACE_SET = 32,
    KTLCHSETOBJ_MODE_EMBED_STEREO_SET = 64,
    KTLCHSETOBJ_MODE_CHMASK_UNDEFINED = 128,
};

// Channels one set may carry: the set header's channel-count field holds 4 bits (count - 1).
constexpr int KTL_MAX_CH_PER_CHSET = 16;

class CKTLEncChSetObj {
  public:
    CKTLEncChSetObj(Config_type& config, std::string name);
    ~CKTLEncChSetObj();
    CKTLEncChSetObj(const CKTLEncChSetObj&) = delete;
    CKTLEncChSetObj& operator=(const CKTLEncChSetObj&) = delete;

    // Appends a channel with its label and speaker identifier; the set owns it.
    CSampleBin<int>* AddChannel(const std::string& label, const std::string& speaker);

    // ---- mode bits ----
    void SetMode(unsigned int bit, bool on);
    bool GetMode(unsigned int bit) const;
    bool GetPrimaryChSetFlag() const { return GetMode(KTLCHSETOBJ_MODE_PRIMARY); }
    bool GetDownMixFlag() const { return GetMode(KTLCHSETOBJ_MODE_DWNMIX_ENABLED); }
    bool GetDownMixEmbeddedFlag() const { return GetMode(KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED); }
    bool GetHierChSetFlag() const { return GetMode(KTLCHSETOBJ_MODE_HIERARCHICAL); }
    bool GetChMaskEnabledFlag() const { return GetMode(KTLCHSETOBJ_MODE_CHMASK_ENABLED); }
    bool GetActiveReplaceFlag() const { return GetMode(KTLCHSETOBJ_MODE_ACTIVE_REPLACE_SET); }
    void SetPrimaryChSetFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_PRIMARY, on); }
    void SetDownMixFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_DWNMIX_ENABLED, on); }
    void SetDownMixEmbeddedFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED, on); }
    void SetHierChSetFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_HIERARCHICAL, on); }
    void SetChMaskEnabledFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_CHMASK_ENABLED, on); }
    void SetActiveReplacementFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_ACTIVE_REPLACE_SET, on); }

    // ---- channel-mask queries (false or 0 unless mode 16 is set) ----
    bool ChSetHasCorePrmCh() const;
    bool GetChMaskForCh(int n, unsigned& mask) const;
    bool GetHighChMask(unsigned& mask) const;
    bool GetChSetChIndexByChMask(unsigned mask, unsigned& index) const;
    bool PrmChSetHasCoreAltSrrdPrmCh(bool anySet) const;
    bool PrmChSetHasCoreAltSrrdCsPrmCh(bool anySet) const;

    // ---- per-frame input services ----
    void SetFrmSizeInObj(int n);
    void SetProcess(const CKTLEncTimeDProc& driver, unsigned encodeRate);
    void ChangeDelay(const CKTLEncTimeDProc& driver, float setDelay, float loadDelay);
    void ChangeBufferSize(float seconds);
    CBuffer<int>* GetDataIn(const CKTLEncTimeDProc& driver, unsigned index);
    CBuffer<int>* GetDataIn(const CKTLEncTimeDProc& driver, const std::string& tag);
    bool FrameAdvance(const CKTLEncTimeDProc& driver);
    void MaintainHistory();
    void Truncate();
    void ProcessFadeIn(const CKTLEncTimeDProc& driver);
    void CreateFadeInOutput(const CKTLEncTimeDProc& driver);
    void CreateFadeInOutputSingleFrame(const CKTLEncTimeDProc& driver);
    // The declared width (1..32): the fade-in's clip width and what the dump shows.
    int GetOrigBitsPerSample() const { return m_nBitWidth; }
    // The width that is coded: the declared width, at most 24 (wider input is rounded).
    int GetCodedBitsPerSample() const { return m_nBitWidth - m_nTruncateBits; }

    // ---- resampling (ChSetResample.cpp) ----
    void SetDecimationRate(const CKTLEncTimeDProc& driver, unsigned factor);
    void Decimate(const CKTLEncTimeDProc& driver);
    void SetInterpolationRate(unsigned factor);
    void Interpolate();

    // ---- validation (ChSetCheck.cpp) ----
    void CheckChSetObjs(unsigned prevChannels);
    void CheckMatrix(CKTLEncTimeDProc& driver, CKTLEncChSetObj* target);
    void CheckMatrixPrimaryChSet(CKTLEncTimeDProc& driver);

    // ---- embedded downmix (ChSetDownMix.cpp) ----
    int DeriveNumDwnMixCodeCoeffs() const;
    int GetDwnMixCodeCoeffByIndex(int n) const;
    bool CreateLLDownMixCoefArray();
    bool CreateLossyDownMixCoefArray();
    int GetScaleCoeffByChIndex(unsigned r) const;
    int GetInvDwnMixCoeffByChIndex(unsigned r) const;
    bool ScaleEmbedDownMixCoeffs(CKTLEncChSetObj* upper);
    // Integer mix of this set's channels src[0..N-1] into the channels dst[0..rows-1] of the
    // sets before it, whose input widths are dstBits; frame `frame` of len samples.
    bool LLESDownMixing(int** src, int** dst, const int* dstBits, int rows, int len, int frame);
    // The same on float channels with the coefficients as built (before nested rescaling),
    // samples truncated to integers, no width shift; a null dst row is left alone.
    bool LLESDownMixing(float** src, float** dst, int rows, int len, int frame);
    bool LLESDownMixFreqBandHistory(const CKTLEncTimeDProc& driver, int** hist, const int* dstBits, int frame,
                                    int rows, int n);
    // The core's ES mix of src into dst with the lossy coefficients; sums beyond 32 bits are
    // stored at the limit and counted per row; ok is cleared once a row saturates too long.
    bool LossyESDownMixing(const CKTLEncTimeDProc& driver, float** src, float** dst, int rows, int len,
                           int frame, bool& ok);
    void LLES_ScalePrmCh(int* x, int len, int gain, int prevGain, int q, int bits, int frame);
    bool LLES_InvScalePrmCh(int** ch, int count, int len, int q, int bits, int frame);
    bool LLES_ScalePrmCh(const CKTLEncTimeDProc& driver, float* x, int len, int gain, int prevGain, int bits,
                         int frame, unsigned& satCount);
    // Scales rows 0..count-1 (from `skip` on) by their row scales, counting runs of limited
    // samples per row; a null row is left alone, its count too.
    bool LLES_ScalePrmCh(const CKTLEncTimeDProc& driver, float** ch, int count, int skip, int len, int bits,
                         int frame);
    // The lossy coefficient arrays, then the array form above on them (the core's ES down-mix).
    bool LossyES_ScalePrmCh(const CKTLEncTimeDProc& driver, float** ch, int count, int skip, int len,
                            int bits, int frame);
    // The row scale s_r of this frame and of the frame before (this frame's when there is none).
    void GetRowScales(unsigned r, int& cur, int& prev) const;
    // What a decoder that keeps only the channels this set mixes into plays of them: rows[i]
    // (len samples, i < count) scaled by a Q23 factor moving from prevScale[i] to scale[i] over
    // the frame, limited to bits[i] bits. Runs of clipped samples are counted per row across
    // frames (m_nSatCount); false when a run passes 2 samples (band rates up to 48 kHz) or 5.
    bool LLESCountPlayedSaturation(const CKTLEncTimeDProc& driver, const int* const* rows, int count, int len,
                                   const int* scale, const int* prevScale, const int* bits);
    bool GetLLAvgESDownMixScaleCoeff(int rows, unsigned& index);
    bool StorePrevFrameDownMixCoefData();
    void UpdateWithDynDownMixMatrix(unsigned slot);
    void UpdateDynMatrixPrimaryChSet(CKTLEncTimeDProc& driver);
    bool DerivePrmChDwnMixFromEmbedStereo(CKTLEncTimeDProc& driver, CKTLEncChSetObj* stereo);

    // ---- diagnostics ----
    void DumpInfo();
    void InitDwnMixCodeCoeff(int*, int);

    Config_type& m_Config;              // the owning configuration (not owned)
    std::string m_sObjName;             // the word after CHSETOBJ
    unsigned int m_nNumCh = 0;          // channel count (set by the check)
    int m_nFrmSize = 0;                 // core frame length at the set's rate
    int m_nReplaceChSetGrp = 0;         // replacement channel-set group
    uint32_t m_nChMask1 = 0;            // speaker mask, channel-mask bit order
    uint32_t m_nChMask2 = 0;            // matrix positions: 8 sum, 16 diff, 32 Lt, 64 Rt
    uint32_t m_nChMaskUndefined = 0;    // 1 when a channel is KTL_CHCFG_UNDEFINED
    int m_nBitsChMask = 0;              // 1 + index of the highest mask bit
    unsigned int m_nMode = 0;           // KTLCHSETOBJ_MODE_ bits
    int m_nLLDownMixType = 0;           // lossless downmix type 0-6 of a primary set
    std::vector<int> m_DwnMixCoeff;     // R x (N + 1): [s_r, c_r1..c_rN], Q15
    std::vector<int> m_InvDwnMixCoeff;  // R: signed inverse of s_r, Q16
    std::vector<int> m_OrigDwnMixCoeff; // m_DwnMixCoeff as built, before rescaling
    std::vector<int> m_PrevDwnMixCoeff, m_PrevInvDwnMixCoeff, m_PrevOrigDwnMixCoeff;
    bool m_bPrevDwnMixCoeff = false;          // previous-frame arrays hold data
    int m_nNumDwnMixRows = 0;                 // R, outputs of the downmix matrix
    std::vector<uint32_t> m_nSatCount;        // per target row: consecutive saturated samples
    std::vector<CSampleBin<int>*> m_Channels; // owned; CHANNEL-line order, mask order after the check
    // Per band, one bin per channel. The two-band split fills bands 0 and 1; bands 2 and 3
    // (sets above 192 kHz) are filled by whoever makes the four-band split, as is the band-3
    // history below. The set owns the bins of bands 2 and 3.
    std::vector<CSampleBin<int>*> m_vBandBins[4];
    std::vector<CSampleBin<int>*> m_vBandHistory;     // channel x F + frame: 7-sample snapshots
    std::vector<CSampleBin<int>*> m_vBand3History;    // the same for band 3 (four-band sets)
    std::vector<CSampleBin<int>*> m_vDecimatorState;  // per channel: 7 samples of lattice state
    std::vector<CSampleBin<int>*> m_vHistorySnapshot; // per channel: snapshot of this frame
    std::vector<CSampleBin<int>*> m_vHistoryDelay;    // per channel: snapshot held one more frame
    std::vector<CInterpolate*> m_vInterpolators;      // per channel: interpolator chain head
    std::string m_sMatrixTag;                         // DOWNMIX_MATRIX name
    CMatrix* m_pMatrix = nullptr;                     // linked by the cross-check; not owned
    CKTLEncChSetObj* m_pDwnMixTarget = nullptr;       // set this set mixes into; not owned
    int32_t m_nAMODE = -1;                            // core channel arrangement code, -1 none
    bool m_bLFE = false;                              // the set has LFE1
    bool m_bExtSurround = false;                      // the set carries ES channels
    CDecimate<int> m_Decimate;                        // two-band split coefficients and work bins
    uint32_t m_nDecimationFactor = 1;                 // 1 up to 96 kHz, else 2 (or 4, refused later)
    int32_t m_nBitWidth = 0;                          // BITWIDTH, bits per sample 1..32
    int m_nTruncateBits = 0;                          // LSBs dropped from every sample (width above 24)
    int32_t m_nFsChSet = 0;                           // SAMPLERATE, Hz
    int m_nSampleDelay = 0;                           // samples aligning this set with the others
    int m_nProcessFactor = 1;                         // 1 none, n interpolation by n, -2 decimation by 2
    float m_nProcessDelay = 0.0f;                     // delay of the set's own resampling, seconds

  private:
    void ResizeChannels(int history, int loadDelay, uint32_t frame);
    void RampFrame(const CKTLEncTimeDProc& driver, int start, int length, unsigned endGain,
                   unsigned startGain);
    // The configuration's Q15 fade-in gain of a step, for frames of frameLength samples.
    unsigned FadeInGain(int frameLength, int step) const;
    int SnapshotOffset(const CKTLEncTimeDProc& driver) const;
    // L: samples of one frame in each band of the set (half the set's frame).
    int BandFrameLength(const CKTLEncTimeDProc& driver) const;
    bool CreateDownMixCoefArray(bool lossless);
};

// Ramps count samples from samples + offset from startGain to endGain (Q15) and clips them to
// `bits` bits. Always 1.
int KTLEnc_CreateFadeInOutput(int* samples, unsigned bits, unsigned endGain, unsigned startGain, int count,
                              int offset);
