// The embedded stereo down-mix gains of the low-bit-rate encoder: the target gains of the two
// down-mix outputs (left row, then right row, one gain per non-LFE input channel) and, when a
// table replaces another during an encode, geometric ramps over one frame that the input stage
// applies. A zero gain is ramped towards +-1e-10, which the input stage then sets to 0. Plain
// record inside the encoder instance; nothing is allocated.
#pragma once

#include <cstdint>

constexpr int kLbrEncMixInputs = 8;
constexpr float kLbrEncMixEpsilon = 1e-10f;

// Default tables in dB (-200 = off), left-output gains then right-output gains, by the number of
// non-LFE input channels in encoder channel order.
extern const float lbr_DownMixTable_dB_3to2[6];
extern const float lbr_DownMixTable_dB_2plus2to2[8];
extern const float lbr_DownMixTable_dB_5to2[10];
extern const float lbr_DownMixTable_dB_6to2[12];
extern const float lbr_DownMixTable_dB_7to2[14];
// Tables no channel count selects.
extern const float lbr_DownMixTable_dB_2plus1to2[6];
extern const float lbr_DownMixTable_dB_3plus1to2[8];

struct LbrEncDownMix {
    float mixCoef[2 * kLbrEncMixInputs] = {};    // target gains
    float mixCoefOld[2 * kLbrEncMixInputs] = {}; // gains the first half-frame ramps from
    float mixRatio[2 * kLbrEncMixInputs] = {};   // per-sample ratios of the ramps
    float mixRatioOld[2 * kLbrEncMixInputs] = {};
    uint8_t mixRamp = 0; // 1 while a change is ramped in
};

// Installs a table for `inputChannels` input channels (one of them LFE when `lfe`): `table` null
// takes the default for the count of non-LFE channels (3..7; any other count gives -2); `dB`
// nonzero reads the values as dB (0 above 0 dB or at -200 dB and below), else as gains. On the
// first frame the gains are set at once; later, every changed gain is ramped over `frameSamples`
// and every unchanged one is held (ratio 1). Returns 0 or -2.
int LBRENC_ReplaceDownMixTable(LbrEncDownMix& mix, int inputChannels, bool lfe, bool firstFrame,
                               int32_t frameSamples, const float* table, int dB);
