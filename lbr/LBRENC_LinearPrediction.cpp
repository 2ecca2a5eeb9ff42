/*
 * Fits a short linear predictor to blocks of subband samples and replaces the samples in place by
 * their prediction error. A block is autocorrelated, turned into reflection coefficients by a
 * Schur recursion and quantised to indices; the filter then takes its coefficients back from those
 * indices rather than from the unquantised values. LbrEncPrediction holds the current and previous
 * indices and the last unfiltered samples of each channel and subband, so it must be initialised
 * first and blocks must come in time order. A separate step writes the indices to a bit pool as
 * far as the budget allows.
 */
#include "lbr/internal/LBRENC_LinearPrediction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "lbr/internal/LbrLpc.h"

namespace {

constexpr int kMaxOrder = 32;
constexpr int kSubbandBuffer = kLbrEncLpcCarry + kLbrEncLpcNewSamples; // 144
constexpr int kGroupBits = kLbrEncLpcOrder * kLbrEncLpcBits;

// The recursion on r[0 .. order] in double precision; returns the final error energy.
double schur(const double* r, float* k, int order) {
    // Cleared first because both early returns leave the remaining coefficients unwritten, and
    // callers quantise all of them.
    std::fill(k, k + order, 0.0f);
    if (r[0] == 0.0) {
        return 0.0;
    }
    double U[kMaxOrder], V[kMaxOrder];
    for (int i = 0; i < order; ++i) {
        U[i] = V[i] = r[i + 1];
    }
    double E = r[0];
    for (int m = 0; m < order; ++m) {
        if (m > 0) {
            const double km = k[m - 1];
            for (int i = 0; i < order - m; ++i) {
                const double next = U[i + 1];
                // U moves down one lag while V stays in place, so U[i + 1] has to be read before
                // V[i] is updated from it.
                U[i] = km * V[i] + next;
                V[i] = km * next + V[i];
            }
        }
        // Worked example: r = {1, 0.5, 0.25} gives k[0] = -0.5 and E = 0.75; the next step brings
        // U[0] to -0.5 * 0.5 + 0.25 = 0, so k[1] = 0 and E stays 0.75.
        const double km = -U[0] / E;
        k[m] = static_cast<float>(km);
        E += U[0] * km;
        if (E <= 0.0) {
            // Perfectly predicted from here on: nothing is left to reflect.
            return 0.0;
        }
    }
    return E;
}

void correlate(const float* x, int length, int lags, double* r) {
    for (int i = 0; i < lags; ++i) {
        double sum = 0.0;
        // Lag i sums length - i products without normalising, so a lag of length or more yields 0.
        for (int t = 0; t + i < length; ++t) {
            sum += static_cast<double>(x[t]) * x[t + i];
        }
        r[i] = sum;
    }
}

} // namespace

void lbrenc_InitializePrediction(LbrEncPrediction& prediction) {
    std::memset(prediction.index, kLbrEncLpcZeroIndex, sizeof prediction.index);
    std::memset(prediction.previous, kLbrEncLpcZeroIndex, sizeof prediction.previous);
    std::fill(&prediction.history[0][0][0],
              &prediction.history[0][0][0] + sizeof prediction.history / sizeof(float), 0.0f);
}

void lbrenc_Autocorrelation(int length, const float* samples, int order, float* r) {
    // Here order counts the lags written, r[0 .. order - 1], hence the limit one above kMaxOrder.
    order = std::clamp(order, 0, kMaxOrder + 1);
    double d[kMaxOrder + 1];
    correlate(samples, length, order, d);
    for (int i = 0; i < order; ++i) {
        r[i] = static_cast<float>(d[i]);
    }
}

float lbrenc_Schur(const float* r, float* k, int order) {
    order = std::clamp(order, 0, kMaxOrder);
    double d[kMaxOrder + 1];
    // Reads order + 1 values, since the recursion needs lag 0 as well as lags 1 .. order.
    for (int i = 0; i <= order; ++i) {
        d[i] = r[i];
    }
    return static_cast<float>(schur(d, k, order));
}

void lbrenc_QuantizeLpc(const float* k, int* indices, int order, int bits) {
    const double M = static_cast<double>(1 << (bits - 1));
    for (int i = 0; i < order; ++i) {
        // The clamp keeps the index within the given bits. With 4 bits M is 8: 0.9999 gives q of
        // about 7.43 and index 15, -0.9999 gives index 0 and 0 gives index 8, whereas an unclamped
        // 1.0 would round up to 16.
        const double c = std::clamp(static_cast<double>(k[i]), -0.9999, 0.9999);
        const double q = std::asin(c) * (c >= 0.0 ? M - 0.5 : M + 0.5) / (std::numbers::pi / 2);
        indices[i] = static_cast<int>(q + (q >= 0.0 ? 0.5 : -0.5)) + (1 << (bits - 1));
    }
}

float lbrenc_CalcLpc(const float* samples, int length, int* indices, int order, int bits) {
    order = std::clamp(order, 0, kMaxOrder);
    double r[kMaxOrder + 1];
    correlate(samples, length, order + 1, r);
    float k[kMaxOrder];
    const double E = schur(r, k, order);
    lbrenc_QuantizeLpc(k, indices, order, bits);
    // The share of the block's energy that prediction leaves over, before quantisation; a silent
    // block also reports 0.
    return r[0] == 0.0 ? 0.0f : static_cast<float>(E / r[0]);
}

// Reads order samples in front of samples[0], which the caller must provide; lbrenc_DoPrediction
// places the history there.
void lbrenc_LpcFilter(float* samples, int count, const int* indices, int order, int bits) {
    order = std::clamp(order, 0, kMaxOrder);
    float a[kMaxOrder];
    lbr_GetLPC(indices, a, order, bits);
    // From the end backwards, so every sum reads inputs not yet replaced.
    for (int t = count - 1; t >= 0; --t) {
        float e = samples[t];
        for (int i = 0; i < order; ++i) {
            e += a[i] * samples[t - 1 - i];
        }
        samples[t] = e;
    }
}

void lbrenc_LpcSynthesis(float* samples, uint8_t count, const int* indices, uint8_t order, int bits) {
    const int p = std::min<int>(order, kMaxOrder);
    float a[kMaxOrder];
    lbr_GetLPC(indices, a, p, bits);
    // Runs forwards because each output feeds the later ones. Nothing before samples[0] is read,
    // so this undoes lbrenc_LpcFilter, up to rounding, when the samples preceding the block were
    // zero.
    for (int t = 0; t < count; ++t) {
        float y = samples[t];
        for (int i = 0; i < std::min(t, p); ++i) {
            y -= a[i] * samples[t - 1 - i];
        }
        samples[t] = y;
    }
}

float lbrenc_DoPrediction(LbrEncPrediction& prediction, uint8_t* indices, int order, int bits, int count,
                          int offset, float* newSamples, int channel, int subband, int stereoLimit,
                          int filter) {
    order = std::clamp(order, 0, kLbrEncLpcOrder);
    float block[kLbrEncLpcOrder + kLbrEncLpcNewSamples];
    float* history = prediction.history[channel][subband];
    std::copy(history + kLbrEncLpcOrder - order, history + kLbrEncLpcOrder, block);
    count = std::clamp(count, 0, kLbrEncLpcNewSamples);
    std::copy(newSamples + offset, newSamples + offset + count, block + order);
    const int length = order + count;
    // The next block's history: the last 8 unfiltered inputs (the older history when shorter).
    float next[kLbrEncLpcOrder];
    // With order 4 and count 2, length is 6 and t starts at -2: next takes history[2] and
    // history[3], then the six values of block.
    for (int i = 0; i < kLbrEncLpcOrder; ++i) {
        const int t = length - kLbrEncLpcOrder + i;
        next[i] = t >= 0 ? block[t] : history[kLbrEncLpcOrder - order + t];
    }
    // Stored before the filter below overwrites block, because the next call needs unfiltered
    // samples.
    std::copy(next, next + kLbrEncLpcOrder, history);
    // From stereoLimit on, the indices are set to the middle value, the one a zero coefficient
    // quantises to, and the samples stay unfiltered; the history has still moved on.
    if (subband >= stereoLimit) {
        std::fill(indices, indices + order, static_cast<uint8_t>(1 << (bits - 1)));
        return 0.0f;
    }
    int q[kLbrEncLpcOrder];
    const float error = lbrenc_CalcLpc(block, length, q, order, bits);
    for (int i = 0; i < order; ++i) {
        indices[i] = static_cast<uint8_t>(q[i]);
    }
    if (filter != 0) {
        lbrenc_LpcFilter(block + order, count, q, order, bits);
        std::copy(block + order, block + length, newSamples + offset);
    }
    return error;
}

void lbrenc_LPCPredict(LbrEncPrediction& prediction, float* buffers, int channels, int stereoLimit) {
    // Must precede the loop, which overwrites index with this call's values.
    std::memcpy(prediction.previous, prediction.index, sizeof prediction.index);
    channels = std::clamp(channels, 0, kLbrEncLpcChannels);
    for (int ch = 0; ch < channels; ++ch) {
        for (int sb = 0; sb < 3; ++sb) {
            float* samples = buffers + (static_cast<size_t>(ch) * kLbrEncLpcSubbands + sb) * kSubbandBuffer +
                             kLbrEncLpcCarry;
            // Subbands 0 and 1 get one predictor per half block, subband 2 a single one in
            // index[0]. The halves must run in order, as the second starts from the history the
            // first leaves.
            const int halves = sb < 2 ? 2 : 1;
            const int count = kLbrEncLpcNewSamples / halves;
            for (int h = 0; h < halves; ++h) {
                lbrenc_DoPrediction(prediction, prediction.index[h][ch][sb], kLbrEncLpcOrder, kLbrEncLpcBits,
                                    count, h * count, samples, ch, sb, stereoLimit, 1);
            }
        }
    }
}

int lbrenc_DropLPC(const LbrEncPrediction& prediction, int budget, LbrChunkPool& chunk, int firstSubband,
                   int endSubband, int firstChannel, int endChannel) {
    firstChannel = std::max(firstChannel, 0);
    endChannel = std::min(endChannel, kLbrEncLpcChannels);
    for (int sb = std::max(firstSubband, 0); sb < std::min(endSubband, kLbrEncLpcSubbands); ++sb) {
        const int halves = sb < 2 ? 2 : 1;
        for (int ch = firstChannel; ch < endChannel; ++ch) {
            bool refused = false;
            for (int h = 0; h < halves && !refused; ++h) {
                // A coefficient set is written whole or not at all. Lower subbands come first and
                // so have first claim on the budget; in subbands 0 and 1 a refusal ends only that
                // channel's halves, and the next channel is still tested.
                if (chunk.bits > budget - kGroupBits) {
                    refused = true;
                    break;
                }
                for (int i = 0; i < kLbrEncLpcOrder; ++i) {
                    if (lbrenc_FixedToPool(prediction.index[h][ch][sb][i], kLbrEncLpcBits, chunk) != 0) {
                        return -13;
                    }
                }
            }
            if (refused && halves == 1) {
                break; // a higher subband: its remaining channels are skipped
            }
        }
    }
    return 0;
}
