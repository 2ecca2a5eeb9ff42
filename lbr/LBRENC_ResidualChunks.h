// Writers of the residual chunks into their pools, fitted to a bit budget by dropping: a field is
// appended only while the pool's bit count leaves the field's margin under the budget, so what does
// not fit is left out from the end of the writer's order.
//
// Built so far: the grid-1 envelope coder and the first-grid chunk (grid 1 from band 2 up, grid-3
// averages, stereo and spatial codes) with its part in the second time-sample chunk, and the
// first-grid estimate.
#ifndef KTL_LBR_LBRENC_RESIDUALCHUNKS_H
#define KTL_LBR_LBRENC_RESIDUALCHUNKS_H

#include <cstdint>

#include "lbr/LBRENC_Residual.h"
#include "lbr/LBRENC_Scalefactors.h"
#include "lbr/LbrHuffman.h"

constexpr int kLbrEncSymbolMargin = 24;  // bits a symbol, minimum or envelope needs under the budget
constexpr int kLbrEncGrid1Fill = 20;     // bits a first-grid chunk carries after its envelopes

// One grid-1 envelope of 8 values: the first value, then straight segments as (steps - 1, zigzag
// difference of the end value) symbol pairs. Stops where a symbol's margin is not met. 0 or -13.
int lbrenc_SaveAmplitude(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const int8_t* values, int budget,
                         LbrChunkPool& pool);

// The first-grid chunk of the pair of channels first .. end - 1 (second pass: the second channel's
// envelopes and averages from the stereo limit on, as written inside the second time-sample chunk).
// 0 or -13.
int lbrenc_DropGrid1(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                     const LbrEncGrids& grids, LbrChunkPool& pool, int budget, bool secondPass, int firstChannel,
                     int endChannel);

// Bits of every pair's first-grid chunk at `budget`, each rounded up to whole bytes; the pools are
// used as scratch and left empty. The sum, or -13.
int lbrenc_GetGrid1BitsUsed(const LbrHuffmanTree trees[kLbrHuffmanTableCount], const LbrEncResidual& residual,
                            const LbrEncGrids& grids, LbrChunkPool* pools, int budget);

#endif
