// The low-bit-rate encoder's masking model: two time-frequency maps per coded channel (the
// magnitude spectrum of a short block around every column position, and the same smoothed across
// frequency) and the measures read from them: the weak-masking flag of a spectrum and the
// harmonic masking level that ranks tones. The maps live in a plain record the encoder instance
// holds (about 5 MB; allocate it on the heap); nothing is allocated per frame.
//
// Positions are coding-rate samples relative to the frame origin; column t stands for position
// t * K, K = 64 << class samples and bins per column. The maps scroll by one frame (16 columns)
// a frame; columns 0 .. 48 are in use.
#pragma once

#include <cstdint>

#include "lbr/internal/LBRENC_Resample.h"
#include "lbr/internal/LbrFft.h"

constexpr int kLbrEncMaskColumns = 80;
constexpr int kLbrEncMaskMaxBins = 1024; // K at class 4
constexpr int kLbrEncMaskScroll = 16;    // columns per frame

// Weights of the masking level per tone group 0..4.
extern const float lbrenc_MaskingWeightLookup[5];

struct LbrEncMasking {
    int32_t frameClass = 0;   // 0..4
    int32_t bins = 64;        // K = 64 << class
    int32_t nextPosition = 0; // running position of the next column, samples
    // Per channel, the first column from which on both maps hold zero in every column (0..80),
    // kept by lbrenc_CalculateMaskValues: columns never computed are not moved by the scroll.
    int32_t columnsInUse[kLbrEncMaxSlots] = {};
    float maskWindow[2 * kLbrEncMaskMaxBins] = {}; // 2K values
    float maskMap[kLbrEncMaxSlots][kLbrEncMaskColumns][kLbrEncMaskMaxBins] = {};
    float maskAvgMap[kLbrEncMaxSlots][kLbrEncMaskColumns][kLbrEncMaskMaxBins] = {};
    float block[kLbrEncMaxSlots][2 * kLbrEncMaskMaxBins] = {};        // windowed samples of one column
    float spectrum[kLbrEncMaxSlots][2 * kLbrEncMaskMaxBins + 2] = {}; // their transforms
};

// The samples the columns are computed from: one pointer per coded channel to a buffer of
// `length` samples whose frame origin is at index `origin`; indices outside the buffer read as 0.
struct LbrEncMaskInput {
    int32_t channels = 0; // 0..8
    const float* samples[kLbrEncMaxSlots] = {};
    int32_t origin = 0;
    int32_t length = 0;
};

// Fills window[0 .. 2K - 1] for the class: zero over [0, K/4) and [7K/4, 2K), rising as
// sin^2(pi i / K) (from the sine table) over [K/4, 3K/4), 1 over [3K/4, 5K/4), falling as its
// mirror over [5K/4, 7K/4).
void lbrenc_InitializeMaskingWindow(float* window, int frameClass, const float* sineTable);

// Sets the class, the window, zeroes the maps and the running position (set-up; class 0..4).
void lbrenc_InitializeMasking(LbrEncMasking& masking, int frameClass, const float* sineTable);

// Per frame, before the new columns: columns 16 .. 79 of both maps move to 0 .. 63 for `channels`
// channels.
void lbrenc_UpdateMaskPositions(LbrEncMasking& masking, int channels);

// Computes column position / K of both maps for every channel of the input: the 2K samples from
// position - K/2, times the window, through the spectrum front end; magnitudes sqrt(max(0.01,
// power)) of bins 0 .. K - 1, then smoothed. Returns 0, -2 for a position outside the maps or a
// bad channel count, or the transform's error.
int lbrenc_CalculateMaskValues(LbrEncMasking& masking, LbrFftTables& tables, const float* sineTable,
                               const LbrEncMaskInput& input, int32_t position);

// One frame of the schedule: scroll, then columns at the running position and every K after it
// while the position is at most 3L (L = 16 K), then L off the position. The first frame fills
// columns 0 .. 48, every later one 33 .. 48. Returns 0 or the first column's error.
int lbrenc_UpdateMasking(LbrEncMasking& masking, LbrFftTables& tables, const float* sineTable,
                         const LbrEncMaskInput& input);

// Smoothing across frequency: out[k] is the mean of in[lo .. hi - 1], lo = k - k/4, hi = k + 3
// below bin 12 else k + k/4 (within the count), divided further by 3 when lo = 0 and by 2 when lo
// is 1 .. 10. The sum runs incrementally from in[0 .. 2].
void lbrenc_CalculateAvgPowerSpecra(const float* in, float* out, int count);

// lbrenc_CalculateAvgPowerSpecra of `channels` (0..8) spectra in[c] into out[c], with the same
// results.
void lbrenc_CalculateAvgPowerSpectra(const float* const* in, float* const* out, int channels, int count);

// 2-bit flag of a spectrum: the peak of values[a .. c - 1] over the mean of values[a .. b - 1]
// (each with a 1e-20 floor); bit 0 above 4, bit 1 above 200. 0 when b <= a.
int lbrenc_VerifyWeakMasking(const float* values, int a, int b, int c);

// Masking level of a tone of linear amplitude A at `bin` of window size 2^log2Size (group g =
// log2Size - class - 7, 0..4) found at `position`: weight[g] * A * sum over the 2^(g + 1) columns
// from position / K of sin^2(pi (2i + 1) / 2^(g + 2)) / avg(column, bin >> g)^0.75. 0 for a tone
// outside the maps.
float lbrenc_GetHarmonicMaskingLevel(const LbrEncMasking& masking, const float* sineTable, int bin,
                                     int channel, float amplitude, int32_t position, int log2Size);
