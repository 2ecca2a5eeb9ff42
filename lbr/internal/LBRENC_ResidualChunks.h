// Writers of the residual chunks into their pools, fitted to a bit budget by dropping: a field is
// appended only while the pool's bit count leaves the field's margin under the budget, so what does
// not fit is left out from the end of the writer's order.
//
// The four chunks of a pair: the first-grid chunk (grid 1 from band 2 up, grid-3 averages, stereo
// and spatial codes), the high-grid chunk (quantisation code, prediction of subbands 0-1, samples
// of positions 0-1, grid 1 of bands 0-1), the first time-sample chunk (prediction of subband 2,
// positions 2-5, grid 2 of group 0) and the second (the other grid-2 groups, the positions from 6,
// and the pair's second channel above the stereo limit). A sample group the embedded down-mix
// stands in for is left out.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_LinearPrediction.h"
#include "lbr/internal/LBRENC_Residual.h"
#include "lbr/internal/LBRENC_Scalefactors.h"
#include "lbr/internal/LbrHuffman.h"

constexpr int kLbrEncSymbolMargin = 24; // bits a symbol, minimum or envelope needs under the budget
constexpr int kLbrEncGrid1Fill = 20;    // bits a first-grid chunk carries after its envelopes
// The reader takes a subband number only while this many bits of its chunk remain from the
// number's first bit; with fewer it gives the position a subband of its own choosing and stops.
constexpr int kLbrEncSubbandNumberReach = 28;

// One difference symbol of an envelope: the zigzag code of previous - value (0, -1, 1, -2 ... as
// 0, 1, 2, 3 ...) on the amplitude-difference table; previous becomes value. 0, or -13 when the
// pool is full. The caller checks the budget's margin first.
int lbrenc_PutResidualValues(const LbrHuffmanTree trees[kLbrHuffmanTableCount], int value, int& previous,
                             LbrChunkPool& pool);

// One grid-1 envelope of 8 values: the first value, then straight segments as (steps - 1, zigzag
// difference of the end value) symbol pairs. Stops where a symbol's margin is not met. 0 or -13.
int lbrenc_SaveAmplitude(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const int8_t* values, int budget,
                         LbrChunkPool& pool);

// The first-grid chunk of the pair of channels first .. end - 1 (second pass: the second channel's
// envelopes and averages from the stereo limit on, as written inside the second time-sample chunk).
// 0 or -13.
int lbrenc_DropGrid1(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                     const LbrEncGrids& grids, LbrChunkPool& pool, int budget, bool secondPass,
                     int firstChannel, int endChannel);

// Bits of every pair's first-grid chunk at `budget`, each rounded up to whole bytes; the pools are
// used as scratch and left empty. The sum, or -13.
int lbrenc_GetGrid1BitsUsed(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                            const LbrEncGrids& grids, LbrChunkPool* pools, int budget);

// What the pair writers read, and the grid-3 sent marks they keep.
struct LbrEncResidualWriter {
    const LbrHuffmanTree* trees = nullptr;
    const LbrEncResidual* residual = nullptr;
    const LbrEncGrids* grids = nullptr;
    const LbrEncPrediction* prediction = nullptr;
    const uint8_t (*types)[kLbrEncResidualSubbands] = nullptr; // per pair, by coding position
    const uint8_t* codes = nullptr;                            // per pair, the quantisation code
    int32_t highLimit = 0;
    // With the embedded down-mix: per coded channel from 2 (index channel - 2), subband and group of
    // 32 samples, non-zero when the down-mix stands in for the group, which is then not written.
    // Null without the down-mix.
    const uint8_t (*replace)[kLbrEncResidualSubbands][4] = nullptr;
    uint8_t grid3Sent[kLbrEncResidualChannels][kLbrEncGrid3Subbands] = {};
    // The subband numbers written into the current second time-sample chunk, in order: the coding
    // position of each and the pool's bit and entry counts just before it (at most one per position
    // and pass).
    int32_t numbers = 0;
    int16_t numberPosition[2 * kLbrEncResidualSubbands] = {};
    int32_t numberBits[2 * kLbrEncResidualSubbands] = {};
    int32_t numberEntries[2 * kLbrEncResidualSubbands] = {};
};

// Samples of positions first .. end - 1 with their subband numbers, flag octets and grid 3.
int lbrenc_DropTimeSamples(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstPosition,
                           int endPosition, bool secondPass, int firstChannel, int endChannel);
// Grid 2 of groups first .. end - 1 by the pass's channel rule.
int lbrenc_DropGrid2(LbrEncResidualWriter& w, LbrChunkPool& pool, int budget, int firstGroup, int endGroup,
                     bool secondPass, int firstChannel, int endChannel);
// Grid 3 of subband g + 4 of a channel, once per frame, by the pass's rule.
int lbrenc_DropGrid3(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int channel, int g,
                     bool secondPass);
// Chunks 0x40 + p, 0x50 + p and 0x60 + p of the pair of channels first .. end - 1.
int lbrenc_DropHiGrids(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstChannel,
                       int endChannel);
int lbrenc_DropTimeSamples1(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstChannel,
                            int endChannel);
// The second chunk ends with no subband number closer than the reader's reach to its last whole
// byte: such a number, and everything after it, is taken out again (the reader would not take it,
// and would code the position's samples into another subband).
int lbrenc_DropTimeSamples2(LbrEncResidualWriter& w, int budget, LbrChunkPool& pool, int firstChannel,
                            int endChannel);

// Bits of grid 2 and grid 3 that the first `slots` coding slots of every pair would take (half
// as many for a one-channel pair), at `budget`; the pairs' pools serve as scratch and are left
// empty, the grid-3 marks clear. The sum (not rounded), or -13.
int lbrenc_GetHiGridsBitsUsed(LbrEncResidualWriter& w, LbrChunkPool* pools, int budget, int slots);
