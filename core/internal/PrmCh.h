// A primary channel of the core decoder: its subband samples and its synthesis state.
//
// The channel owns four history buffers, allocated on demand on 64-byte boundaries and
// zero-filled: 32-band history (512) and partial sums (32 used), 64-band history (1024) and
// partial sums (64 used); the float and the fixed-point forms share them (4-byte elements). One
// history write index serves both modes. The synthesis steps are the encoder's
// (core/QmfSynthesis.h), so a fixed-point decode is bit-identical to the encoder's
// reconstruction. The shared windows and DCT objects belong to the frame.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/internal/FixPointFastDCT.h"

// The sample arrays of one subband: 4 ADPCM history entries, then up to 32 samples.
struct CSubband {
    CSubband() : pnSample(nCore) {}
    // Zeroes samples 4..35 of the current array (its ADPCM history stays). Inline: the subband
    // assembly calls it for every band of every subframe.
    void Mute() { std::memset(pnSample + 4, 0, 32 * sizeof(int)); }
    // Zeroes the four history entries of the core array and of the X96 array.
    void ClearADPCMHistory();
    // After a subframe of n samples per band (the decoding frame's count): the last four samples
    // of the current array become its history (entries n..n+3 to 0..3). n is at most 32, so
    // entries n..n+3 lie inside the 36-entry array. Inline, as Mute.
    void UpdateADPCMHistory(int n) { std::memmove(pnSample, pnSample + n, 4 * sizeof(int)); }
    // Adds to samples 4 .. 3 + n the prediction from the four before each: the coefficients
    // (Q13) are first shifted to Q21 in place; p = (sum c[k] s[i-1-k] + 2^20) >> 21, clipped to
    // 24 bits, then s[i] = clip24(s[i] + p).
    void InverseADPCM(int n);
    // InverseADPCM of each of the count bands, several bands at once where the processor allows
    // (the bands are independent); every band gets the single call's bits.
    static void InverseADPCM(CSubband* const* bands, int count, int n);
    // n uniform noise samples of RMS `scale` from entry 4 of the current array on, from the
    // band's own generator.
    void GenRandomSamples(int n, int scale);

    int* pnSample;      // the current sample array (the core array unless redirected)
    int nCore[36] = {}; // core samples
    int nADPCMCoeff[4] = {};
    int nX96[36] = {}; // X96 extension samples
    int32_t nNoiseState = kNoiseSeed;

    static constexpr int32_t kNoiseSeed = 5874587;
};

class CPrmCh {
  public:
    CPrmCh();
    ~CPrmCh();
    CPrmCh(const CPrmCh&) = delete;
    CPrmCh& operator=(const CPrmCh&) = delete;

    // Zeroes the PCM, sets the history index to 0 and frees the four history buffers.
    void empty();
    // Allocates both buffers of the requested mode when either is missing (zero-filled);
    // true when it allocated.
    bool AllocResources4QMFHist(bool floatMode, bool band64);
    static void ClearQMFHistory(void* history, void* partial, int historyCount, int partialCount);
    // Clears the history pair of the given mode (32 or 64 bands) and mutes the core's 32 bands.
    void Mute(int band64);
    // Moves the ADPCM history on in the first `bands` bands after a subframe of n samples per
    // band.
    void UpdateADPCMHistory(int bands, int n);
    // Clears the ADPCM history of all 64 bands.
    void ClearADPCMHistory();

    // 32-band synthesis of subband sample indices first..end-1, 32 PCM samples per index.
    void SynthQMF_FastFloat(int first, int end, int* out, float* history, float* partial, float* window);
    void SynthQMF_FastFixed(int first, int end, int* out, int* history, int* partial, int* window, int width);
    // 64-band forms; coreOnly: bands 32..63 silent and the X96 samples not added.
    void SynthQMF96k_FastFloat(bool coreOnly, int first, int end, int* out, float* history, float* partial,
                               float* window);
    void SynthQMF96k_FastFixed(bool coreOnly, int first, int end, int* out, int* history, int* partial,
                               int* window, int width);

    int32_t m_nRandState = 0;                      // output conditioning's generator; the frame seeds it
    CFixPointFastDCT32Band* m_pFixDCT32 = nullptr; // the frame's, null until initialised
    CFixPointFastDCT64Band* m_pFixDCT64 = nullptr;
    int m_nPCM[2048] = {};
    CSubband m_Subband[64];
    void* m_pHist32 = nullptr;    // 512 entries
    void* m_pPartial32 = nullptr; // 32 entries (256 bytes allocated)
    void* m_pHist64 = nullptr;    // 1024 entries
    void* m_pPartial64 = nullptr; // 64 entries (512 bytes allocated)
    int m_nHistIndex = 0;         // 0..511 (32 bands) or 0..1023 (64 bands)

  private:
    void FreeHistory();
    void Input32(int n, int* x) const;
    void Input64(bool coreOnly, int n, int* x) const;
};
