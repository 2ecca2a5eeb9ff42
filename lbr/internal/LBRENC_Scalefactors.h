// Scale-factor grids and quantisation of the residual subband samples. A sample pair's scale
// factor is an x-law index (3 dB steps) made of three grids: grid 1, a coarse envelope per band
// and 16-sample block interpolated over the subbands; grid 2, a fine time envelope per sample pair
// shared by a group of subbands from subband 4 up, kept only where it pays; grid 3, a per-subband
// correction (an average, plus per-block deviations below the grid-3 limit). The grids are built
// from the samples, refined by trial quantisation, compiled into scale factors, and the samples
// are normalised and quantised with the type of their coding position.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_Residual.h"

constexpr int kLbrEncGrid1Bands = 15;
constexpr int kLbrEncGrid2Groups = 5;
constexpr int kLbrEncGrid3Subbands = 124; // subbands 4..127
constexpr int kLbrEncPairsPerBlock = 8;   // sample pairs in a 16-sample block

struct LbrEncGrids {
    int32_t grid3Limit; // first subband without per-block grid-3 values
    int32_t quality;    // quality class 0..6
    uint8_t levels[kLbrEncResidualChannels][kLbrEncResidualSubbands][64];
    int8_t grid1[kLbrEncResidualChannels][kLbrEncGrid1Bands][8];
    int8_t envelope[kLbrEncResidualChannels][kLbrEncResidualSubbands][8];
    int8_t grid2[kLbrEncResidualChannels][kLbrEncGrid2Groups][64];
    uint8_t grid2Present[kLbrEncResidualChannels][kLbrEncGrid2Groups][8];
    int8_t grid3[kLbrEncResidualChannels][kLbrEncGrid3Subbands][8];
    int8_t grid3Average[kLbrEncResidualChannels][kLbrEncGrid3Subbands];
    int8_t scale[kLbrEncResidualChannels][kLbrEncResidualSubbands][64];
    int16_t quantised[kLbrEncResidualChannels][kLbrEncResidualSubbands][128];
    uint8_t codingFlag[kLbrEncResidualChannels][kLbrEncResidualSubbands];
    // Reconstructed samples of the last block of subbands 0-2, the closed loop's synthesis history.
    float synthesis[kLbrEncResidualChannels][3][16];
};

// Zeroes the grids and sets the grid-3 limit (capped at the subband count) and quality class.
void lbrenc_InitializeGrids(LbrEncGrids& grids, int grid3Limit, int quality, int subbands);

// The level of an x-law index and its reciprocal: a negative index gives 3.4526686e-4 and
// 2896.3103, an index above 55 the level of 55.
void lbrenc_XLawToLinear(int index, float* level, float* reciprocal);

// Quantisation index of a normalised sample for types 1..5 (0 for type 0).
int lbrenc_QuantizeSample(float s, int type);
// The normalised reconstruction of an index of a type (0 for type 0).
float lbrenc_DequantizeIndex(int index, int type);
// Quantised and reconstructed in one step; 0.47 s for a type above 5.
float lbrenc_QuantizeDequantize(float s, int type);
// Normalises samples 2i and 2i + 1 by `reciprocal` in place and quantises them into indices.
void lbrenc_QuantizeTwoSbSamples(float* samples, int16_t* indices, int pair, int type, float reciprocal);

// The weighted error of quantising x with scale `level`: (r - x)^2, 2.25 times (2.1904 for type 1)
// when |r| < |x|.
float lbrenc_WeightedError(float x, float level, float reciprocal, int type);

// Grid construction for every coded channel: pair levels, grid 1 and its envelope, grid 2, grid 3.
void lbrenc_GetScalefactors(LbrEncGrids& grids, const LbrEncResidual& residual);
// The steps of the construction for one channel, whose subband buffers are x, over nsub subbands.
// Pair levels: levels[j][i] is the x-law index of max(|x[j][2i]|, |x[j][2i + 1]|), i = 0..63.
void lbrenc_ConstructHiResGrid(const float (*x)[kLbrEncSubbandBuffer], uint8_t (*levels)[64], int nsub);
// Grid 1 of channel c from its pair levels and block powers, then the envelope interpolated from it.
void lbrenc_Construct1stGrid(LbrEncGrids& grids, const LbrEncResidual& residual, int c, int nsub);
// Grid 2 of every group present: steps (0..18) below the block's loudest pair of the group.
void lbrenc_Construct2ndGrid(const float (*x)[kLbrEncSubbandBuffer], int8_t (*grid2)[64], int nsub);
// Grid 3 of subbands 4..nsub-1 (at [subband - 4]): the envelope's headroom over the block's
// loudest pair, at most 31.
void lbrenc_Construct3rdGrid(const int8_t (*envelope)[8], const uint8_t (*levels)[64], int8_t (*grid3)[8],
                             int nsub);

// The type of channel c's subband j: the type of the subband's position in the pair.
int lbrenc_SubbandType(const LbrEncResidual& residual, const uint8_t types[][kLbrEncResidualSubbands],
                       int channel, int subband);

// Grid-2 choice and grid-3 offsets by trial, grid-3 averages and their correction, then the scale
// factors (the grid-1 correction of subbands 0-3 is not part of this step).
void lbrenc_CorrectHigherGrids(LbrEncGrids& grids, const LbrEncResidual& residual,
                               const uint8_t types[][kLbrEncResidualSubbands]);
// lbrenc_CorrectHigherGrids for one channel, without the scale factors: the three steps below.
void lbrenc_CorrectHiGrids(LbrEncGrids& grids, const LbrEncResidual& residual,
                           const uint8_t types[][kLbrEncResidualSubbands], int channel);
// Grid 2 on or off per group and block of channel c by trial quantisation with and without it,
// and grid 3 lowered by the best offset of the chosen mode.
void lbrenc_Analyze2ndGrid_Correct3rdGrid(LbrEncGrids& grids, const LbrEncResidual& residual,
                                          const uint8_t types[][kLbrEncResidualSubbands], int c);
// Per subband 4..nsub-1 (at [subband - 4]): average = the block values' mean truncated toward zero,
// at least -16; below `limit` the block values keep their deviation from it, from it on they are 0.
void lbrenc_Average3rdGrid(int8_t (*grid3)[8], int8_t* average, int limit, int nsub);
// From the grid-3 limit on, channel c's averages lowered by the best offset of a trial over the
// whole coded block, at least -16.
void lbrenc_CorrectAvg3rdGrid(LbrEncGrids& grids, const LbrEncResidual& residual,
                              const uint8_t types[][kLbrEncResidualSubbands], int c);
// The closed-loop error of block `block` of subband `subband` (0..3) of a pair with trial offsets
// of grid 1 for its two channels: each target is quantised with the position's type at the trial
// scale and reconstructed; for subbands 0-2 the targets are the filter-bank samples plus the
// prediction from the synthesis history (the LPC set that covers the block), combined as the pair
// is (mid/side, or swap and sign). In update mode the combined targets replace the working
// samples and the block's reconstruction becomes the synthesis history.
float lbrenc_Grid1QuantizationError(LbrEncGrids& grids, LbrEncResidual& residual,
                                    const LbrEncPrediction& prediction,
                                    const uint8_t types[][kLbrEncResidualSubbands],
                                    const uint8_t* weakMaskPrev, int pair, int subband, int block,
                                    int offset1, int offset2, bool update);
// Grid 1 of subbands 0-3 by the joint search of both channels' offsets per block, then the closed
// loop of subbands 0-2 in update mode.
void lbrenc_Correct1stGrid(LbrEncGrids& grids, LbrEncResidual& residual, const LbrEncPrediction& prediction,
                           const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev);
// The grids' refinement by trial quantisation, the step between the profile and the
// quantisation: the grid-1 correction of subbands 0-3 (not in the warm-up pass), then
// lbrenc_CorrectHigherGrids, which ends with the scale factors.
void lbrenc_CorrectScalefactors(LbrEncGrids& grids, LbrEncResidual& residual,
                                const LbrEncPrediction& prediction,
                                const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev,
                                bool warmUp);
// Scale factors of every channel, subband and pair from the grids.
void lbrenc_CompileScalefactors(LbrEncGrids& grids, int channels, int subbands);

// Normalises and quantises every coded sample, then sets the type-2 coding flags.
void lbrenc_QuantizeSubbandSamples(LbrEncGrids& grids, LbrEncResidual& residual,
                                   const uint8_t types[][kLbrEncResidualSubbands]);

// Replacement of sample groups by the embedded down-mix (coded channels 0 and 1), after the
// quantisation: for every coded channel c from 2, subband from 3 and group of 32 normalised
// samples, flags[c - 2][subband][group] gets bit m when down-mix channel m's normalised samples
// stand in for the group's within the tolerance of the subband's type (a mean square, a count,
// a run and a peak of the differences). shares[p] of every pair p from 1 is the part of its
// sample cost below `highGridCount` subbands that the set flags save (0 when there is none);
// shares[0] is 0.
void lbrenc_CanReplaceSBSamples(const LbrEncResidual& residual,
                                const uint8_t types[][kLbrEncResidualSubbands], int highGridCount,
                                uint8_t (*flags)[kLbrEncResidualSubbands][4], float* shares);
