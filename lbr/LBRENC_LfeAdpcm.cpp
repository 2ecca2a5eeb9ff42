// LFE filter, decimation and ADPCM of the low-bit-rate encoder.
#include "lbr/internal/LBRENC_LfeAdpcm.h"

#include <algorithm>
#include <cmath>

#include "lbr/internal/LBRENC_LfeTables.h"
#include "lbr/internal/LbrTables.h"

namespace {

struct RateChoice {
    int32_t upTo; // highest rate of the row
    const float* coefficients;
    // Input samples by which the encoder's low-pass and the decoder's up-sampling low-pass of the
    // same rate together delay the LFE's band (lbr/tables/make_lfe_delays.py). The LFE is read this
    // many samples, less D - 1, after the frame's start, so that it decodes in time with the other
    // channels.
    int32_t filterDelay;
};

const RateChoice kRateChoices[] = {
    {8000, lbrenc_lfeadpcm_LFE_IIR_Coefs_8000, 113},
    {11025, lbrenc_lfeadpcm_LFE_IIR_Coefs_11025, 156},
    {12000, lbrenc_lfeadpcm_LFE_IIR_Coefs_12000, 170},
    {16000, lbrenc_lfeadpcm_LFE_IIR_Coefs_16000, 228},
    {22050, lbrenc_lfeadpcm_LFE_IIR_Coefs_22050, 314},
    {24000, lbrenc_lfeadpcm_LFE_IIR_Coefs_24000, 343},
    {32000, lbrenc_lfeadpcm_LFE_IIR_Coefs_32000, 456},
    {44100, lbrenc_lfeadpcm_LFE_IIR_Coefs_44100, 629},
    {48000, lbrenc_lfeadpcm_LFE_IIR_Coefs_48000, 686},
    {96000, lbrenc_lfeadpcm_LFE_IIR_Coefs_96000, 1372},
    {INT32_MAX, lbrenc_lfeadpcm_LFE_IIR_Coefs_192000, 2736},
};

// One input sample through the gain and the five sections; returns the last section's output.
float filterSample(LbrEncLfeState& state, float x) {
    float v = state.gain * x;
    for (int s = 0; s < state.sections; ++s) {
        const float* c = state.coefficients + 1 + 4 * s; // b1, b2, a1, a2
        float& w1 = state.filterState[2 * s];
        float& w2 = state.filterState[2 * s + 1];
        const float u = v - c[2] * w1 - c[3] * w2;
        v = u + c[0] * w1 + c[1] * w2;
        w2 = w1;
        w1 = u;
    }
    return v;
}

// Codes one decimated sample against the prediction and moves prediction and step on; returns the
// code: sign bit above `magnitudeBits` magnitude bits, which test the difference against the step
// S, S/2, S/4 ... in turn.
uint32_t codeSample(LbrEncLfeState& state, float x) {
    const int magnitudeBits = state.mode24 ? 5 : 3;
    const float* steps = state.mode24 ? lbr_lfeadpcm_StepSizeTable24 : lbr_lfeadpcm_StepSizeTable16;
    const int8_t* adjust = state.mode24 ? lbr_lfeadpcm_StepIndexTable24 : lbr_lfeadpcm_StepIndexTable16;
    const int maxIndex = state.mode24 ? 143 : 100;
    const float step = steps[state.stepIndex];
    float d = x - state.prediction;
    uint32_t code = 0;
    if (d < 0.0f) {
        d = -d;
        code = 1u << magnitudeBits;
    }
    float a = std::ldexp(step, -magnitudeBits);
    for (int b = magnitudeBits - 1; b >= 0; --b) {
        const float h = std::ldexp(step, b - (magnitudeBits - 1));
        if (d >= h) {
            code |= 1u << b;
            d -= h;
            a += h;
        }
    }
    if ((code >> magnitudeBits) == 0)
        state.prediction = std::min(state.prediction + a, 1.0f);
    else
        state.prediction = std::max(state.prediction - a, -1.0f);
    const int index = state.stepIndex + adjust[code & ((1u << magnitudeBits) - 1)];
    state.stepIndex = static_cast<uint8_t>(std::clamp(index, 0, maxIndex));
    return code;
}

int writeHeader(const LbrEncLfeState& state, LbrChunkPool& pool) {
    const double magnitude = std::fabs(static_cast<double>(state.prediction));
    const bool negative = state.prediction < 0.0f;
    int status = 0;
    if (state.mode24) {
        uint32_t m = static_cast<uint32_t>(std::min(std::floor(magnitude * 8388607.0), 8388607.0));
        if (negative) m |= 0x800000u;
        status |= lbrenc_FixedToPool(m & 0xFFu, 8, pool);
        status |= lbrenc_FixedToPool(m >> 8, 16, pool);
    } else {
        uint32_t m = static_cast<uint32_t>(std::min(std::floor(magnitude * 32767.0), 32767.0));
        if (negative) m |= 0x8000u;
        status |= lbrenc_FixedToPool(m, 16, pool);
    }
    status |= lbrenc_FixedToPool(state.stepIndex, 8, pool);
    return status;
}

} // namespace

int lbrenc_LfeAdpcm_Initialize(LbrEncLfeState& state, int32_t rate, bool mode24) {
    state = LbrEncLfeState{};
    state.mode24 = mode24;
    state.decimation = rate < 14000 ? 16 : rate < 28000 ? 32 : rate < 50000 ? 64 : rate < 100000 ? 128 : 256;
    const RateChoice* choice = kRateChoices;
    while (rate > choice->upTo)
        ++choice;
    state.coefficients = choice->coefficients;
    state.gain = choice->coefficients[0];
    // A decimated sample is the filter's output at the last of its D inputs, and the decoder puts it
    // out at the first of its D outputs: D - 1 samples early, which the read position makes good.
    state.delay = choice->filterDelay - (state.decimation - 1);
    return 0;
}

int lbrenc_LfeAdpcm_Filter_LFE(LbrEncLfeState& state, float* samples, int32_t& count) {
    if (state.coefficients == nullptr || state.decimation <= 0) return -2;
    int32_t out = 0;
    for (int32_t i = 0; i < count; ++i) {
        const float v = filterSample(state, samples[i]);
        if ((i + 1) % state.decimation == 0) samples[out++] = v;
    }
    count = out;
    return 0;
}

int lbrenc_LfeAdpcm_EncodeFrame(LbrEncLfeState& state, const float* samples, int32_t count,
                                LbrChunkPool& pool) {
    lbrenc_ClearPool(pool);
    if (state.coefficients == nullptr || state.decimation <= 0) return -2;
    int status = writeHeader(state, pool);
    const int codeBits = state.mode24 ? 6 : 4;
    for (int32_t i = 0; i < count && status == 0; ++i) {
        const float v = filterSample(state, samples[i]);
        if ((i + 1) % state.decimation == 0)
            status = lbrenc_FixedToPool(codeSample(state, v), codeBits, pool);
    }
    return status == 0 ? 0 : -13;
}
