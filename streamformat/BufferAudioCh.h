// One decoded audio channel: its samples (grown in blocks of 4,096), its description (channel
// mask, speaker configuration or mix channel index), the flags that matter for stereo output,
// the output dither state, and the bookkeeping that trims the lossless decoder's start-up delay
// and the samples past the end of the stream.
#pragma once

#include <cstdint>

enum : unsigned { KTL_CHTYPE_NONE = 0, KTL_CHTYPE_CHMASK = 1, KTL_CHTYPE_SPKCFG = 2, KTL_CHTYPE_MIXCH = 3 };

class CBufferAudioCh {
  public:
    static constexpr int kBlockSamples = 4096;

    int32_t* pnSamples;   // samples: 24-bit values in 32-bit integers
    int32_t nBlocks;      // blocks of 4,096 samples allocated
    uint32_t nDitherSeed; // output dither generator state
    int32_t nMaxSamples;  // samples allocated
    int32_t nBitWidth;
    int32_t nSampleRate;
    int32_t nDecimation;     // 1 by default
    uint32_t nNumSamples;    // valid samples of the current frame
    uint64_t nStreamPos;     // samples of the stream passed so far
    uint32_t nChTypeEnabled; // KTL_CHTYPE_*
    uint32_t nChMask;
    int32_t nSpkCfg[3];
    uint32_t nMixChIndex;
    bool bLtRtFlag;
    bool bAltSrrdFlag;
    bool bDelayHandled;
    // With nNumSamples, bounds the samples that may be non-zero: every sample at or past the
    // larger of the two is zero, so Mute clears no further. kUntracked (the default) bounds
    // nothing and Mute clears the whole array. A writer that tracks its buffer starts from zeros
    // (StartWriteTracking); from then on whatever leaves non-zero samples past both, or lowers
    // nNumSamples below samples it keeps, raises it (NoteWritten).
    int32_t nWrittenSamples;
    static constexpr int32_t kUntracked = INT32_MAX;

    CBufferAudioCh();
    CBufferAudioCh(const CBufferAudioCh& other);
    CBufferAudioCh& operator=(const CBufferAudioCh& other);
    ~CBufferAudioCh();

    // Room for `blocks` blocks, all zero when newly made; an array already that large stays as
    // it is. Inline for that common case: the decoder asks for every buffer in every frame.
    bool CreateArray(int blocks) {
        if ((pnSamples != nullptr && nBlocks >= blocks) || blocks <= 0) return true;
        return GrowArray(blocks);
    }
    bool ReallocBuffer(unsigned samples);
    void ShiftArrayByOffset(int n);
    void HandleLLDelay(unsigned long long totalSamples, unsigned delay);
    int GetSampleRate(bool decimated) const;

    void SetChTypeEnabled(unsigned type);
    bool GetChTypeEnabled(unsigned type) const { return nChTypeEnabled == type; }
    void SetChMaskEnabled() { SetChTypeEnabled(KTL_CHTYPE_CHMASK); }
    bool GetChMaskEnabled() const { return GetChTypeEnabled(KTL_CHTYPE_CHMASK); }
    void SetSpkCfgEnabled() { SetChTypeEnabled(KTL_CHTYPE_SPKCFG); }
    bool GetSpkCfgEnabled() const { return GetChTypeEnabled(KTL_CHTYPE_SPKCFG); }
    void SetMixChEnabled() { SetChTypeEnabled(KTL_CHTYPE_MIXCH); }
    bool GetMixChEnabled() const { return GetChTypeEnabled(KTL_CHTYPE_MIXCH); }

    void SetChMask(unsigned mask);
    void SetSpeakerCfg(int a, int b, int c);
    void SetMixChIndex(unsigned index);
    bool GetChMask(unsigned& mask) const;
    bool GetSpeakerCfg(int& a, int& b, int& c) const;
    bool GetMixChIndex(unsigned& index) const;

    void SetLtRtFlag(bool on);
    bool GetLtRtFlag() const;
    void SetAltSrrdFlag(bool on);
    bool GetAltSrrdFlag() const;

    // Zeroes the samples (those below the written bound), and bounds nothing from then on.
    void Mute();
    // The buffer holds zeros only (it has just been muted): from now on nWrittenSamples and
    // nNumSamples bound what may be non-zero.
    void StartWriteTracking() { nWrittenSamples = 0; }
    // Samples from the start up to `samples` may now be non-zero.
    void NoteWritten(uint64_t samples) {
        if (samples > uint64_t(nWrittenSamples))
            nWrittenSamples = samples >= uint64_t(kUntracked) ? kUntracked : int32_t(samples);
    }
    // Samples from the start that may be non-zero: nMaxSamples when untracked.
    int32_t WrittenBound() const;

  private:
    // CreateArray's allocation: a new zeroed array of `blocks` blocks in place of the old one.
    bool GrowArray(int blocks);
    bool LtRtAllowed() const;
    void FreeSamples();
};
