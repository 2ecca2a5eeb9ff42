// Embedded stereo down-mix tables and the ramps between them.
#include "lbr/internal/LBRENC_DownMix.h"

#include <cmath>

// Turns a down-mix table into linear gains, and into the ratios that carry the last gains to the
// new ones over one frame. A table lists n gains for the first output and then n for the second,
// in dB, with -200 standing for silence. The first frame takes its gains at once. Later calls
// compare each gain with the one stored in the mix and set mixRamp if one differs, so the mix must
// persist between calls.
const float lbr_DownMixTable_dB_3to2[6] = {0, -200, -3, -200, 0, -3};
const float lbr_DownMixTable_dB_2plus2to2[8] = {0, -200, -3, -200, -200, 0, -200, -3};
const float lbr_DownMixTable_dB_5to2[10] = {0, -200, -3, -3, -200, -200, 0, -3, -200, -3};
const float lbr_DownMixTable_dB_6to2[12] = {0, -200, -3, -6, -3, -200, -200, 0, -3, -6, -200, -3};
const float lbr_DownMixTable_dB_7to2[14] = {0, -200, -3, -3, -200, -6, -200, -200, 0, -3, -200, -3, -200, -6};
const float lbr_DownMixTable_dB_2plus1to2[6] = {0, -200, -6, -200, 0, -6};
const float lbr_DownMixTable_dB_3plus1to2[8] = {0, -200, -3, -6, -200, 0, -3, -6};

namespace {

const float* defaultTable(int n) {
    switch (n) {
    case 7:
        return lbr_DownMixTable_dB_7to2;
    case 6:
        return lbr_DownMixTable_dB_6to2;
    case 5:
        return lbr_DownMixTable_dB_5to2;
    case 4:
        return lbr_DownMixTable_dB_2plus2to2;
    case 3:
        return lbr_DownMixTable_dB_3to2;
    default:
        return nullptr;
    }
}

// With dB zero the value is already linear and may be negative, which is how gains of opposite
// sign arise. Otherwise -3 gives about 0.708 and 0 gives 1, while positive values and those at or
// below -200 give silence.
float gainOf(float v, int dB) {
    if (dB == 0) return v;
    if (v > 0.0f || v <= -200.0f) return 0.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(v) / 20.0));
}

// (from / to)^(power / frameSamples): the ratio that takes a gain of `to` back to `from` over the
// ramp's length, as the input stage applies it (gain · ratio^(samples left)).
float ratio(float from, float to, double power, int32_t frameSamples) {
    // Power 2 completes the change in half the samples: over 1024 samples, the ratio raised to 512
    // equals from / to. Neither gain may be zero, and both need the same sign.
    return static_cast<float>(std::pow(static_cast<double>(from) / to, power / frameSamples));
}

} // namespace

int LBRENC_ReplaceDownMixTable(LbrEncDownMix& mix, int inputChannels, bool lfe, bool firstFrame,
                               int32_t frameSamples, const float* table, int dB) {
    // The LFE takes no part in the mix, so six inputs with an LFE use the five-input table. A
    // caller's table needs 2 * n values.
    const int n = inputChannels - (lfe ? 1 : 0);
    if (n < 1 || n > kLbrEncMixInputs || frameSamples <= 0) return -2;
    if (table == nullptr) {
        table = defaultTable(n);
        if (table == nullptr) return -2;
        dB = 1;
    }
    mix.mixRamp = 0;
    for (int k = 0; k < 2 * n; ++k) {
        const float g = gainOf(table[k], dB);
        if (firstFrame) {
            mix.mixCoef[k] = mix.mixCoefOld[k] = g;
            mix.mixRatio[k] = mix.mixRatioOld[k] = 1.0f;
            continue;
        }
        const float o = mix.mixCoef[k];
        if (g == o) {
            // Held: a ramp of other gains must not replay this gain's earlier ramp.
            mix.mixCoefOld[k] = o;
            mix.mixRatio[k] = mix.mixRatioOld[k] = 1.0f;
            continue;
        }
        mix.mixRamp = 1;
        // A geometric ramp cannot reach zero, so the gain ends at a tiny value with the old gain's
        // sign.
        if (g == 0.0f) {
            const float e = o <= 0.0f ? -kLbrEncMixEpsilon : kLbrEncMixEpsilon;
            mix.mixRatio[k] = mix.mixRatioOld[k] = ratio(o, e, 1.0, frameSamples);
            mix.mixCoef[k] = mix.mixCoefOld[k] = e;
        } else if (o == 0.0f) {
            const float e = g <= 0.0f ? -kLbrEncMixEpsilon : kLbrEncMixEpsilon;
            mix.mixRatio[k] = mix.mixRatioOld[k] = ratio(e, g, 1.0, frameSamples);
            mix.mixCoef[k] = mix.mixCoefOld[k] = g;
        } else if ((o > 0.0f) == (g > 0.0f)) {
            mix.mixRatio[k] = mix.mixRatioOld[k] = ratio(o, g, 1.0, frameSamples);
            mix.mixCoef[k] = mix.mixCoefOld[k] = g;
        } else if (o > 0.0f) { // positive to negative through +epsilon
            // The change is split at epsilon: the Old pair holds the ramp down to it, the other
            // pair the ramp from it to the new magnitude. Magnitudes keep pow's base positive, and
            // the sign stays in the coefficient.
            mix.mixRatioOld[k] = ratio(o, kLbrEncMixEpsilon, 2.0, frameSamples);
            mix.mixCoefOld[k] = kLbrEncMixEpsilon;
            mix.mixRatio[k] = ratio(kLbrEncMixEpsilon, std::fabs(g), 2.0, frameSamples);
            mix.mixCoef[k] = g;
        } else { // negative to positive through -epsilon
            mix.mixRatioOld[k] = ratio(std::fabs(o), kLbrEncMixEpsilon, 2.0, frameSamples);
            mix.mixCoefOld[k] = -kLbrEncMixEpsilon;
            mix.mixRatio[k] = ratio(kLbrEncMixEpsilon, g, 2.0, frameSamples);
            mix.mixCoef[k] = g;
        }
    }
    return 0;
}
