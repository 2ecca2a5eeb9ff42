// The low-bit-rate decoder's synthesis filter bank: each coded channel's residual subband samples
// become time samples in two halves per sub-frame. A half takes 4 samples of every subband, turns
// each subband's windowed 8-sample span into 4 spectrum lines (lbr_MDCT3), reduces the aliasing
// between neighbouring subbands and, after the caller has added its tonal lines, transforms the
// Mr lines back and overlaps them with the previous half under the long window.
//
// Sizes: nSub = 8 << class subbands (at most 128), M = 4 nSub lines, Mr = M x ratio. The long
// window of 768 points is read at stride 768 / Mr, so Mr is at most 768; the bank refuses more. The bank owns
// its inverse-transform tables; the FFT tables are the instance's.
#pragma once

#include <cstdint>

#include "lbr/internal/LbrFft.h"
#include "lbr/internal/LbrMdct.h"

constexpr int kLbrDecMaxLines = 768;   // Mr: the long window's length
constexpr int kLbrDecBankState = 1536; // Mr overlap + M (<= 512) previous subband samples
constexpr int kLbrDecBankChannels = 10;

extern const float sin16_sqrtN;  // sin(pi/16) / sqrt 8
extern const float cos16_sqrtN;  // cos(pi/16) / sqrt 8
extern const float sin516_sqrtN; // sin(5 pi/16) / sqrt 8
extern const float cos516_sqrtN; // cos(5 pi/16) / sqrt 8

struct LbrDecFilterBank {
    float state[kLbrDecBankChannels][kLbrDecBankState]; // per coded channel
    float spectrum[2 * kLbrDecMaxLines];                // the half being synthesised: Mr lines in, 2 Mr out
    LbrMdctTables mdct;                                 // inverse transforms other than order 8
};

// Zeroes every channel's state and, unless n = 2, prepares the inverse transform of order n + 6
// (n = class + log2 ratio). 0, or -6 for n outside 0..4 or a failed preparation.
int lbrdec_FilterbankInit(LbrDecFilterBank& bank, LbrFftTables& fft, int n);
void lbrdec_FilterbankFree(LbrDecFilterBank& bank);

// 8 samples in x[0..7] -> 4 lines in x[0..3]: X[k] = sum x[n] cos(pi/4 (n + 5/2)(k + 1/2)) / sqrt 8.
void lbr_MDCT3(float x[8]);
// The inverse transform of 128 lines in X[0..127] into 256 samples in X[0..255]:
// y[i] = 0.25 sqrt(s) sum_k X[k] cos(pi/128 (i + 1/2 + 64)(k + 1/2)); s other than 2, 4, 8 counts as 1.
void lbr_IMDCT8(float* X, float scale);

// Steps before the tonal lines: bank.spectrum[0 .. Mr-1] from samples half .. half + 3 of every
// subband of `residual` (the channel's [subband][8] samples), the channel's previous samples and
// the alias reduction; lines M .. Mr-1 are zero. Updates the channel's previous samples.
void lbrdec_FilterBankSpectrum(LbrDecFilterBank& bank, int ch, const float* residual, int half, int subbands,
                               int ratio);
// Steps after them: the inverse transform of bank.spectrum and the overlap-add into out[0 .. Mr-1].
// 0, or -6 for a size the bank was not prepared for.
int lbrdec_FilterBankSynthesize(LbrDecFilterBank& bank, const LbrFftTables& fft, int ch, float* out,
                                int subbands, int ratio);
