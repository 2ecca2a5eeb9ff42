// The residual coder's per-frame analysis: the residual of every coded channel is split into
// 8 << class subbands of 128 new samples per frame (16 carried over from the frame before, so the
// coded block of a subband is samples 0..127 of its 144), the three lowest subbands are whitened
// by linear prediction, every channel pair is put into mid/side form below the stereo limit and
// into primary/secondary form above it (with sign and swap flags per 16-sample block), the stereo
// level codes of each pair and the spatial level codes of the pairs after the first are measured,
// and each pair's subbands get their coding order.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_FilterBank.h"
#include "lbr/internal/LBRENC_LinearPrediction.h"

constexpr int kLbrEncResidualChannels = 8;
constexpr int kLbrEncResidualPairs = 4;
constexpr int kLbrEncResidualSubbands = 128;
constexpr int kLbrEncSubbandBuffer = 144; // 16 carried + 128 new samples
constexpr int kLbrEncFlagSlots = 9;       // block 7 of the frame before, then blocks 0..7

struct LbrEncResidual {
    // Geometry, set by lbrenc_InitializeResidual.
    int32_t frameClass = 0;
    int32_t subbands = 8;
    int32_t codedChannels = 0;
    int32_t stereoLimit = 0; // first subband at or above 2 kHz (capped at the subband count)
    int32_t codingRate = 0;
    // First subband above 14 kHz (0: none set). The coding order keeps the subbands below it ahead
    // of those from it on: a pair's flags of a subband below it are sent only in the first pass,
    // which covers the positions below it.
    int32_t highLimit = 0;
    // Samples.
    float samples[kLbrEncResidualChannels][kLbrEncResidualSubbands][kLbrEncSubbandBuffer];
    float filterCopy[kLbrEncResidualChannels][kLbrEncResidualSubbands]
                    [kLbrEncSubbandBuffer]; // before prediction and stereo
    float primary[kLbrEncResidualPairs][kLbrEncResidualSubbands][kLbrEncSubbandBuffer];
    // Per pair, subband and block: below the stereo limit 1 = mid/side, from it on 1 = opposite
    // phase; the swap flag 1 = the pair's second channel is its primary.
    uint8_t midSide[kLbrEncResidualPairs][kLbrEncResidualSubbands][kLbrEncFlagSlots];
    uint8_t swap[kLbrEncResidualPairs][kLbrEncResidualSubbands][kLbrEncFlagSlots];
    // 2 code + flag per channel, group start subband and quarter frame.
    int16_t stereoCodes[kLbrEncResidualChannels][kLbrEncResidualSubbands][4];
    int16_t spatialCodes[kLbrEncResidualChannels][kLbrEncResidualSubbands][4];
    float energy[kLbrEncResidualPairs][kLbrEncResidualSubbands];
    uint8_t order[kLbrEncResidualPairs][kLbrEncResidualSubbands];    // position -> subband
    uint8_t position[kLbrEncResidualPairs][kLbrEncResidualSubbands]; // subband -> position
    // Stages.
    LbrEncFilterBank bank;
    float bankHistory[kLbrEncFilterChannels * kLbrEncFilterStride];
    float bankIn[kLbrEncFilterChannels * kLbrEncFilterStride];
    float bankOut[kLbrEncFilterChannels * kLbrEncFilterStride];
    LbrEncPrediction prediction;
};

// Zeroes the state, sets the geometry and prepares the filter bank. 0, or -6 for a class outside
// 0..4 or a channel count outside 0..8.
int lbrenc_InitializeResidual(LbrEncResidual& residual, int frameClass, int codedChannels, int stereoLimit,
                              int32_t codingRate);
void lbrenc_FreeResidual(LbrEncResidual& residual);

// The whole analysis of one frame: filter bank, prediction (not in the warm-up pass), mid/side,
// stereo codes, spatial codes (more than 2 coded channels) and the coding order of every pair.
// input[c] points at the first of the 128 << (class + 3) samples channel c gives this frame.
int lbrenc_PreProcessResidual(LbrEncResidual& residual, const float* const* input, bool warmUp);

// Carries samples 128..143 to 0..15 and fills 16..143 of every subband from the filter bank (16
// steps of 8 << (class + 3) input samples), then copies them to the filter-bank copy.
int lbrenc_SubbandFilter(LbrEncResidual& residual, const float* const* input);
void lbrenc_CheckMidSide(LbrEncResidual& residual);
void lbrenc_GetStereo(LbrEncResidual& residual);
void lbrenc_GetSpatial(LbrEncResidual& residual);
// Subband energies and coding order of the pair of channels first .. end - 1: from position 6,
// the subbands below the high limit by prominence, then those from it on by prominence.
void lbrenc_ReorderSubbands(LbrEncResidual& residual, int firstChannel, int endChannel);

// Stereo and spatial code of two levels: code 0 within a factor 1.12, else the x-law index of the
// ratio less 19, compressed above 10 and limited to 15; stored as 2 code + flag, the flag set when
// `reference` is the larger.
int16_t lbrenc_LevelCode(float level, float reference);
