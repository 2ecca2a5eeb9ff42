// Loudness measurement of the encode input and the dynamic-range codes made from it.
//
// KTLEncDRCAnalysis keeps two smoothing histories of block power (300 blocks weighted equally,
// 3 blocks weighted 3:2:1) that turn a block's largest channel power into a level code: quarter
// decibels below 24-bit full scale, 0-255. With a compression profile it also turns a block's
// smoothed loudness into a gain code: an 8-bit value with a 3-bit signed exponent and a 5-bit
// mantissa (gain 2^(e+1) * (0.5 + m/64)), limited to -24.08..23.95 dB. The codes are kept in
// two rings (8 subframe codes, 515 sub-subframe codes with a flag each) whose write positions
// the analysis advances and whose read positions the caller advances: the distance between them
// is the delay between measuring a code and applying it.
//
// Samples are 24-bit values (integers or floats of that scale), read from planes laid out one
// row of rowLength samples per channel; the caller owns the planes. Nothing here fails: codes are
// limited to their ranges, and the per-channel smoothing states grow with the channel count.
#pragma once

#include <cstdint>
#include <vector>

namespace coreenc {

// A built-in compression curve: levels in dB relative to the dialogue level.
struct DRCProfile {
    int E0, E1, E2, E3; // boost below E0, boost ratio to E1, null band to E2, cut to E3
    int nReserved;      // read by no computation
    float rBoostRatio;
    float rNullGain; // dB
    float rCutRatio;
    float rHighRatio; // above E3
    float rMaxBoost;  // dB
};

class KTLEncDRCAnalysis {
  public:
    static constexpr int kLongTaps = 300;
    static constexpr int kShortTaps = 3;
    static constexpr int kSubFrameRing = 8;
    static constexpr int kBlockRing = 515;
    static constexpr int kProfiles = 6; // DRC_PROFILE_NONE .. DRC_PROFILE_SPEECH
    static const DRCProfile kProfileTable[kProfiles];

    KTLEncDRCAnalysis();
    // Every member back to its starting value (level 127, histories and rings cleared).
    void DRCInit();

    // Frame level: one analysis block of n samples on count channels; returns the level code.
    int DRCProcessFrame(const int* const* channels, int count, unsigned n);
    // The same on rows of a plane (channel i starts rowLength * i further); stores the level.
    int DRCProcessFrame(const float* rows, int rowLength, int count, unsigned n);
    // The last level code lowered by |g| dB, 0-255.
    int GetScaledDynamicRange(float g) const;
    int Level() const { return m_nLevel; }

    // Level codes of each subframe of frame `frame` into the subframe ring. `plane` is the first
    // sample of the block in channel 0's row; subframe s of the frame starts frame * frameLength
    // + s * subsubframes * (256, 512 or 1024 by rate) samples on. Returns 1.
    int DRCProcessSubFrame(const float* plane, int frame, int rate, int subframes, int subsubframes,
                           int channels, unsigned frameLength, int rowLength);
    // Gain codes of each sub-subframe block of the frame into the block ring (code 0 and flag 0
    // with profile 0). Returns 1.
    int DRCProcessSubSubFrame(const float* plane, int frame, int rate, int subframes, int subsubframes,
                              int channels, unsigned frameLength, int rowLength, unsigned profile,
                              int dialnorm);

    // The level code of a power (mean square) after it enters both histories.
    int LevelCode(float power);
    // Smoothed loudness of block (s, t) of b samples in dB relative to a full-scale 24-bit sine;
    // advances the per-channel smoothing states.
    double calculate_rms(const float* rows, int rowLength, int channels, int s, int t, int subsubframes,
                         int b);
    // Gain (linear) of the profile's curve at level L, dialnorm d (the curve is read at L - (d + 31)).
    static double calculate_gain_from_profile(double level, unsigned profile, int dialnorm);
    // The gain code of dB.
    static int8_t db_to_dynrng(double dB);
    // calculate_rms, the profile's gain and its code; 0 with profile 0 (or one not built in).
    int8_t calculate_block_dynrng(const float* rows, int rowLength, int channels, int s, int t,
                                  int subsubframes, int b, unsigned profile, int dialnorm);

    // ---- the two rings: the analysis writes, the caller reads ----
    int m_nSubFrameRing[kSubFrameRing];
    int m_nBlockRing[kBlockRing];
    uint8_t m_nBlockFlags[kBlockRing];
    int m_nSubFrameRead = 0, m_nSubFrameWrite = 0;
    int m_nBlockRead = 0, m_nBlockWrite = 0;
    int m_nSubFrameRingSize = kSubFrameRing, m_nBlockRingSize = kBlockRing;

  private:
    int m_nLevel = 0;                // last level code, 0-255
    float m_rLongHistory[kLongTaps]; // block powers, newest first
    float m_rShortHistory[kShortTaps];
    float m_rLongWeights[kLongTaps];
    float m_rShortWeights[kShortTaps];
    std::vector<float> m_rSmoothing; // per-channel smoothed power of the gain analysis
};

// Samples per block of a rate: 256 up to 48 kHz, 512 up to 96 kHz, 1024 above.
int DRCBlockLength(int rate);

} // namespace coreenc
