// Linear prediction of the residual coder's three lowest subbands: each is replaced by the output
// of an 8th-order prediction-error filter whose reflection coefficients go out as eight 4-bit
// indices (index 8 is a zero coefficient). Subbands 0 and 1 get a filter per half frame (64
// samples), subband 2 one per frame (128); only subbands below the stereo limit are predicted.
//
// The recursion stops where the prediction error reaches zero (a block that is perfectly
// predictable, such as a constant or a pure sinusoid): the remaining coefficients are zero, so the
// indices stay finite.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrEncLpcOrder = 8;
constexpr int kLbrEncLpcBits = 4;
constexpr int kLbrEncLpcZeroIndex = 8; // 2^(bits - 1): the index of a zero coefficient
constexpr int kLbrEncLpcChannels = 8;
constexpr int kLbrEncLpcSubbands = 128;
constexpr int kLbrEncLpcNewSamples = 128; // the subband samples one frame adds
constexpr int kLbrEncLpcCarry = 16;       // where they start in a subband buffer of 144

struct LbrEncPrediction {
    // [half][channel][subband][coefficient]; half 1 is used by subbands 0 and 1 only.
    uint8_t index[2][kLbrEncLpcChannels][kLbrEncLpcSubbands][kLbrEncLpcOrder];
    uint8_t previous[2][kLbrEncLpcChannels][kLbrEncLpcSubbands][kLbrEncLpcOrder]; // before this frame
    float history[kLbrEncLpcChannels][kLbrEncLpcSubbands][kLbrEncLpcOrder];       // last unfiltered inputs
};

// Every index 8, the history zero.
void lbrenc_InitializePrediction(LbrEncPrediction& prediction);

// r[i] = sum_t x[t] x[t + i] for i < order (0 when i >= length).
void lbrenc_Autocorrelation(int length, const float* samples, int order, float* r);
// The Schur recursion over r[0 .. order]: reflection coefficients k[0 .. order - 1] and the final
// prediction-error energy (all k 0 and 0 when r[0] = 0; k 0 from where the error reaches 0).
float lbrenc_Schur(const float* r, float* k, int order);
// Arcsine-law quantiser: k clamped to +-0.9999, q = asin(k) (M -+ 0.5)/(pi/2) rounded half away
// from zero, index q + M with M = 2^(bits - 1).
void lbrenc_QuantizeLpc(const float* k, int* indices, int order, int bits);
// Autocorrelation, recursion and quantisation of `length` samples: the final error energy over
// r[0] (0 for a silent block).
float lbrenc_CalcLpc(const float* samples, int length, int* indices, int order, int bits);
// In place e[t] = x[t] + sum_i a[i] x[t - 1 - i] for t < count, the `order` values before
// samples[0] serving as history (a from the indices).
void lbrenc_LpcFilter(float* samples, int count, const int* indices, int order, int bits);
// In place y[t] = x[t] - sum_{i < min(t, order)} a[i] y[t - 1 - i] from a zero state.
void lbrenc_LpcSynthesis(float* samples, uint8_t count, const int* indices, uint8_t order, int bits);

// One prediction block of subband `subband` of `channel`: the history's last `order` values, then
// `count` samples of `newSamples` from `offset`. Stores the block's last 8 inputs as the history;
// below the stereo limit computes the indices into `indices` and, when `filter` is set, replaces
// the samples by the prediction error; at or above it writes 8 into every index and returns 0.
float lbrenc_DoPrediction(LbrEncPrediction& prediction, uint8_t* indices, int order, int bits, int count,
                          int offset, float* newSamples, int channel, int subband, int stereoLimit,
                          int filter);

// One frame: saves the index table, then predicts subbands 0 and 1 per half and subband 2 whole
// for channels 0 .. channels - 1. `buffers` holds [channel][128 subbands][144] samples whose
// samples 16 .. 143 are this frame's new ones.
void lbrenc_LPCPredict(LbrEncPrediction& prediction, float* buffers, int channels, int stereoLimit);

// Index groups of subbands first .. end - 1 (each subband, then channels first .. end - 1; two
// halves for subbands 0 and 1) as 4-bit fields, each group only while the chunk holds at most
// budget - 32 bits. A refused group of subband 0 or 1 skips the channel's other half; one of a
// higher subband skips the subband's remaining channels. 0, or -13 when the pool overflows.
int lbrenc_DropLPC(const LbrEncPrediction& prediction, int budget, LbrChunkPool& chunk, int firstSubband,
                   int endSubband, int firstChannel, int endChannel);
